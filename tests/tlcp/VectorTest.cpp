// Each step of the key schedule, the message parsers and the record layer
// checked byte for byte against handshakes recorded between two independent
// TLCP peers.
#include <gtest/gtest.h>

#include "Json.h"
#include "tlcp/KeySchedule.h"
#include "tlcp/Messages.h"
#include "tlcp/Protocol.h"
#include "tlcp/Record.h"

namespace {

using tlcp::Bytes;
using tlcptest::Json;

// Throws on bad digits so that a damaged vector fails the test with the offending text, instead of
// being compared as an empty value.
Bytes hex(const Json &j) {
    Bytes out;
    if (!tlcp::fromHex(j.str(), out)) throw std::runtime_error("bad hex " + j.str());
    return out;
}

Bytes hexOf(const std::string &s) {
    Bytes out;
    if (!tlcp::fromHex(s, out)) throw std::runtime_error("bad hex " + s);
    return out;
}

// The first argument is taken by value, so a call such as x = cat(x, y) works on a copy.
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Loads one recorded handshake per parameter, the name of a JSON file, and rebuilds from it the
// bytes the tests need. The tests take most inputs from the recording and not from an earlier
// step's output, so a failure points at the step that caused it.
class RecordedHandshake : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        v = tlcptest::loadJsonFile(std::string(TLCP_VECTOR_DIR) + "/" + GetParam() + ".json");
        // The suite is stored as hexadecimal text; base 16 accepts it with or without a 0x prefix.
        suite = static_cast<uint16_t>(std::stoul(v["suite"]["id"].str(), nullptr, 16));
        clientRandom = hex(v["client_random"]);
        serverRandom = hex(v["server_random"]);
    }

    // The handshake message with this name sent in this direction, with its header.
    Bytes message(const std::string &name, const std::string &dir) const {
        // The recording holds type, length and body apart, and the 4-byte header is put back here:
        // one type byte and a 3-byte length. Tests that want the body alone therefore skip 4
        // bytes. The first match wins, and the direction is needed because both sides send
        // messages of the same name, such as finished.
        for (const Json &m : v["handshake_messages"].items) {
            if (m["name"].str() == name && m["dir"].str() == dir) {
                Bytes out{static_cast<uint8_t>(m["type"].integer())};
                tlcp::putU24(out, static_cast<uint32_t>(m["length"].integer()));
                return cat(out, hex(m["body"]));
            }
        }
        throw std::runtime_error("no message " + name);
    }

    // Transcript of every message before the first one matching (name, dir).
    Bytes transcriptBefore(const std::string &name, const std::string &dir) const {
        // Walks the messages in recorded order and stops ahead of the named one, which is not
        // included. Asking for the server's finished thus gives a transcript that already holds
        // the client's. A name that never turns up throws, so a typing error can't pass as a full
        // transcript.
        Bytes t;
        for (const Json &m : v["handshake_messages"].items) {
            if (m["name"].str() == name && m["dir"].str() == dir) return t;
            Bytes one{static_cast<uint8_t>(m["type"].integer())};
            tlcp::putU24(one, static_cast<uint32_t>(m["length"].integer()));
            t = cat(cat(t, one), hex(m["body"]));
        }
        throw std::runtime_error("no message " + name);
    }

    // The recorded value, not a derived one, so the Finished test does not depend on
    // deriveMasterSecret().
    tlcp::SecretBytes master() const {
        tlcp::SecretBytes m;
        m.get() = hex(v["derived"]["master_secret"]);
        return m;
    }

    Json v;
    uint16_t suite = 0;
    Bytes clientRandom;
    Bytes serverRandom;
};

TEST_P(RecordedHandshake, RecordHeadersParseAndConcatenateToTheStream) {
    for (const Json &r : v["records"].items) {
        const Bytes rec = hex(r["hex"]);
        uint8_t type = 0;
        size_t len = 0;
        // Records after ChangeCipherSpec are protected; the plaintext bound covers all here.
        ASSERT_EQ(tlcp::parseRecordHeader(rec.data(), rec.size(), true, type, len),
                  tlcp::HeaderStatus::kComplete);
        EXPECT_EQ(type, r["content_type"].integer());
        EXPECT_EQ(len, static_cast<size_t>(r["length"].integer()));
        // Each entry holds exactly one record, with no bytes left over after the announced length.
        EXPECT_EQ(rec.size(), len + tlcp::kRecordHeaderLen);
        // One byte short is "need more", never a parse of a partial record.
        EXPECT_EQ(tlcp::parseRecordHeader(rec.data(), rec.size() - 1, true, type, len),
                  tlcp::HeaderStatus::kNeedMore);
    }
}

TEST_P(RecordedHandshake, ServerMessagesParse) {
    tlcp::ServerHello hello;
    const Bytes sh = message("server_hello", "s2c");
    // The parsers take the message body, so the 4-byte handshake header is skipped here and in the
    // calls below.
    ASSERT_TRUE(tlcp::parseServerHello(sh.data() + 4, sh.size() - 4, hello));
    EXPECT_EQ(hello.version, tlcp::kProtocolVersion);
    EXPECT_EQ(hello.random, serverRandom);
    EXPECT_EQ(hello.sessionId, hex(v["server_session_id"]));
    EXPECT_EQ(hello.suite, suite);

    std::vector<Bytes> certs;
    const Bytes cm = message("certificate", "s2c");
    ASSERT_TRUE(tlcp::parseCertificateList(cm.data() + 4, cm.size() - 4, certs));
    // The signing and encryption certificates are required; a CA certificate may follow them.
    // ASSERT stops the test here, as the next lines index the list.
    ASSERT_GE(certs.size(), 2u);
    // Going from PEM to DER gives the exact bytes sent on the wire, so these two checks also pin
    // the order, signing certificate first.
    EXPECT_EQ(certs[0], tlcp::certDer(tlcp::certFromPem(v["server_sign_cert_pem"].str()).get()));
    EXPECT_EQ(certs[1], tlcp::certDer(tlcp::certFromPem(v["server_enc_cert_pem"].str()).get()));

    // The key exchange signature covers both randoms and the encryption certificate.
    Bytes signature;
    const Bytes ske = message("server_key_exchange", "s2c");
    ASSERT_TRUE(tlcp::parseServerKeyExchange(ske.data() + 4, ske.size() - 4, signature));
    // Rebuilt from its parts and compared with the recorded input first. If the signature then
    // fails, the fault lies in the verification and not in the data.
    Bytes signedData = cat(clientRandom, serverRandom);
    tlcp::putU24(signedData, static_cast<uint32_t>(certs[1].size()));
    signedData = cat(signedData, certs[1]);
    EXPECT_EQ(signedData, hex(v["derived"]["ske_signed_data"]));
    auto signCert = tlcp::certFromDer(certs[0].data(), certs[0].size());
    // Checked with the key of the first certificate; the second one is only part of the signed
    // data.
    EXPECT_TRUE(tlcp::sm2Verify(X509_get0_pubkey(signCert.get()), signedData.data(),
                                signedData.size(), signature.data(), signature.size()));
    // Changing one bit of the client random must break the signature, which rules out a verify
    // function that accepts everything.
    signedData[0] ^= 1;
    EXPECT_FALSE(tlcp::sm2Verify(X509_get0_pubkey(signCert.get()), signedData.data(),
                                 signedData.size(), signature.data(), signature.size()));

    // Only the vectors with client authentication contain a CertificateRequest, and looking for
    // one in the others would throw.
    if (v["client_auth"].boolean) {
        tlcp::CertificateRequest request;
        const Bytes cr = message("certificate_request", "s2c");
        ASSERT_TRUE(tlcp::parseCertificateRequest(cr.data() + 4, cr.size() - 4, request));
        EXPECT_EQ(request.types, (Bytes{0x01, 0x40}));
        ASSERT_EQ(request.caNames.size(), 1u);
    }
}

TEST_P(RecordedHandshake, PreMasterMasterSecretAndKeyBlock) {
    const Bytes cke = message("client_key_exchange", "c2s");
    // The ciphertext has its own 2-byte length behind the 4-byte header, so it starts at offset 6
    // and must fill the rest of the message.
    const size_t derLen = size_t(cke[4]) << 8 | cke[5];
    ASSERT_EQ(derLen + 6, cke.size());
    auto encKey = tlcp::keyFromPem(v["server_enc_key_pem"].str());
    tlcp::SecretBytes preMaster;
    // Encrypting with SM2 is randomised and could not be compared with a recording, but decrypting
    // the recorded ciphertext has a single right answer.
    ASSERT_TRUE(tlcp::sm2Decrypt(encKey.get(), cke.data() + 6, derLen, preMaster));
    EXPECT_EQ(preMaster.get(), hex(v["derived"]["pre_master"]));

    tlcp::SecretBytes masterSecret;
    // This test chains its steps: the secret decrypted above goes in here, and the result feeds
    // the key block. The ASSERTs keep a failed step from causing misleading failures further down.
    ASSERT_TRUE(tlcp::deriveMasterSecret(preMaster.get(), clientRandom, serverRandom, masterSecret));
    EXPECT_EQ(masterSecret.get(), hex(v["derived"]["master_secret"]));

    tlcp::TrafficKeys client;
    tlcp::TrafficKeys server;
    Bytes keyBlock;
    // The client's keys come out first, then the server's. Comparing the raw key block as well
    // tells a wrong derivation from a wrong split into parts.
    ASSERT_TRUE(tlcp::deriveTrafficKeys(suite, masterSecret.get(), clientRandom, serverRandom,
                                        client, server, &keyBlock));
    EXPECT_EQ(keyBlock, hex(v["derived"]["key_block"]));
    const Json &parts = v["derived"]["key_block_parts"];
    EXPECT_EQ(client.key.get(), hex(parts["client_write_key"]));
    EXPECT_EQ(server.key.get(), hex(parts["server_write_key"]));
    EXPECT_EQ(client.fixedIv.get(), hex(parts["client_write_iv"]));
    EXPECT_EQ(server.fixedIv.get(), hex(parts["server_write_iv"]));
    // GCM authenticates with the cipher key itself, so there are MAC keys to compare only for the
    // CBC suite.
    if (suite == tlcp::kEccSm2Sm4CbcSm3) {
        EXPECT_EQ(client.macKey.get(), hex(parts["client_write_mac_key"]));
        EXPECT_EQ(server.macKey.get(), hex(parts["server_write_mac_key"]));
    }
}

TEST_P(RecordedHandshake, FinishedAndCertificateVerify) {
    const Json &d = v["derived"];
    // The client's Finished covers every handshake message before it, hence a transcript that
    // stops just short of it.
    const Bytes clientHash = tlcp::sm3(transcriptBefore("finished", "c2s"));
    EXPECT_EQ(clientHash, hex(d["client_finished_handshake_hash"]));
    Bytes verifyData;
    ASSERT_TRUE(tlcp::computeVerifyData(master().get(), "client finished", clientHash, verifyData));
    EXPECT_EQ(verifyData, hex(d["client_verify_data"]));

    // The server's Finished also covers the client's Finished.
    const Bytes serverHash = tlcp::sm3(transcriptBefore("finished", "s2c"));
    EXPECT_EQ(serverHash, hex(d["server_finished_handshake_hash"]));
    ASSERT_TRUE(tlcp::computeVerifyData(master().get(), "server finished", serverHash, verifyData));
    EXPECT_EQ(verifyData, hex(d["server_verify_data"]));

    // The rest needs a CertificateVerify, which vectors without client authentication don't have.
    if (!v["client_auth"].boolean) return;
    const Bytes cvHash = tlcp::sm3(transcriptBefore("certificate_verify", "c2s"));
    EXPECT_EQ(cvHash, hex(d["certificate_verify_handshake_hash"]));
    // Its signature starts at offset 6, behind the 4-byte header and a 2-byte signature length.
    const Bytes cv = message("certificate_verify", "c2s");
    auto clientSign = tlcp::certFromPem(v["client_sign_cert_pem"].str());
    // Signed over the 32-byte hash (hashed again inside SM2), not the raw transcript.
    EXPECT_TRUE(tlcp::sm2Verify(X509_get0_pubkey(clientSign.get()), cvHash.data(), cvHash.size(),
                                cv.data() + 6, cv.size() - 6));
    // The counterpart of the check above: a signature over the hash must not verify against the
    // transcript itself, which shows which of the two the peer signed.
    const Bytes raw = transcriptBefore("certificate_verify", "c2s");
    EXPECT_FALSE(tlcp::sm2Verify(X509_get0_pubkey(clientSign.get()), raw.data(), raw.size(),
                                 cv.data() + 6, cv.size() - 6));
}

// Keys of one direction from the recorded key block.
tlcp::TrafficKeys keysFor(const Json &parts, const std::string &side) {
    // A GCM recording may have no MAC key entry; macKey then stays empty.
    tlcp::TrafficKeys k;
    if (parts.has(side + "_write_mac_key")) k.macKey.get() = hex(parts[side + "_write_mac_key"]);
    k.key.get() = hex(parts[side + "_write_key"]);
    k.fixedIv.get() = hex(parts[side + "_write_iv"]);
    return k;
}

TEST_P(RecordedHandshake, RecordedProtectedRecordsOpen) {
    const Json &parts = v["derived"]["key_block_parts"];
    // One object per direction, as each side writes with its own keys. The sequence number is
    // passed in on each call, which lets the loop open the same record several times.
    auto c2s = tlcp::RecordProtection::create(suite, keysFor(parts, "client"));
    auto s2c = tlcp::RecordProtection::create(suite, keysFor(parts, "server"));
    ASSERT_TRUE(c2s && s2c);
    size_t opened = 0;
    for (const Json &p : v["derived"]["protected_records"].items) {
        // Protected records refer by index to the list of all records, where the raw bytes are
        // kept.
        const Bytes rec = hex(v["records"][static_cast<size_t>(p["record_index"].integer())]["hex"]);
        auto &prot = p["dir"].str() == "c2s" ? c2s : s2c;
        const uint8_t type = static_cast<uint8_t>(p["content_type"].integer());
        const uint64_t seq = static_cast<uint64_t>(p["seq"].integer());
        Bytes plain;
        ASSERT_TRUE(prot->open(type, rec.data() + 5, rec.size() - 5, seq, plain))
            << "record " << p["record_index"].integer();
        EXPECT_EQ(plain, hex(p["plaintext"]));
        // The wrong sequence number or a flipped byte must not open.
        EXPECT_FALSE(prot->open(type, rec.data() + 5, rec.size() - 5, seq + 1, plain));
        // The middle byte lies inside the ciphertext for a Finished message: its 16 bytes make a
        // GCM body of 40 with index 20 hit, and a CBC body of 80 with index 40 hit.
        Bytes flipped(rec.begin() + 5, rec.end());
        flipped[flipped.size() / 2] ^= 0x40;
        EXPECT_FALSE(prot->open(type, flipped.data(), flipped.size(), seq, plain));
        ++opened;
    }
    // A loop over an empty or badly read list would pass without checking anything, so a minimum
    // count is demanded.
    EXPECT_GE(opened, 6u);
}

// What seal writes is checked with the primitives alone: SM4 under the recorded
// key gives back the recorded plaintext, MAC and padding (CBC), or the record
// opens under the recorded key, fixed IV and AAD (GCM).
TEST_P(RecordedHandshake, SealedRecordsMatchRecordedLayout) {
    const Json &parts = v["derived"]["key_block_parts"];
    for (const Json &p : v["derived"]["protected_records"].items) {
        const std::string side = p["dir"].str() == "c2s" ? "client" : "server";
        tlcp::TrafficKeys keys = keysFor(parts, side);
        // A new object for each record works because seal() is given the recorded sequence number.
        auto prot = tlcp::RecordProtection::create(suite, keys);
        const uint8_t type = static_cast<uint8_t>(p["content_type"].integer());
        const Bytes plain = hex(p["plaintext"]);
        Bytes out;
        ASSERT_TRUE(prot->seal(type, plain.data(), plain.size(),
                               static_cast<uint64_t>(p["seq"].integer()), out));
        const Bytes recorded = hex(v["records"][static_cast<size_t>(p["record_index"].integer())]["hex"]);
        // Equal size shows that seal() adds as much padding as the recorded peer. Beyond the
        // 5-byte header the bytes are not compared directly, as the IV or explicit nonce may
        // differ; the branches below decrypt instead.
        ASSERT_EQ(out.size(), recorded.size());
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 5, recorded.begin()));
        if (suite == tlcp::kEccSm2Sm4CbcSm3) {
            // Skips the 5-byte header and the 16-byte IV, which add up to 21.
            Bytes inner(out.size() - 21);
            tlcp::Sm4Cbc cbc;
            ASSERT_TRUE(cbc.crypt(false, keys.key.data(), out.data() + 5, out.data() + 21,
                                  inner.size(), inner.data()));
            // The MAC depends only on key, sequence number, type and data, so it must equal the
            // recorded one even under another IV.
            EXPECT_EQ(inner, cat(cat(plain, hex(p["mac"])), hex(p["padding"])));
        } else {
            // The 4-byte fixed IV and the 8 explicit bytes sent behind the header form the 12-byte
            // nonce. The ciphertext then starts at offset 13, with the tag right after it.
            Bytes nonce = cat(keys.fixedIv.get(), Bytes(out.begin() + 5, out.begin() + 13));
            // Opening with the recorded AAD also proves that seal() authenticated the same
            // sequence number, type and length.
            const Bytes aad = hex(p["aad"]);
            tlcp::Sm4Gcm gcm;
            ASSERT_TRUE(gcm.setKey(keys.key.data()));
            Bytes opened(plain.size());
            EXPECT_TRUE(gcm.open(nonce.data(), aad.data(), aad.size(), out.data() + 13,
                                 plain.size(), out.data() + 13 + plain.size(), opened.data()));
            EXPECT_EQ(opened, plain);
        }
    }
}

// Each name is a file in the vector directory without its .json ending, and each one runs through
// all the TEST_P cases above. A new vector has to be added here to be used.
INSTANTIATE_TEST_SUITE_P(Vectors, RecordedHandshake,
                         ::testing::Values("cbc_noauth", "gcm_noauth", "cbc_clientauth",
                                           "gcm_clientauth", "cbc_noauth_ticket"));

// A known answer for the GCM wrapper alone. If this fails along with the GCM vectors, look at the
// cipher and not at the record layer.
TEST(Sm4Gcm, Rfc8998AppendixA1) {
    const Bytes key = hexOf("0123456789ABCDEFFEDCBA9876543210");
    const Bytes iv = hexOf("00001234567800000000ABCD");
    const Bytes aad = hexOf("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
    const Bytes pt = hexOf(
        "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDD"
        "EEEEEEEEEEEEEEEEFFFFFFFFFFFFFFFFEEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");
    const Bytes ct = hexOf(
        "17f399f08c67d5ee19d0dc9969c4bb7d5fd46fd3756489069157b282bb200735"
        "d82710ca5c22f0ccfa7cbf93d496ac15a56834cbcf98c397b4024a2691233b8d");
    const Bytes tag = hexOf("83de3541e4c2b58177e065a9bf7b62ec");
    tlcp::Sm4Gcm gcm;
    ASSERT_TRUE(gcm.setKey(key.data()));
    // GCM ciphertext is as long as its plaintext, 64 bytes here; the tag comes out in a buffer of
    // its own.
    Bytes out(pt.size());
    Bytes outTag(16);
    ASSERT_TRUE(gcm.seal(iv.data(), aad.data(), aad.size(), pt.data(), pt.size(), out.data(),
                         outTag.data()));
    EXPECT_EQ(out, ct);
    EXPECT_EQ(outTag, tag);
    Bytes back(ct.size());
    EXPECT_TRUE(gcm.open(iv.data(), aad.data(), aad.size(), ct.data(), ct.size(), tag.data(),
                         back.data()));
    EXPECT_EQ(back, pt);
    // One wrong bit in the tag has to be enough for open() to refuse.
    Bytes badTag = tag;
    badTag[15] ^= 1;
    EXPECT_FALSE(gcm.open(iv.data(), aad.data(), aad.size(), ct.data(), ct.size(), badTag.data(),
                          back.data()));
}

}  // namespace

namespace {

// The daemon keeps its keys as raw d, x, y scalars; a key rebuilt from them
// signs for the original public key and decrypts what was encrypted to it.
TEST(Sm2RawKey, RebuiltKeyMatchesTheOriginal) {
    const auto v = tlcptest::loadJsonFile(std::string(TLCP_VECTOR_DIR) + "/cbc_clientauth.json");
    auto original = tlcp::keyFromPem(v["client_sign_key_pem"].str());
    ASSERT_TRUE(original);
    // Left null so that OpenSSL allocates the number; the test then owns it and wipes it with
    // BN_clear_free() once the bytes are copied.
    BIGNUM *d = nullptr;
    uint8_t point[65];
    size_t pointLen = 0;
    ASSERT_EQ(EVP_PKEY_get_bn_param(original.get(), "priv", &d), 1);
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(original.get(), "pub", point, sizeof point, &pointLen), 1);
    // An uncompressed point is one format byte followed by 32 bytes each of x and y. The offsets 1
    // and 33 used below hold only for that form.
    ASSERT_EQ(pointLen, 65u);
    uint8_t raw[32];
    // Pads on the left with zeros to 32 bytes. A scalar with a leading zero byte would otherwise
    // come out shorter and end up shifted in raw.
    ASSERT_EQ(BN_bn2binpad(d, raw, 32), 32);
    BN_clear_free(d);
    auto rebuilt = tlcp::sm2KeyFromRaw(raw, point + 1, point + 33);
    ASSERT_TRUE(rebuilt);

    const uint8_t msg[] = "raw key check";
    Bytes sig;
    // sizeof counts the terminating zero too, so 14 bytes are signed and, further down, encrypted.
    ASSERT_TRUE(tlcp::sm2Sign(rebuilt.get(), msg, sizeof msg, sig));
    auto cert = tlcp::certFromPem(v["client_sign_cert_pem"].str());
    // Verified with the key from the certificate, not from rebuilt, so a key that merely agrees
    // with itself would not pass.
    EXPECT_TRUE(tlcp::sm2Verify(X509_get0_pubkey(cert.get()), msg, sizeof msg, sig.data(), sig.size()));
    Bytes ct;
    tlcp::SecretBytes back;
    ASSERT_TRUE(tlcp::sm2Encrypt(X509_get0_pubkey(cert.get()), msg, sizeof msg, ct));
    ASSERT_TRUE(tlcp::sm2Decrypt(rebuilt.get(), ct.data(), ct.size(), back));
    EXPECT_EQ(back.get(), Bytes(msg, msg + sizeof msg));

    // A point that is not on the curve gives no key.
    point[40] ^= 1;
    // The altered byte belongs to y. For a given x the two valid y values differ in parity, and
    // this flip leaves the lowest bit alone, so the result can't happen to be the other valid
    // point.
    EXPECT_FALSE(tlcp::sm2KeyFromRaw(raw, point + 1, point + 33));
}

}  // namespace
