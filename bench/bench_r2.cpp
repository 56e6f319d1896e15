// Micro-benchmarks of the bucket client's CPU work: request signing, sealing and opening the
// stored form, and reading a 1,000-object listing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/crypto/CryptoManager.h"
#include "core/r2/RequestSigner.h"
#include "core/r2/S3ListObjectsParser.h"

namespace {

using namespace velmora;

// The signer, the request and the timestamp are built before the loop, so only sign() and the
// handling of its result are timed, and each iteration signs the same input. The spaces and
// parentheses in the path make any escaping part of the measured work.
void BM_SignRequest(benchmark::State& state) {
    r2::RequestSigner signer("AKID", "secret");
    r2::SignableRequest request{"PUT", "acct.r2.cloudflarestorage.com", "/bucket/docs/my report (final).pdf", {},
                                {{"Content-Type", "application/pdf"}, {"Content-Length", "123456"}}};
    auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        auto signed_ = signer.sign(request, r2::RequestSigner::kEmptyPayloadHash, now);
        benchmark::DoNotOptimize(signed_);
    }
}
BENCHMARK(BM_SignRequest);

void BM_Seal(benchmark::State& state) {
    crypto::CryptoManager crypto("passphrase", "bucket");
    // The benchmark argument is the plaintext size in bytes; the buffer is filled once, outside
    // the timed loop.
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        auto sealed = crypto.encrypt(plain);
        benchmark::DoNotOptimize(sealed);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Two sizes run: 64 << 10 is 65,536 bytes (64 KiB), where fixed costs per call weigh more, and 16
// << 20 is 16,777,216 bytes (16 MiB), where the cost per byte dominates.
BENCHMARK(BM_Seal)->Arg(64 << 10)->Arg(16 << 20);

void BM_Open(benchmark::State& state) {
    crypto::CryptoManager crypto("passphrase", "bucket");
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x5a);
    // Sealed once before timing, so the loop measures decryption alone.
    auto sealed = crypto.encrypt(plain).value();
    for (auto _ : state) {
        auto opened = crypto.decrypt(sealed);
        benchmark::DoNotOptimize(opened);
    }
    // Counts plaintext bytes, not the sealed size, so the rate compares directly with BM_Seal at
    // the same argument.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open)->Arg(64 << 10)->Arg(16 << 20);

void BM_ParseListing(benchmark::State& state) {
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name>";
    for (int i = 0; i < 1000; ++i) {
        document += "<Contents><Key>docs/file-" + std::to_string(i) +
                    ".txt</Key><LastModified>2024-01-02T03:04:05.678Z</LastModified>"
                    "<ETag>&quot;d41d8cd98f00b204e9800998ecf8427e&quot;</ETag><Size>" +
                    std::to_string(i * 1000) + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    }
    document += "<IsTruncated>false</IsTruncated></ListBucketResult>";
    for (auto _ : state) {
        // A fresh parser for each iteration keeps one run's objects out of the next; its
        // construction and destruction are therefore timed too.
        r2::S3ListObjectsParser parser;
        parser.parse(document);
        benchmark::DoNotOptimize(parser.objects().data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.size()));
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ParseListing);

}  // namespace

BENCHMARK_MAIN();
