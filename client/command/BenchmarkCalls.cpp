/*
 * Measures how long the daemon takes to answer the same cryptographic request many times. Each
 * benchmark first builds its request from random bytes drawn from the daemon and wrapped under the
 * session key, plus a ciphertext, signature or public key where the operation needs one. timedLoop
 * then stores the start time in the client, sends the request and redraws the progress bar, so
 * preparation stays outside the measured time. A cost line is printed only if the whole loop
 * succeeded, and the first failing call ends the run with its code.
 */
#include "command/BenchmarkCalls.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include "CallResult.h"
#include "util/WipeGuard.h"

namespace ClientCommand {

namespace {

using Field = google::protobuf::RepeatedField<uint32_t>;

constexpr int kBarWidth = 50;
constexpr int kSm2SignInput = 32;
constexpr int kSm4KeyBytes = 16;
constexpr int kSm4IvBytes = 16;
constexpr int kSignerIdBytes = 16;
constexpr int kCoordinateBytes = 64;
constexpr uint32_t kSm4Cbc = 1;
constexpr int32_t kSgdSm4Ecb = 1025;
// The SM4 parameter record: IV (32), IVLen, PaddingType, FeedBitLen.
constexpr size_t kParamBytes = 44;
constexpr uint32_t kPkcs7Padding = 1;

// The start is kept as a bare number in the client, so both ends of an interval have to come from
// this function.
int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// `length` random bytes from the daemon, in clear.
int drawRandom(Client &client, int length, std::vector<uint8_t> &out) {
    GenRandomRequest request;
    request.set_token(client.loginToken());
    request.set_randomlen(static_cast<uint32_t>(length));
    GenRandomReply reply;
    grpc::ClientContext context;
    const grpc::Status status = client.crypto().GenRandomNum(&context, request, &reply);
    const int rv = checkCall(status, reply);
    if (rv != 0) return rv;
    // The reply carries one element per byte. A different count is refused, because the later
    // payload sizes and the printed size rely on the requested length.
    if (reply.random_size() != length) {
        std::cout << "The daemon sent " << reply.random_size() << " random bytes, expected "
                  << length << std::endl;
        return -1;
    }
    out.assign(reply.random().begin(), reply.random().end());
    return 0;
}

// The bytes wrapped under the session key into `field`; prints `failure` when
// that cannot be done.
bool wrap(Client &client, const std::vector<uint8_t> &bytes, Field *field, const char *failure) {
    // Each byte takes a 32-bit element of its own, as in the message fields. The guard is
    // therefore given the size in bytes: 16 values make 64.
    std::vector<uint32_t> plain(bytes.begin(), bytes.end());
    WipeGuard plainGuard(plain.data(), plain.size() * sizeof(uint32_t));
    std::vector<uint32_t> wrapped;
    // The null test comes first, so a client without a USB key object ends in the failure message.
    // The field is left untouched in that case.
    if (client.usbKey() == nullptr || client.usbKey()->sessionKeyEncrypt(plain, wrapped) != 0) {
        std::cout << failure << std::endl;
        return false;
    }
    // Replaces whatever the field held, so wrapping into the same field twice does not join the
    // two payloads.
    field->Clear();
    field->Add(wrapped.begin(), wrapped.end());
    return true;
}

// Random data drawn from the daemon and wrapped; 0, the call's code or -1.
int randomWrapped(Client &client, int length, Field *field, const char *failure) {
    std::vector<uint8_t> bytes;
    WipeGuard bytesGuard(bytes);
    const int rv = drawRandom(client, length, bytes);
    if (rv != 0) return rv;
    return wrap(client, bytes, field, failure) ? 0 : -1;
}

// A key pair made by the daemon; its public part goes into `pubKey`.
int generatedPublicKey(Client &client, EccPublicKeyBlob *pubKey) {
    GeneralRequest request;
    request.set_token(client.loginToken());
    request.set_sid(client.sessionId());
    GenEccKeypairReply reply;
    grpc::ClientContext context;
    const grpc::Status status = client.crypto().GenEccKeypair(&context, request, &reply);
    const int rv = checkCall(status, reply);
    if (rv != 0) return rv;
    const EccPublicKeyBlob &made = reply.pubkey();
    // Both coordinates must have the same length, at most 64 elements. The check comes before the
    // copy, so a refused key leaves the caller's message unchanged.
    if (made.xcoordinate_size() > kCoordinateBytes ||
        made.ycoordinate_size() != made.xcoordinate_size()) {
        std::cout << "The daemon sent a malformed public key: " << made.xcoordinate_size()
                  << " and " << made.ycoordinate_size() << " coordinate bytes" << std::endl;
        return -1;
    }
    pubKey->set_bitlen(made.bitlen());
    pubKey->mutable_xcoordinate()->CopyFrom(made.xcoordinate());
    pubKey->mutable_ycoordinate()->CopyFrom(made.ycoordinate());
    return 0;
}

// One call of the daemon's reply type for the request; 0 or the result of
// checkCall, which prints the result line.
template <class Reply, class Request, class Call>
int callOnce(Client &client, const Request &request, Reply &reply, Call call) {
    // gRPC allows a client context to serve one call only, so a new one is made here for each
    // request.
    grpc::ClientContext context;
    const grpc::Status status = (client.crypto().*call)(&context, request, &reply);
    return checkCall(status, reply);
}

// The measured loop: the same request `count` times under the progress bar.
template <class Reply, class Request, class Call>
int timedLoop(Client &client, const Request &request, int count, Call call) {
    // The clock starts after the request is complete. Drawing the bar falls inside the measured
    // time.
    startTiming(client);
    for (int i = 0; i < count; ++i) {
        // A new reply for each round keeps one answer's fields from mixing with the next.
        Reply reply;
        const int rv = callOnce(client, request, reply, call);
        if (rv != 0) return rv;
        showProgress(i, count);
    }
    // Inside the loop i stays below count, so the percentage never reaches 100 there. This last
    // call draws the full bar and ends the line; after a failing call the line stays open.
    showProgress(count, count);
    return 0;
}

// Bytes 0 to 31 hold the IV, 32 to 35 its length, 36 to 39 the padding type, and the last four
// stay zero. A 16-byte IV in CBC mode gives 16, 0, 0, 0 at offset 32. Without CBC the IV area and
// the length are zero. The IV must not exceed 32 bytes, or the copy would run into the length
// field.
std::vector<uint8_t> sm4ParamRecord(const std::vector<uint8_t> &iv, bool cbc) {
    std::vector<uint8_t> record(kParamBytes, 0);
    const uint32_t ivLength = cbc ? static_cast<uint32_t>(iv.size()) : 0;
    if (cbc) std::memcpy(record.data(), iv.data(), iv.size());
    // Little-endian as the structure lies in memory on the daemon's side.
    for (int i = 0; i < 4; ++i) {
        record[32 + i] = static_cast<uint8_t>(ivLength >> (8 * i));
        record[36 + i] = static_cast<uint8_t>(kPkcs7Padding >> (8 * i));
    }
    return record;
}

}  // namespace

// The total must not be zero, since it is the divisor; showProgress checks that before calling.
void drawProgressBar(int done, int total) {
    // 64-bit products: a count near INT_MAX must not overflow.
    const int64_t pos = static_cast<int64_t>(done) * kBarWidth / total;
    // One sign more than pos is drawn. For 1 of 4, pos is 12, which gives 13 signs, 37 blanks and
    // 25%. At the end pos is 50, so the full bar has 51 signs.
    int64_t printed = 0;
    for (; printed < pos + 1; ++printed) std::cout << '=';
    for (; printed < kBarWidth; ++printed) std::cout << ' ';
    const int64_t percent = static_cast<int64_t>(done) * 100 / total;
    std::cout << std::dec << "] " << percent << "%" << std::flush;
    if (percent == 100) std::cout << std::endl;
}

void showProgress(int done, int total) {
    // The carriage return moves back to the start of the line, so each bar overwrites the one
    // before it.
    std::cout << "\r[";
    if (total != 0) drawProgressBar(done, total);
}

// The client holds a single start time, so a new run replaces the previous one and the cost must
// be printed before that.
void startTiming(Client &client) { client.setBenchmarkStart(nowNanoseconds()); }

void printCost(const Client &client, const std::string &name, int count) {
    // The division drops fractions: 1999999 ns are shown as 1 ms.
    const int64_t ms = (nowNanoseconds() - client.benchmarkStart()) / 1000000;
    std::cout << std::dec << "[" << name << "] " << count << " groups cost: " << ms << " ms\n"
              << std::endl;
}

void printCostWithSize(const Client &client, const std::string &name, int count, int size) {
    const int64_t ms = (nowNanoseconds() - client.benchmarkStart()) / 1000000;
    std::cout << std::dec << "[" << name << "] " << count << " groups " << size
              << " Bytes long cost: " << ms << " ms\n"
              << std::endl;
}

// The flags are tested in the order genkey, encrypt, decrypt, sign, verify, and the first one set
// decides the run. With none set, random data is still drawn and wrapped, but nothing is timed.
int sm2Benchmark(Client &client, bool genkey, bool encrypt, bool decrypt, bool sign, bool verify,
                 int count, int size) {
    using S = CryptoService::Stub;
    if (genkey) {
        const auto request = client.identified<GeneralRequest>();
        const int rv = timedLoop<GenEccKeypairReply>(client, request, count, &S::GenEccKeypair);
        if (rv == 0) printCost(client, "Gen Ecc keypair", count);
        return rv;
    }
    Field data;
    // Signing and verifying work on a fixed 32-byte input whatever size was asked for, which is
    // why their cost lines show no size.
    const int length = sign || verify ? kSm2SignInput : size;
    int rv = randomWrapped(client, length, &data, "Failed to encrypt plain data");
    if (rv != 0) return rv;
    if (encrypt) {
        auto request = client.identified<Sm2EncryptDataReq>();
        *request.mutable_origdata() = data;
        rv = timedLoop<Sm2EncryptDataReply>(client, request, count, &S::Sm2EncryptData);
        if (rv == 0) printCostWithSize(client, "SM2 encrypt", count, size);
    } else if (decrypt) {
        // Decryption needs a valid ciphertext, so one encryption runs before the clock starts. Its
        // reply is the input of every timed call.
        auto prepare = client.identified<Sm2EncryptDataReq>();
        *prepare.mutable_origdata() = data;
        Sm2EncryptDataReply encrypted;
        rv = callOnce(client, prepare, encrypted, &S::Sm2EncryptData);
        if (rv != 0) return rv;
        auto request = client.identified<Sm2DecryptDataReq>();
        *request.mutable_cipherdata() = encrypted.cipherdata();
        rv = timedLoop<DataReply>(client, request, count, &S::Sm2DecryptData);
        if (rv == 0) printCostWithSize(client, "SM2 decrypt", count, size);
    } else if (sign) {
        auto request = client.identified<Sm2SignDataReq>();
        *request.mutable_origdata() = data;
        rv = timedLoop<Sm2SignDataReply>(client, request, count, &S::Sm2SignData);
        if (rv == 0) printCost(client, "SM2 sign", count);
    } else if (verify) {
        // Verification needs a signature over the same wrapped data, so one is made beforehand,
        // outside the measured time.
        auto prepare = client.identified<Sm2SignDataReq>();
        *prepare.mutable_origdata() = data;
        Sm2SignDataReply signature;
        rv = callOnce(client, prepare, signature, &S::Sm2SignData);
        if (rv != 0) return rv;
        auto request = client.identified<Sm2VerifyDataReq>();
        *request.mutable_origdata() = data;
        *request.mutable_signdata() = signature.signdata();
        rv = timedLoop<Ack>(client, request, count, &S::Sm2VerifyData);
        if (rv == 0) printCost(client, "SM2 verify", count);
    }
    return rv;
}

int sm3Benchmark(Client &client, bool withId, int count, int size) {
    auto request = client.identified<Sm3DigestReq>();
    int rv = randomWrapped(client, size, request.mutable_origdata(), "Failed to encrypt sign data");
    if (rv != 0) return rv;
    request.set_grouptype(0);
    request.set_groupnum(1);
    std::string name = "SM3 digest";
    if (withId) {
        // The variant with an id needs a 16-byte random id and a public key as well. Both are
        // fetched once, before the loop, and the flag set below tells the daemon that a key is
        // present.
        rv = randomWrapped(client, kSignerIdBytes, request.mutable_pubid(),
                           "Failed to encrypt pubid data");
        if (rv != 0) return rv;
        rv = generatedPublicKey(client, request.mutable_pubkey());
        if (rv != 0) return rv;
        std::cout << std::dec << "pubkey bitlen = " << request.pubkey().bitlen() << std::endl;
        request.set_withpubkey(true);
        name = "SM3 digest with pubID";
    }
    rv = timedLoop<DataReply>(client, request, count, &CryptoService::Stub::Sm3Digest);
    if (rv == 0) printCostWithSize(client, name, count, size);
    return rv;
}

int sm4Benchmark(Client &client, bool mac, bool encrypt, bool decrypt, int type, int count,
                 int size) {
    using S = CryptoService::Stub;
    // Only type 1 counts as CBC here. Any other value gets an ECB record and label, while the type
    // itself is sent on unchanged as the algorithm id.
    const bool cbc = static_cast<uint32_t>(type) == kSm4Cbc;
    Field key;
    int rv = randomWrapped(client, kSm4KeyBytes, &key, "Failed to encrypt sign data");
    if (rv != 0) return rv;
    std::vector<uint8_t> iv;
    WipeGuard ivGuard(iv);
    Field wrappedIv;
    // The MAC request carries its IV in a field of its own, whereas CBC places it in the parameter
    // record. ECB needs none, so iv stays empty.
    if (mac || cbc) {
        rv = drawRandom(client, kSm4IvBytes, iv);
        if (rv != 0) return rv;
        if (!wrap(client, iv, &wrappedIv, "Failed to encrypt iv data")) return -1;
    }
    Field param;
    // A MAC request has no parameter record, so it is built for encryption and decryption only.
    if (!mac) {
        std::vector<uint8_t> record = sm4ParamRecord(iv, cbc);
        WipeGuard recordGuard(record);
        if (!wrap(client, record, &param, "Failed to encrypt param data")) return -1;
    }
    Field data;
    rv = randomWrapped(client, size, &data, "Failed to encrypt sign data");
    if (rv != 0) return rv;
    const std::string mode = cbc ? "CBC" : "ECB";

    if (mac) {
        auto request = client.identified<Sm4MacReq>();
        *request.mutable_origdata() = data;
        *request.mutable_iv() = wrappedIv;
        *request.mutable_key() = key;
        request.set_grouptype(0);
        request.set_groupnum(1);
        rv = timedLoop<DataReply>(client, request, count, &S::Sm4Mac);
        if (rv == 0) printCostWithSize(client, "SM4 Mac", count, size);
        return rv;
    }
    // Serves both remaining modes: encryption sends it in the timed loop, decryption sends it once
    // to obtain a ciphertext.
    auto encryptRequest = client.identified<Sm4EncryptReq>();
    *encryptRequest.mutable_encryptparam() = param;
    *encryptRequest.mutable_origdata() = data;
    *encryptRequest.mutable_encryptkey() = key;
    encryptRequest.set_algid(static_cast<uint32_t>(type));
    encryptRequest.set_grouptype(0);
    encryptRequest.set_groupnum(1);
    if (encrypt) {
        rv = timedLoop<DataReply>(client, encryptRequest, count, &S::Sm4Encrypt);
        if (rv == 0) printCostWithSize(client, "SM4 encrypt: " + mode, count, size);
    } else if (decrypt) {
        DataReply encrypted;
        rv = callOnce(client, encryptRequest, encrypted, &S::Sm4Encrypt);
        if (rv != 0) return rv;
        // The parameter record, key and type must be those used for the encryption above, or the
        // ciphertext would not match them.
        auto request = client.identified<Sm4DecryptReq>();
        *request.mutable_decryptparam() = param;
        *request.mutable_encrypteddata() = encrypted.replydata();
        *request.mutable_encryptkey() = key;
        request.set_algid(static_cast<uint32_t>(type));
        request.set_grouptype(0);
        request.set_groupnum(1);
        rv = timedLoop<DataReply>(client, request, count, &S::Sm4Decrypt);
        if (rv == 0) printCostWithSize(client, "SM4 decrypt: " + mode, count, size);
    }
    return rv;
}

// One public key is generated before the clock starts and reused, so the loop times the export
// calls alone.
int sessionKeyBenchmark(Client &client, int count) {
    auto request = client.identified<ExportSessKeyReq>();
    request.set_algid(kSgdSm4Ecb);
    int rv = generatedPublicKey(client, request.mutable_pubkey());
    if (rv != 0) return rv;
    rv = timedLoop<ExportSessKeyReply>(client, request, count,
                                       &CryptoService::Stub::ExportSessionKey);
    if (rv == 0) printCost(client, "Gen session key", count);
    return rv;
}

}  // namespace ClientCommand
