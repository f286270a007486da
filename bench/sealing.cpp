// Throughput of the sealed formats: blob files (the bytes put writes and get reads, without the
// file system) and the transfer container (seal and open), on incompressible and on text-like
// payloads; and the time of one key-encryption-key derivation with the production parameters.
//
// BM_FreshMemory is the baseline: writing a buffer the process never touched before. Where the
// first touch of a page is slow (some virtual machines hand freed memory back to the host), every
// result that needs a fresh buffer of its size is capped by it; glibc maps each allocation of
// 32 MiB and more afresh. `--keep-freed-memory` makes malloc keep freed memory for reuse (no
// mmap, no trimming), which shows the formats' own cost, as on a machine where first touches are
// cheap.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <string_view>

#include "td_infra/clipboard/chunked_transfer.hpp"
#include "td_infra/security/encrypted_blob_store.hpp"
#include "td_infra/security/key_material.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

td_infra::security::session::EncryptionSession unlocked() {
    td_infra::security::session::EncryptionSession s;
    s.set_master_key(td_core::MasterKey(tdlib::crypto::random_array<32>()));
    return s;
}

Bytes payload(std::size_t n, bool random) {
    if (random) return tdlib::crypto::random_bytes(n);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>("clipboard history entry "[i % 24]);
    return b;
}

void BM_FreshMemory(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    benchmark::DoNotOptimize(Bytes(n).data());
    for (auto _ : state) {
        Bytes b(n);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BlobFilePut(benchmark::State& state) {
    td_infra::security::encrypted_blob_store::EncryptedBlobStore store(nullptr, unlocked());
    const Bytes data = payload(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    const td_core::BlobId id("bench");
    benchmark::DoNotOptimize(store.seal_file(id, data));  // warm-up: a first call pays for fresh memory
    for (auto _ : state) benchmark::DoNotOptimize(store.seal_file(id, data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BlobFileGet(benchmark::State& state) {
    td_infra::security::encrypted_blob_store::EncryptedBlobStore store(nullptr, unlocked());
    const Bytes data = payload(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    const td_core::BlobId id("bench");
    const Bytes file = *store.seal_file(id, data);
    benchmark::DoNotOptimize(store.open_file(id, file));
    for (auto _ : state) benchmark::DoNotOptimize(store.open_file(id, file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_TransferSeal(benchmark::State& state) {
    td_infra::clipboard::chunked_transfer::ChunkedTransferCipher cipher(unlocked());
    const Bytes data = payload(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    benchmark::DoNotOptimize(cipher.encrypt_now(data));
    for (auto _ : state) benchmark::DoNotOptimize(cipher.encrypt_now(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_TransferOpen(benchmark::State& state) {
    td_infra::clipboard::chunked_transfer::ChunkedTransferCipher cipher(unlocked());
    const Bytes data = payload(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    const Bytes box = *cipher.encrypt_now(data);
    benchmark::DoNotOptimize(cipher.decrypt_now(box));
    for (auto _ : state) benchmark::DoNotOptimize(cipher.decrypt_now(box));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Sizes 64 KiB, 1 MiB, 16 MiB, 128 MiB; second argument 1 = incompressible, 0 = text.
void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t random : {1, 0}) {
        for (std::int64_t size : {64 << 10, 1 << 20, 16 << 20, 128 << 20}) b->Args({size, random});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_FreshMemory)->Arg(16 << 20)->Arg(128 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlobFilePut)->Apply(sizes);
BENCHMARK(BM_BlobFileGet)->Apply(sizes);
BENCHMARK(BM_TransferSeal)->Apply(sizes);
BENCHMARK(BM_TransferOpen)->Apply(sizes);

void BM_KekDerivationProductionParams(benchmark::State& state) {
    const Bytes salt(16, 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(td_infra::security::key_material::derive_kek(
            "correct horse battery staple", salt, td_infra::security::key_material::kDefaultKdfParams));
    }
}
BENCHMARK(BM_KekDerivationProductionParams)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--keep-freed-memory") {
            mallopt(M_MMAP_MAX, 0);
            mallopt(M_TRIM_THRESHOLD, -1);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
