// Throughput of the record layer through a socket pair (seal on one side,
// header check and open on the other), beside the raw ciphers it is built on.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tlcp/Protocol.h"
#include "tlcp/Record.h"

namespace {

// The benchmarks seal, open or encrypt plaintext in pieces of this size, so the rates of the
// record layer and of the raw ciphers can be compared directly.
constexpr size_t kChunk = 16384;
// This has to stay a multiple of kChunk: the sending loop seals 1048576 / 16384 = 64 full records
// per iteration, and the byte count reported at the end assumes exactly that.
constexpr size_t kPerIteration = 1 << 20;

// Both ends derive their protection from this one function, so what one seals the other can open.
// The fixed IV is 4 bytes for the GCM suite and 16 for CBC; the MAC key is filled in for either
// suite.
tlcp::TrafficKeys benchKeys(uint16_t suite) {
    tlcp::TrafficKeys k;
    k.macKey.get().assign(32, 0x5a);
    k.key.get().assign(16, 0xa5);
    k.fixedIv.get().assign(suite == tlcp::kEccSm2Sm4GcmSm3 ? 4 : 16, 0x3c);
    return k;
}

// send may take only part of the buffer on a stream socket, so the loop goes on from the first
// unsent byte. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
// would end the process.
bool sendAll(int fd, const tlcp::Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads records until the closing alert, opening each one.
void receiver(int fd, uint16_t suite, bool &ok) {
    // The thread has its own protection object and shares only the keys' values with the sealing
    // side.
    auto prot = tlcp::RecordProtection::create(suite, benchKeys(suite));
    tlcp::Bytes in;
    tlcp::Bytes plain;
    // Offset of the first unopened byte in the buffer; the bytes before it belong to records
    // already opened.
    size_t pos = 0;
    // The number is not carried in the call's input from the wire, so it has to advance by one per
    // record in step with the sender's counter, the closing alert included.
    uint64_t seq = 0;
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
        uint8_t type = 0;
        size_t len = 0;
        auto status = tlcp::parseRecordHeader(in.data() + pos, in.size() - pos, true, type, len);
        if (status == tlcp::HeaderStatus::kComplete) {
            if (!prot->open(type, in.data() + pos + 5, len, seq++, plain)) return;
            // Steps over the 5 header bytes and the body: a body of 100 bytes moves the position
            // by 105.
            pos += 5 + len;
            // Success is reported only here. An end of stream, a bad header or a record that does
            // not open returns with the flag still false.
            if (type == tlcp::kAlert) {
                ok = true;
                return;
            }
            continue;
        }
        if (status != tlcp::HeaderStatus::kNeedMore) return;
        // Opened records are dropped only when more input is needed, so the remaining partial
        // record is moved once per recv and not once per record.
        in.erase(in.begin(), in.begin() + static_cast<long>(pos));
        pos = 0;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        in.insert(in.end(), buf.begin(), buf.begin() + n);
    }
}

void BM_TunnelRecordLayer(benchmark::State &state) {
    const auto suite = static_cast<uint16_t>(state.range(0));
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    bool ok = false;
    // The flag is written by the thread and read here only after join, so it needs no lock.
    std::thread reader(receiver, fds[1], suite, std::ref(ok));
    auto prot = tlcp::RecordProtection::create(suite, benchKeys(suite));
    const tlcp::Bytes payload(kChunk, 0x42);
    tlcp::Bytes out;
    // Runs on across iterations and into the alert, because the receiver counts records over the
    // whole connection.
    uint64_t seq = 0;
    for (auto _ : state) {
        out.clear();
        for (size_t done = 0; done < kPerIteration; done += kChunk)
            prot->seal(tlcp::kApplicationData, payload.data(), kChunk, seq++, out);
        if (!sendAll(fds[0], out)) break;
    }
    // Level warning, description close_notify. It is sealed like the data and is what makes the
    // receiver finish, so it must go out before the join.
    const uint8_t closeAlert[2] = {1, 0};
    out.clear();
    prot->seal(tlcp::kAlert, closeAlert, 2, seq++, out);
    sendAll(fds[0], out);
    reader.join();
    // Closed only after the join, while no thread uses the descriptors any more.
    close(fds[0]);
    close(fds[1]);
    if (!ok) state.SkipWithError("receiver failed");
    // Counts payload only; headers, MACs, tags and padding cost time but add nothing to the rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
    state.SetLabel(tlcp::suiteName(suite));
}
// Real time is used because half of the work runs in the receiver thread, which the main thread's
// CPU time would leave out.
BENCHMARK(BM_TunnelRecordLayer)
    ->Arg(tlcp::kEccSm2Sm4CbcSm3)
    ->Arg(tlcp::kEccSm2Sm4GcmSm3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One side's work alone, without the socket: seal then open a 16 KiB record.
void BM_SealOpenRecord(benchmark::State &state) {
    const auto suite = static_cast<uint16_t>(state.range(0));
    auto sealer = tlcp::RecordProtection::create(suite, benchKeys(suite));
    // A second object from the same keys plays the peer, so sealing and opening state stay apart.
    auto opener = tlcp::RecordProtection::create(suite, benchKeys(suite));
    const tlcp::Bytes payload(kChunk, 0x42);
    tlcp::Bytes out;
    tlcp::Bytes plain;
    uint64_t seq = 0;
    for (auto _ : state) {
        out.clear();
        sealer->seal(tlcp::kApplicationData, payload.data(), kChunk, seq, out);
        // Opens the record just sealed under the same number and only then advances it, so both
        // sides agree. The 5 header bytes are skipped, as open takes the body alone.
        if (!opener->open(tlcp::kApplicationData, out.data() + 5, out.size() - 5, seq++, plain))
            state.SkipWithError("open failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
    state.SetLabel(tlcp::suiteName(suite));
}
BENCHMARK(BM_SealOpenRecord)->Arg(tlcp::kEccSm2Sm4CbcSm3)->Arg(tlcp::kEccSm2Sm4GcmSm3);

void BM_RawOpenSslSm4Cbc(benchmark::State &state) {
    tlcp::Sm4Cbc cbc;
    const tlcp::Bytes key(16, 1);
    const tlcp::Bytes iv(16, 2);
    tlcp::Bytes in(kChunk, 3);
    tlcp::Bytes out(kChunk);
    for (auto _ : state) {
        // The key goes in with each call, so whatever the call does with it counts towards the
        // time.
        cbc.crypt(true, key.data(), iv.data(), in.data(), in.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_RawOpenSslSm4Cbc);

void BM_RawLibgcryptSm4Gcm(benchmark::State &state) {
    tlcp::Sm4Gcm gcm;
    const tlcp::Bytes key(16, 1);
    const tlcp::Bytes nonce(12, 2);
    const tlcp::Bytes aad(13, 4);
    // Done once before the loop, so setting the key is not part of the measured time.
    gcm.setKey(key.data());
    tlcp::Bytes in(kChunk, 3);
    tlcp::Bytes out(kChunk);
    uint8_t tag[16];
    for (auto _ : state) {
        gcm.seal(nonce.data(), aad.data(), aad.size(), in.data(), in.size(), out.data(), tag);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_RawLibgcryptSm4Gcm);

void BM_RawOpenSslHmacSm3(benchmark::State &state) {
    tlcp::HmacSm3 mac;
    const tlcp::Bytes key(32, 1);
    mac.setKey(key.data(), key.size());
    tlcp::Bytes in(kChunk, 3);
    uint8_t out[32];
    for (auto _ : state) {
        // The second input part is empty here; the whole chunk goes in as the first.
        mac.compute(in.data(), in.size(), nullptr, 0, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_RawOpenSslHmacSm3);

}  // namespace

BENCHMARK_MAIN();
