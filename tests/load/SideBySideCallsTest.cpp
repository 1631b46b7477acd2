// Calls of one session side by side while another call of the session
// replaces what they use: the session's key object (ImportSessionKey) or the
// container's encryption key pair (Sm2ImportKeyPair). Every call must succeed
// and match OpenSSL, whichever side of a replacement it falls on; and when
// the session key is swapped for a different one, each call that succeeds
// reads its request and wraps its reply under one and the same key.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CryptoFixture.h"
#include "util/ResultCode.h"

namespace {

using S = CryptoService::Stub;
using Field = google::protobuf::RepeatedField<uint32_t>;

constexpr int CALLERS = 4;
constexpr int CALLS_PER_CALLER = 24;
const std::string SIGNER_ID = "1234567812345678";

class SideBySideCallsTest : public CryptoServiceTest {
  protected:
    // One call of the kind picked by turn; empty when it gave the right
    // answer, else what went wrong.
    std::string callAndCheck(int turn) {
        const Bytes data = randomBytes(16 + static_cast<size_t>(turn % 5) * 24);
        switch (turn % 4) {
            case 0: return sign(data);
            case 1: return digest(data);
            case 2: return sm4(data);
            default: return sm2Encrypt(data);
        }
    }

    std::string sign(const Bytes &message) {
        auto r = request<Sm2SignDataReq>();
        *r.mutable_origdata() = wrap(sm3WithSignerValue(tokenKey().signKey, SIGNER_ID, message));
        Sm2SignDataReply reply = call<Sm2SignDataReply>(&S::Sm2SignData, r);
        if (reply.ret() != 0) return "Sm2SignData ret " + std::to_string(reply.ret());
        const Bytes image = unwrapChecked(reply.signdata());
        return image.size() == sizeof(ECCSIGNATUREBLOB) ? verified(image, message)
                                                         : "Sm2SignData: signature not readable";
    }

    std::string digest(const Bytes &data) {
        auto r = request<Sm3DigestReq>();
        *r.mutable_origdata() = wrap(data);
        DataReply reply = call<DataReply>(&S::Sm3Digest, r);
        if (reply.ret() != 0) return "Sm3Digest ret " + std::to_string(reply.ret());
        return unwrapChecked(reply.replydata()) == sm3(data) ? "" : "Sm3Digest: wrong digest";
    }

    std::string sm4(const Bytes &data) {
        const Bytes key = randomBytes(16);
        const Bytes iv = randomBytes(16);
        auto r = request<Sm4EncryptReq>();
        *r.mutable_encryptparam() = wrap(sm4ParamImage(iv, 1));
        *r.mutable_origdata() = wrap(data);
        *r.mutable_encryptkey() = wrap(key);
        r.set_algid(1);
        DataReply reply = call<DataReply>(&S::Sm4Encrypt, r);
        if (reply.ret() != 0) return "Sm4Encrypt ret " + std::to_string(reply.ret());
        return unwrapChecked(reply.replydata()) == sm4Reference(true, true, true, key, iv, data)
                   ? ""
                   : "Sm4Encrypt: wrong ciphertext";
    }

    std::string sm2Encrypt(const Bytes &plain) {
        auto r = request<Sm2EncryptDataReq>();
        *r.mutable_origdata() = wrap(plain);
        Sm2EncryptDataReply reply = call<Sm2EncryptDataReply>(&S::Sm2EncryptData, r);
        if (reply.ret() != 0) return "Sm2EncryptData ret " + std::to_string(reply.ret());
        Bytes image = unwrapChecked(reply.cipherdata());
        if (image.size() != 164 + plain.size()) return "Sm2EncryptData: ciphertext not readable";
        const auto *blob = reinterpret_cast<const ECCCIPHERBLOB *>(image.data());
        return opensslDecrypt(tokenKey().encKey.get(), cipherToDer(*blob)) == plain
                   ? ""
                   : "Sm2EncryptData: wrong plaintext";
    }

    // The session key replaced by a key object of the same bytes, so that
    // every call has one right answer whichever key object it meets.
    uint32_t swapKey() {
        auto r = request<ImportSessKeyReq>();
        r.set_algid(SGD_SM4_ECB);
        for (uint8_t b : swapImage_) r.add_wrapeddata(b);
        return call<Ack>(&S::ImportSessionKey, r).ret();
    }

    uint32_t importEncryptionPair(EVP_PKEY *pair) {
        const ECCPRIVATEKEYBLOB privateKey = privateBlobOf(pair);
        const ECCPUBLICKEYBLOB publicKey = publicBlobOf(pair);
        auto r = request<Sm2ImpKpRequest>();
        *r.mutable_privkey() = wrap(Bytes(privateKey.PrivateKey, privateKey.PrivateKey + 64));
        r.mutable_pubkey()->set_bitlen(publicKey.BitLen);
        for (uint8_t b : publicKey.XCoordinate) r.mutable_pubkey()->add_xcoordinate(b);
        for (uint8_t b : publicKey.YCoordinate) r.mutable_pubkey()->add_ycoordinate(b);
        return call<Ack>(&S::Sm2ImportKeyPair, r).ret();
    }

    // Sm2EncryptData of plain must succeed and decrypt under one of the pairs.
    std::string encryptUnderEither(const Bytes &plain, EVP_PKEY *one, EVP_PKEY *other) {
        auto r = request<Sm2EncryptDataReq>();
        *r.mutable_origdata() = wrap(plain);
        Sm2EncryptDataReply reply = call<Sm2EncryptDataReply>(&S::Sm2EncryptData, r);
        if (reply.ret() != 0) return "Sm2EncryptData ret " + std::to_string(reply.ret());
        Bytes image = unwrapChecked(reply.cipherdata());
        if (image.size() != 164 + plain.size()) return "Sm2EncryptData: ciphertext not readable";
        const Bytes der = cipherToDer(*reinterpret_cast<const ECCCIPHERBLOB *>(image.data()));
        for (EVP_PKEY *pair : {one, other}) {
            try {
                if (opensslDecrypt(pair, der) == plain) return "";
            } catch (const std::exception &) {
                // not this pair's ciphertext
            }
        }
        return "Sm2EncryptData: no pair decrypts the ciphertext";
    }

    // Runs CALLERS threads of CALLS_PER_CALLER calls of call(caller, i) beside
    // replace(), which is repeated until the last caller has finished; the
    // faults the calls reported, and the replacements made while calls ran.
    template <class Call, class Replace>
    std::vector<std::string> sideBySide(Call call, Replace replace, int *replacements) {
        std::atomic<int> running{CALLERS};
        std::atomic<int> during{0};
        std::vector<std::vector<std::string>> faults(CALLERS + 1);
        std::thread replacer([&] {
            while (running.load() > 0) {
                std::string fault = replace();
                if (!fault.empty()) faults[CALLERS].push_back(std::move(fault));
                if (running.load() > 0) ++during;
            }
        });
        std::vector<std::thread> callers;
        for (int c = 0; c < CALLERS; ++c) {
            callers.emplace_back([&, c] {
                for (int i = 0; i < CALLS_PER_CALLER; ++i) {
                    std::string fault = call(c, i);
                    if (!fault.empty()) faults[c].push_back(std::move(fault));
                }
                --running;
            });
        }
        for (std::thread &caller : callers) caller.join();
        replacer.join();
        *replacements = during.load();
        std::vector<std::string> all;
        for (auto &list : faults) all.insert(all.end(), list.begin(), list.end());
        return all;
    }

    // A signature call whose request is wrapped under one of two keys while
    // the session swaps between them: empty unless it succeeded with a reply
    // that no single key explains (request read under one, reply wrapped
    // under the other). A request read under the other key is refused, or
    // (when its padding happens to check out) signed as what it decrypted
    // to, under that key too.
    std::string signUnderOneKey(const Bytes &sendKey, const Bytes &otherKey) {
        const Bytes digest = randomBytes(32);
        auto r = request<Sm2SignDataReq>();
        const Bytes wrapped = sm4Reference(false, true, true, sendKey, {}, digest);
        for (uint8_t b : wrapped) r.add_origdata(b);
        Sm2SignDataReply reply = call<Sm2SignDataReply>(&S::Sm2SignData, r);
        if (reply.ret() != 0) return "";
        Pkey signKey = publicKeyFromBlob(tokenKey().signKey);
        const Bytes replied = bytesOf(reply.signdata());
        for (const Bytes &key : {sendKey, otherKey}) {
            Bytes read;
            Bytes image;
            try {
                read = sm4Reference(false, false, true, key, {}, wrapped);
                image = sm4Reference(false, false, true, key, {}, replied);
            } catch (const std::exception &) {
                continue;  // request or reply not under this key
            }
            if (image.size() != sizeof(ECCSIGNATUREBLOB)) continue;
            if (read != digest) return "";  // read under the other key, answered under it too
            ECCSIGNATUREBLOB signature{};
            std::memcpy(&signature, image.data(), sizeof signature);
            if (opensslVerifyDigest(signKey.get(), read, signatureToDer(signature))) return "";
        }
        return "Sm2SignData answered 0 with a reply under a key other than its request's";
    }

    Bytes swapImage_;

  private:
    // A reply payload that is not wrapped under the session key reads as empty.
    Bytes unwrapChecked(const Field &field) {
        try {
            return unwrap(field);
        } catch (const std::exception &) {
            return {};
        }
    }

    static std::string verified(const Bytes &image, const Bytes &message) {
        ECCSIGNATUREBLOB signature{};
        std::memcpy(&signature, image.data(), sizeof signature);
        Pkey signKey = publicKeyFromBlob(tokenKey().signKey);
        return opensslVerifyMessage(signKey.get(), message, SIGNER_ID, signatureToDer(signature))
                   ? ""
                   : "Sm2SignData: signature does not verify";
    }
};

TEST_F(SideBySideCallsTest, CallsOfOneSessionStayCorrectWhileItsKeyIsReplaced) {
    swapImage_ = cipherImageFromDer(opensslEncrypt(tokenKey().encKey.get(), sessionKey_));
    ASSERT_EQ(swapKey(), 0u);
    int swaps = 0;
    const std::vector<std::string> faults = sideBySide(
        [this](int caller, int i) { return callAndCheck(caller + i); },
        [this]() -> std::string {
            const uint32_t ret = swapKey();
            return ret == 0 ? "" : "ImportSessionKey ret " + std::to_string(ret);
        },
        &swaps);
    for (const std::string &fault : faults) ADD_FAILURE() << fault;
    EXPECT_GT(swaps, 0);
    // The last key object serves the session's next call as any other.
    EXPECT_EQ(callAndCheck(1), "");
}

TEST_F(SideBySideCallsTest, EachCallKeepsOneKeyWhileTheSessionKeyIsSwappedForAnother) {
    const Bytes first = sessionKey_;
    const Bytes second = randomBytes(16);
    const Bytes images[2] = {
        cipherImageFromDer(opensslEncrypt(tokenKey().encKey.get(), first)),
        cipherImageFromDer(opensslEncrypt(tokenKey().encKey.get(), second)),
    };
    int turn = 0;
    int swaps = 0;
    const std::vector<std::string> faults = sideBySide(
        [&](int caller, int i) {
            return (caller + i) % 2 == 0 ? signUnderOneKey(first, second)
                                         : signUnderOneKey(second, first);
        },
        [&]() -> std::string {
            swapImage_ = images[++turn % 2];
            const uint32_t ret = swapKey();
            return ret == 0 ? "" : "ImportSessionKey ret " + std::to_string(ret);
        },
        &swaps);
    // The session ends on its first key, as the fixture knows it.
    swapImage_ = images[0];
    ASSERT_EQ(swapKey(), 0u);
    for (const std::string &fault : faults) ADD_FAILURE() << fault;
    EXPECT_GT(swaps, 0);
}

TEST_F(SideBySideCallsTest, EncryptionsStayCorrectWhileTheEncryptionPairIsReplaced) {
    EVP_PKEY *original = tokenKey().encKey.get();
    Pkey other = generateSm2Key();
    bool toOther = true;
    int imports = 0;
    const std::vector<std::string> faults = sideBySide(
        [&](int, int i) {
            return encryptUnderEither(randomBytes(1 + static_cast<size_t>(i) * 10), original,
                                      other.get());
        },
        [&]() -> std::string {
            const uint32_t ret = importEncryptionPair(toOther ? other.get() : original);
            toOther = !toOther;
            return ret == 0 ? "" : "Sm2ImportKeyPair ret " + std::to_string(ret);
        },
        &imports);
    // The container gets its own pair back, for the tests after this one.
    ASSERT_EQ(importEncryptionPair(original), 0u);
    for (const std::string &fault : faults) ADD_FAILURE() << fault;
    EXPECT_GT(imports, 0);
}

}  // namespace
