// Runs a fuzz target without libFuzzer: every file of the directories or files given, then a
// fixed-seed batch of pseudo-random and truncated inputs. Any crash or sanitizer report fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

// Usage: fuzz_<stem> CORPUS_DIR REGRESSIONS_DIR. Both must exist, and the corpus must hold a seed:
// a directory lost or renamed must fail the run, not pass it over nothing. Names starting with "."
// (the placeholder that keeps an empty directory in the repository) are not inputs.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR REGRESSIONS_DIR\n", argv[0]);
        return 2;
    }
    std::vector<std::vector<std::uint8_t>> seeds;
    std::size_t per_dir[2] = {0, 0};
    bool missing = false;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        std::error_code ec;
        if (!std::filesystem::is_directory(p, ec)) {
            std::fprintf(stderr, "missing input directory: %s\n", argv[i]);
            missing = true;
            continue;
        }
        for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec)) {
            if (!e.is_regular_file() || e.path().filename().string().starts_with('.')) continue;
            seeds.push_back(read_all(e.path()));
            ++per_dir[i - 1];
        }
        if (ec) {
            std::fprintf(stderr, "cannot read %s: %s\n", argv[i], ec.message().c_str());
            missing = true;
        }
    }
    if (!missing && per_dir[0] == 0) {
        std::fprintf(stderr, "no seed in the corpus directory %s\n", argv[1]);
        missing = true;
    }
    if (missing) return 1;
    std::size_t runs = 0;
    for (const auto& s : seeds) {
        LLVMFuzzerTestOneInput(s.data(), s.size());
        // Every prefix of a seed too: truncation is the commonest malformation.
        for (std::size_t n = 0; n < s.size(); n += 1 + s.size() / 64) LLVMFuzzerTestOneInput(s.data(), n);
        ++runs;
    }
    std::mt19937_64 rng(20261214);
    for (int i = 0; i < 2000; ++i) {
        std::vector<std::uint8_t> buf(rng() % 512);
        for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
        if (!seeds.empty() && (i % 2) == 0) {
            // Mutate a seed: flip a few bytes.
            buf = seeds[rng() % seeds.size()];
            for (int k = 0; k < 4 && !buf.empty(); ++k) buf[rng() % buf.size()] ^= static_cast<std::uint8_t>(rng());
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
        ++runs;
    }
    std::printf("ran %zu inputs (%zu seeds, %zu regression inputs)\n", runs, per_dir[0], per_dir[1]);
    return 0;
}
