#include "KeyState.h"

#include <openssl/rand.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "Limits.h"

namespace skft {

File *App::findFile(const Bytes &n) {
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
    p.max = p.remain = tries;
    p.isDefault = true;
    return p;
}

bool pinMatches(const Pin &p, const std::string &pin) {
    Secret buf(p.salt.begin(), p.salt.end());
    buf.insert(buf.end(), pin.begin(), pin.end());
    Digest32 h = sm3(buf.data(), buf.size());
    return p.hash.size() == 32 && constEq(h.data(), p.hash.data(), 32);
}

namespace {

void putKey(std::ostringstream &o, const char *tag, const std::optional<StoredKey> &k) {
    if (!k) return;
    o << tag << ' ' << toHex(k->d) << ' ' << toHex(k->pub.x) << ' ' << toHex(k->pub.y) << '\n';
}
void putPin(std::ostringstream &o, const char *tag, const Pin &p) {
    o << "pin " << tag << ' ' << toHex(p.salt) << ' ' << toHex(p.hash) << ' ' << p.max << ' '
      << p.remain << ' ' << (p.isDefault ? 1 : 0) << '\n';
}

}  // namespace

std::string serialize(const KeyState &k) {
    std::ostringstream o;
    o << "skf-token-state 1\n";
    o << "serial " << k.serial << '\n';
    o << "label " << toHex(k.label) << '\n';
    o << "authkey " << toHex(k.authKey) << '\n';
    o << "space " << k.space << '\n';
    o << "pinlen " << k.pinMin << ' ' << k.pinMax << '\n';
    for (const auto &a : k.apps) {
        o << "app " << toHex(a.name) << ' ' << a.uid << ' ' << a.createRights << '\n';
        putPin(o, "admin", a.admin);
        putPin(o, "user", a.user);
        for (const auto &f : a.files)
            o << "file " << toHex(f.name) << ' ' << f.read << ' ' << f.write << ' '
              << f.data.size() << ' ' << (f.data.empty() ? "-" : toHex(f.data)) << '\n';
        for (const auto &c : a.containers) {
            o << "container " << toHex(c.name) << ' ' << c.uid << '\n';
            putKey(o, "sign", c.sign);
            putKey(o, "enc", c.enc);
        }
    }
    o << "end\n";
    return o.str();
}

namespace {

struct Parser {
    std::istringstream in;
    explicit Parser(const std::string &t) : in(t) {}

    template <class T>
    bool num(std::istringstream &l, T *v, uint64_t max) {
        std::string s;
        if (!(l >> s) || s.empty() || s.size() > 20) return false;
        uint64_t r = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            uint64_t next = r * 10 + uint64_t(c - '0');
            if (next / 10 != r) return false;
            r = next;
        }
        if (r > max) return false;
        *v = static_cast<T>(r);
        return true;
    }
    static bool hex(std::istringstream &l, Bytes *v, std::size_t maxLen) {
        std::string s;
        if (!(l >> s)) return false;
        if (s == "-") {
            v->clear();
            return true;
        }
        if (s.size() > maxLen * 2) return false;
        auto b = fromHex(s);
        if (!b) return false;
        *v = std::move(*b);
        return true;
    }
    static bool coord(std::istringstream &l, sm2::Coord *c) {
        Bytes b;
        if (!hex(l, &b, 32) || b.size() != 32) return false;
        std::memcpy(c->data(), b.data(), 32);
        return true;
    }
    static bool key(std::istringstream &l, std::optional<StoredKey> *k) {
        Bytes d;
        StoredKey sk;
        if (!hex(l, &d, 32) || d.size() != 32 || !coord(l, &sk.pub.x) || !coord(l, &sk.pub.y))
            return false;
        sk.d.assign(d.begin(), d.end());
        wipe(d.data(), d.size());
        *k = std::move(sk);
        return true;
    }
    bool pin(std::istringstream &l, Pin *p) {
        int def = 0;
        if (!hex(l, &p->salt, 64) || !hex(l, &p->hash, 32) || p->hash.size() != 32) return false;
        if (!num(l, &p->max, kMaxPinTries) || !num(l, &p->remain, p->max) || !num(l, &def, 1))
            return false;
        p->isDefault = def == 1;
        return true;
    }
};

}  // namespace

std::optional<KeyState> parse(const std::string &text) {
    Parser p(text);
    KeyState k;
    std::string line;
    bool header = false, ended = false;
    App *app = nullptr;
    Container *cntr = nullptr;
    while (std::getline(p.in, line)) {
        if (ended) return std::nullopt;
        std::istringstream l(line);
        std::string tag;
        if (!(l >> tag)) return std::nullopt;
        if (!header) {
            int v = 0;
            if (tag != "skf-token-state" || !p.num(l, &v, 1) || v != 1) return std::nullopt;
            header = true;
            continue;
        }
        bool ok = true;
        if (tag == "serial") {
            ok = static_cast<bool>(l >> k.serial) && k.serial.size() == kSerialLen;
        } else if (tag == "label") {
            ok = Parser::hex(l, &k.label, kMaxLabel);
        } else if (tag == "authkey") {
            Bytes b;
            ok = Parser::hex(l, &b, 16) && b.size() == 16;
            k.authKey.assign(b.begin(), b.end());
        } else if (tag == "space") {
            ok = p.num(l, &k.space, kMaxSpace);
        } else if (tag == "pinlen") {
            ok = p.num(l, &k.pinMin, 255) && p.num(l, &k.pinMax, 255) && k.pinMin <= k.pinMax;
        } else if (tag == "app") {
            if (k.apps.size() >= kMaxApps) return std::nullopt;
            App a;
            ok = Parser::hex(l, &a.name, kMaxAppName) && p.num(l, &a.uid, UINT64_MAX) &&
                 p.num(l, &a.createRights, 0xFF);
            k.apps.push_back(std::move(a));
            app = &k.apps.back();
            cntr = nullptr;
        } else if (tag == "pin" && app) {
            std::string who;
            ok = static_cast<bool>(l >> who) && (who == "admin" || who == "user") &&
                 p.pin(l, who == "admin" ? &app->admin : &app->user);
        } else if (tag == "file" && app) {
            if (app->files.size() >= kMaxFiles) return std::nullopt;
            File f;
            std::size_t size = 0;
            ok = Parser::hex(l, &f.name, kMaxFileName) && p.num(l, &f.read, 0xFF) &&
                 p.num(l, &f.write, 0xFF) && p.num(l, &size, kMaxSpace) &&
                 Parser::hex(l, &f.data, kMaxSpace) && f.data.size() == size;
            app->files.push_back(std::move(f));
        } else if (tag == "container" && app) {
            if (app->containers.size() >= kMaxContainers) return std::nullopt;
            Container c;
            ok = Parser::hex(l, &c.name, kMaxContainerName) && p.num(l, &c.uid, UINT64_MAX);
            app->containers.push_back(std::move(c));
            cntr = &app->containers.back();
        } else if ((tag == "sign" || tag == "enc") && cntr) {
            ok = Parser::key(l, tag == "sign" ? &cntr->sign : &cntr->enc);
        } else if (tag == "end") {
            ended = true;
        } else {
            return std::nullopt;
        }
        std::string extra;
        if (!ok || (l >> extra)) return std::nullopt;
    }
    if (!ended || k.serial.empty() || k.authKey.size() != 16 || k.pinMax == 0)
        return std::nullopt;
    return k;
}

}  // namespace skft
