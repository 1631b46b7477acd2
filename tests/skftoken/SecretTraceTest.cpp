// Where the key's secrets are left in memory once its state has gone to disk
// and back: the parsed state holds the one copy of each, and the text they
// pass through on the way leaves nothing behind.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>

#include "KeyState.h"
#include "MemoryScan.h"
#include "Store.h"

using namespace skft;

namespace {

// A secret the test knows only masked, so that its own memory never holds it.
class MaskedSecret {
public:
    explicit MaskedSecret(std::size_t n) : masked_(n) {
        if (RAND_bytes(masked_.data(), static_cast<int>(n)) != 1) throw std::runtime_error("rand");
    }
    Secret value() const {
        Secret s;
        s.reserve(masked_.size());
        for (uint8_t b : masked_) s.push_back(b ^ kMask);
        return s;
    }
    // A block freed to malloc gets its first 16 bytes overwritten with the
    // allocator's links: the rest of a longer secret is what a freed copy keeps.
    memscan::Needle raw() const {
        const std::size_t from = masked_.size() >= 32 ? 16 : 0;
        return memscan::Needle([this, from](uint8_t *out, std::size_t) {
            for (std::size_t i = from; i < masked_.size(); ++i) out[i - from] = masked_[i] ^ kMask;
            return masked_.size() - from;
        });
    }
    // As the key's text form writes it.
    memscan::Needle hex() const {
        return memscan::Needle([this](uint8_t *out, std::size_t) {
            static const char digits[] = "0123456789abcdef";
            for (std::size_t i = 0; i < masked_.size(); ++i) {
                uint8_t b = masked_[i] ^ kMask;
                out[2 * i] = digits[b >> 4];
                out[2 * i + 1] = digits[b & 15];
            }
            return 2 * masked_.size();
        });
    }
    template <class V>
    bool matches(const V &s) const {
        if (s.size() != masked_.size()) return false;
        for (std::size_t i = 0; i < s.size(); ++i)
            if ((s[i] ^ kMask) != masked_[i]) return false;
        return true;
    }

private:
    static constexpr uint8_t kMask = 0x5A;
    std::vector<uint8_t> masked_;
};

class SecretTrace : public ::testing::Test {
protected:
    std::string dir;
    MaskedSecret account{40}, signKey{32}, authKey{16};

    void SetUp() override {
        char tmpl[] = "/tmp/skftoken-trace-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    KeyState withSecrets() const {
        KeyState k;
        k.serial = "TRACEKEY00000001";
        k.label = {'L'};
        k.authKey = authKey.value();
        k.space = 1 << 20;
        k.pinMin = 6;
        k.pinMax = 16;
        App a;
        a.name = {'A'};
        a.uid = 5;
        a.admin = makePin("adminpin", 5);
        a.user = makePin("userpin1", 5);
        File f;
        f.name = {'a', 'c', 'c', 't'};
        f.read = 0xFF;
        f.write = 0x01;
        f.data = account.value();
        a.files.push_back(std::move(f));
        Container c;
        c.name = {'C'};
        c.uid = 9;
        StoredKey sk;
        sk.d = signKey.value();
        sk.pub.x.fill(0x11);
        sk.pub.y.fill(0x22);
        c.sign = std::move(sk);
        a.containers.push_back(std::move(c));
        k.apps.push_back(std::move(a));
        return k;
    }

    // What every write of the key does: load, change a copy, save.
    template <class Change>
    void rewrite(Change change) {
        std::shared_ptr<const KeyState> st;
        ASSERT_EQ(loadState(dir, &st), StoreErr::Ok);
        KeyState copy = *st;
        change(copy);
        ASSERT_EQ(saveState(dir, copy), StoreErr::Ok);
    }

    // Each secret as `raw` copies of its bytes and none of its text form.
    void expectCopies(std::size_t raw) const {
        const std::pair<const char *, const MaskedSecret *> secrets[] = {
            {"account record", &account}, {"signing key", &signKey}, {"device key", &authKey}};
        for (const auto &[what, secret] : secrets) {
            EXPECT_EQ(memscan::countCopies(secret->raw()), raw) << what;
            EXPECT_EQ(memscan::countCopies(secret->hex()), 0u) << what << " as text";
        }
    }
};

TEST_F(SecretTrace, StateSavedAndLoadedLeavesOnlyTheParsedCopy) {
    {
        KeyState k = withSecrets();
        ASSERT_EQ(saveState(dir, k), StoreErr::Ok);
    }
    for (uint32_t i = 0; i < 4; ++i) rewrite([i](KeyState &k) { k.apps[0].user.remain = i; });
    {
        std::shared_ptr<const KeyState> st;
        ASSERT_EQ(loadState(dir, &st), StoreErr::Ok);
        ASSERT_EQ(st->apps.size(), 1u);
        EXPECT_TRUE(account.matches(st->apps[0].files.at(0).data));
        EXPECT_TRUE(signKey.matches(st->apps[0].containers.at(0).sign->d));
        EXPECT_TRUE(authKey.matches(st->authKey));
        EXPECT_EQ(st->apps[0].user.remain, 3u);
    }
    // The store keeps the last parsed state: the key's own copy.
    expectCopies(1);

    // Once the key no longer holds them, nothing does.
    rewrite([](KeyState &k) {
        k.apps[0].files.clear();
        k.apps[0].containers.clear();
        k.authKey.assign(16, 0x31);
    });
    std::shared_ptr<const KeyState> st;
    ASSERT_EQ(loadState(dir, &st), StoreErr::Ok);
    EXPECT_TRUE(st->apps[0].files.empty());
    expectCopies(0);
}

// A file the token wrote before reads back to the same state and is written
// back byte for byte.
TEST(KeyStateFormat, EarlierFileLoadsAndIsWrittenBackUnchanged) {
    const std::string text =
        "skf-token-state 1\n"
        "serial ABCDEFGH12345678\n"
        "label 4c0078\n"
        "authkey 31313131313131313131313131313131\n"
        "space 4096\n"
        "pinlen 6 16\n"
        "app 5120ff 77 1\n"
        "pin admin 000102030405060708090a0b0c0d0e0f "
        "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff 5 5 1\n"
        "pin user 0f0e0d0c0b0a09080706050403020100 "
        "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100 3 1 0\n"
        "file 66 255 1 3 010203\n"
        "file 65 16 1 0 -\n"
        "container 43 9\n"
        "sign 0101010101010101010101010101010101010101010101010101010101010101 "
        "1111111111111111111111111111111111111111111111111111111111111111 "
        "2222222222222222222222222222222222222222222222222222222222222222\n"
        "end\n";
    auto k = parse(text);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->serial, "ABCDEFGH12345678");
    EXPECT_EQ(k->label, (Bytes{'L', 0, 'x'}));
    EXPECT_EQ(k->pinMin, 6u);
    ASSERT_EQ(k->apps.size(), 1u);
    const App &a = k->apps[0];
    EXPECT_EQ(a.uid, 77u);
    EXPECT_EQ(a.user.remain, 1u);
    EXPECT_FALSE(a.user.isDefault);
    ASSERT_EQ(a.files.size(), 2u);
    EXPECT_EQ(a.files[0].data, (Secret{1, 2, 3}));
    EXPECT_TRUE(a.files[1].data.empty());
    ASSERT_TRUE(a.containers.at(0).sign);
    EXPECT_EQ(a.containers[0].sign->d, Secret(32, 1));
    EXPECT_FALSE(a.containers[0].enc);
    SecretText back = serialize(*k);
    EXPECT_EQ(std::string_view(back), text);
}

}  // namespace
