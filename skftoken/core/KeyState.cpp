/*
 * Looks up, measures and hashes the parts of a simulated key, and turns its whole state into text
 * and back. serialize sends each record through Writer into a buffer reserved beforehand; parse
 * cuts the text into lines and lets Words read each one, so the two must agree on tags and field
 * order. Order between lines counts too: pins, files and containers belong to the app line last
 * read, and key lines to the container last read. parse accepts a text whole or not at all.
 */
#include "KeyState.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "Limits.h"

namespace skft {

File *App::findFile(const Bytes &n) {
    // The result points into the vector, so adding or removing a file can leave it dangling; the
    // same holds for the other lookups below.
    for (auto &f : files)
        if (f.name == n) return &f;
    return nullptr;
}
Container *App::findContainer(const Bytes &n) {
    for (auto &c : containers)
        if (c.name == n) return &c;
    return nullptr;
}
Container *App::containerByUid(uint64_t id) {
    for (auto &c : containers)
        if (c.uid == id) return &c;
    return nullptr;
}
App *KeyState::findApp(const Bytes &n) {
    for (auto &a : apps)
        if (a.name == n) return &a;
    return nullptr;
}
App *KeyState::appByUid(uint64_t id) {
    for (auto &a : apps)
        if (a.uid == id) return &a;
    return nullptr;
}

uint32_t KeyState::usedSpace() const {
    // Summed in 64 bits and capped at UINT32_MAX instead of wrapping. An app with one 100-byte
    // file and one container holding only a signing pair costs 512 + 100 + 256 + 128 = 996.
    uint64_t used = 0;
    for (const auto &a : apps) {
        used += kAppCost;
        for (const auto &f : a.files) used += f.data.size();
        for (const auto &c : a.containers)
            used += kContainerCost + (c.sign ? kKeyPairCost : 0) + (c.enc ? kKeyPairCost : 0);
    }
    return used > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(used);
}

uint64_t randomUid() {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v) != 1)
        throw std::runtime_error("random failed");
    return v | 1;  // never 0
}

Pin makePin(const std::string &pin, uint32_t tries) {
    Pin p;
    p.salt.resize(16);
    if (RAND_bytes(p.salt.data(), 16) != 1) throw std::runtime_error("random failed");
    Secret buf(p.salt.begin(), p.salt.end());
    buf.insert(buf.end(), pin.begin(), pin.end());
    Digest32 h = sm3(buf.data(), buf.size());
    p.hash.assign(h.begin(), h.end());
    // parse refuses a max above kMaxPinTries (15), so a larger value here would give a state that
    // serializes but cannot be read back.
    p.max = p.remain = tries;
    p.isDefault = true;
    return p;
}

bool pinMatches(const Pin &p, const std::string &pin) {
    Secret buf(p.salt.begin(), p.salt.end());
    buf.insert(buf.end(), pin.begin(), pin.end());
    Digest32 h = sm3(buf.data(), buf.size());
    // The size is tested first because the comparison covers 32 bytes and a Pin that was never set
    // has an empty hash. The remaining tries are not touched; counting them is up to the caller.
    return p.hash.size() == 32 && constEq(h.data(), p.hash.data(), 32);
}

namespace {

// Appends records to the text in place: no stream and no temporary string
// holds a secret on its way into the text.
class Writer {
public:
    explicit Writer(SecretText &out) : out_(out) {}
    Writer &word(std::string_view w) {
        sep();
        out_.append(w.data(), w.size());
        return *this;
    }
    Writer &num(uint64_t v) {
        // 20 digits hold the largest uint64_t, 18446744073709551615. They come out last digit
        // first, 507 as 7, 0, 5, and are pushed in reverse; the do-while makes 0 print as one
        // digit.
        char digits[20];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        sep();
        while (n) out_.push_back(digits[--n]);
        return *this;
    }
    template <class V>
    Writer &hex(const V &v) {
        sep();
        appendHex(out_, v.data(), v.size());
        return *this;
    }
    void end() {
        out_.push_back('\n');
        first_ = true;
    }

private:
    void sep() {
        if (!first_) out_.push_back(' ');
        first_ = false;
    }
    SecretText &out_;
    bool first_ = true;
};

void putKey(Writer &w, const char *tag, const std::optional<StoredKey> &k) {
    // A missing key writes no line, and that absence is what leaves the optional empty when the
    // text is read back.
    if (!k) return;
    w.word(tag).hex(k->d).hex(k->pub.x).hex(k->pub.y).end();
}
void putPin(Writer &w, const char *tag, const Pin &p) {
    w.word("pin").word(tag).hex(p.salt).hex(p.hash).num(p.max).num(p.remain);
    w.num(p.isDefault ? 1 : 0).end();
}

// Room for the whole text, so that it is built in one allocation.
std::size_t textSize(const KeyState &k) {
    // Each binary byte takes two hex digits; the constants cover tags, numbers and separators. A
    // "sign" line needs 4 + 3 * 65 + 1 = 200 characters, within the 16 + 3 * 64 = 208 counted for
    // it below.
    std::size_t n = 256 + k.serial.size() + 2 * (k.label.size() + k.authKey.size());
    for (const auto &a : k.apps) {
        n += 64 + 2 * a.name.size();
        for (const Pin *p : {&a.admin, &a.user}) n += 64 + 2 * (p->salt.size() + p->hash.size());
        for (const auto &f : a.files) n += 64 + 2 * (f.name.size() + f.data.size());
        // Two key lines a container: a tag and three 32-byte values in hex.
        for (const auto &c : a.containers) n += 64 + 2 * c.name.size() + 2 * (16 + 3 * 64);
    }
    return n;
}

}  // namespace

SecretText serialize(const KeyState &k) {
    SecretText out;
    out.reserve(textSize(k));
    Writer w(out);
    w.word("skf-token-state").num(1).end();
    w.word("serial").word(k.serial).end();
    w.word("label").hex(k.label).end();
    w.word("authkey").hex(k.authKey).end();
    w.word("space").num(k.space).end();
    w.word("pinlen").num(k.pinMin).num(k.pinMax).end();
    for (const auto &a : k.apps) {
        w.word("app").hex(a.name).num(a.uid).num(a.createRights).end();
        putPin(w, "admin", a.admin);
        putPin(w, "user", a.user);
        for (const auto &f : a.files) {
            w.word("file").hex(f.name).num(f.read).num(f.write).num(f.data.size());
            // An empty file still needs a word here, as the reader fails on a line that runs out;
            // "-" reads back as no bytes and agrees with the size 0.
            if (f.data.empty())
                w.word("-");
            else
                w.hex(f.data);
            w.end();
        }
        for (const auto &c : a.containers) {
            w.word("container").hex(c.name).num(c.uid).end();
            putKey(w, "sign", c.sign);
            putKey(w, "enc", c.enc);
        }
    }
    w.word("end").end();
    return out;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The words of one line, as views into the text: no word is copied.
class Words {
public:
    explicit Words(std::string_view line) : rest_(line) {}
    bool next(std::string_view *w) {
        std::size_t b = 0;
        while (b < rest_.size() && isSpace(rest_[b])) ++b;
        std::size_t e = b;
        while (e < rest_.size() && !isSpace(rest_[e])) ++e;
        *w = rest_.substr(b, e - b);
        rest_.remove_prefix(e);
        return !w->empty();
    }
    bool done() {
        std::string_view w;
        return !next(&w);
    }

    template <class T>
    bool num(T *v, uint64_t max) {
        std::string_view s;
        if (!next(&s) || s.size() > 20) return false;
        uint64_t r = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            uint64_t next = r * 10 + uint64_t(c - '0');
            // After an overflow the wrapped value no longer divides back to r:
            // 18446744073709551616 wraps to 0, and 0 / 10 is not 1844674407370955161.
            if (next / 10 != r) return false;
            r = next;
        }
        if (r > max) return false;
        *v = static_cast<T>(r);
        return true;
    }
    // "-" stands for an empty value.
    template <class V>
    bool hex(V *v, std::size_t maxLen) {
        std::string_view s;
        if (!next(&s)) return false;
        if (s == "-") {
            wipe(v->data(), v->size());
            v->clear();
            return true;
        }
        return s.size() <= maxLen * 2 && decodeHex(s, v);
    }
    bool coord(sm2::Coord *c) {
        Bytes b;
        if (!hex(&b, 32) || b.size() != 32) return false;
        std::memcpy(c->data(), b.data(), 32);
        return true;
    }
    bool key(std::optional<StoredKey> *k) {
        StoredKey sk;
        if (!hex(&sk.d, 32) || sk.d.size() != 32 || !coord(&sk.pub.x) || !coord(&sk.pub.y))
            return false;
        *k = std::move(sk);
        return true;
    }
    bool pin(Pin *p) {
        int def = 0;
        if (!hex(&p->salt, 64) || !hex(&p->hash, 32) || p->hash.size() != 32) return false;
        // max has to be read before remain because it is the bound: with max 10, a remain of 11 is
        // refused.
        if (!num(&p->max, kMaxPinTries) || !num(&p->remain, p->max) || !num(&def, 1))
            return false;
        p->isDefault = def == 1;
        return true;
    }

private:
    std::string_view rest_;
};

}  // namespace

std::optional<KeyState> parse(std::string_view text) {
    KeyState k;
    bool header = false, ended = false;
    App *app = nullptr;
    Container *cntr = nullptr;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Anything after the "end" line is refused, even a blank line. The newline that closes
        // "end" does not count, since it was removed together with that line.
        if (ended) return std::nullopt;
        Words l(line);
        std::string_view tag;
        if (!l.next(&tag)) return std::nullopt;
        if (!header) {
            int v = 0;
            if (tag != "skf-token-state" || !l.num(&v, 1) || v != 1) return std::nullopt;
            header = true;
            continue;
        }
        bool ok = true;
        if (tag == "serial") {
            std::string_view s;
            ok = l.next(&s) && s.size() == kSerialLen;
            if (ok) k.serial.assign(s.data(), s.size());
        } else if (tag == "label") {
            ok = l.hex(&k.label, kMaxLabel);
        } else if (tag == "authkey") {
            ok = l.hex(&k.authKey, 16) && k.authKey.size() == 16;
        } else if (tag == "space") {
            ok = l.num(&k.space, kMaxSpace);
        } else if (tag == "pinlen") {
            ok = l.num(&k.pinMin, 255) && l.num(&k.pinMax, 255) && k.pinMin <= k.pinMax;
        } else if (tag == "app") {
            if (k.apps.size() >= kMaxApps) return std::nullopt;
            App a;
            ok = l.hex(&a.name, kMaxAppName) && l.num(&a.uid, UINT64_MAX) &&
                 l.num(&a.createRights, 0xFF);
            // push_back may move the apps, so app is taken again afterwards, and cntr is cleared
            // to keep a key line from landing in the previous app's container. A record that
            // failed to read is pushed too, but the ok test below then drops the whole state.
            k.apps.push_back(std::move(a));
            app = &k.apps.back();
            cntr = nullptr;
        } else if (tag == "pin" && app) {
            std::string_view who;
            ok = l.next(&who) && (who == "admin" || who == "user") &&
                 l.pin(who == "admin" ? &app->admin : &app->user);
        } else if (tag == "file" && app) {
            if (app->files.size() >= kMaxFiles) return std::nullopt;
            File f;
            std::size_t size = 0;
            // The stated size must match the decoded bytes, so a size of 3 followed by "aabb",
            // which is 2 bytes, fails.
            ok = l.hex(&f.name, kMaxFileName) && l.num(&f.read, 0xFF) && l.num(&f.write, 0xFF) &&
                 l.num(&size, kMaxSpace) && l.hex(&f.data, kMaxSpace) && f.data.size() == size;
            app->files.push_back(std::move(f));
        } else if (tag == "container" && app) {
            if (app->containers.size() >= kMaxContainers) return std::nullopt;
            Container c;
            ok = l.hex(&c.name, kMaxContainerName) && l.num(&c.uid, UINT64_MAX);
            app->containers.push_back(std::move(c));
            cntr = &app->containers.back();
        } else if ((tag == "sign" || tag == "enc") && cntr) {
            ok = l.key(tag == "sign" ? &cntr->sign : &cntr->enc);
        } else if (tag == "end") {
            ended = true;
        } else {
            // Also reached by a known tag out of place: a pin, file or container before any app,
            // or a key before a container.
            return std::nullopt;
        }
        if (!ok || !l.done()) return std::nullopt;
    }
    // Without "end" the text was cut short. The other tests require the serial, authkey and pinlen
    // records; label and space may be absent and then keep their defaults.
    if (!ended || k.serial.empty() || k.authKey.size() != 16 || k.pinMax == 0)
        return std::nullopt;
    return k;
}

}  // namespace skft
