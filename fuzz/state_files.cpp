// Small state files of the profile as a damaged disk or a hand edit may leave them, read through
// their readers: "upgrade-cursor.json" with the version it holds parsed and ordered against a
// build's version, and the stand-in fingerprint a profile of the first builds kept in its vault.
// The input is written as each file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "td_bootstrap/legacy_fingerprint.hpp"
#include "td_infra/app_version_state.hpp"
#include "tdlib/text/semver.hpp"

namespace {

const std::filesystem::path& dir() {
    static const std::filesystem::path d = [] {
        // Rewritten on every input: memory-backed when the system has it.
        std::error_code ec;
        const auto base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                         : std::filesystem::temp_directory_path();
        std::string tmpl = (base / "td-fuzz-state-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir(), ec);
        });
        return std::filesystem::path(tmpl);
    }();
    return d;
}

void write(const std::filesystem::path& p, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tdlib::text::Version;
    static const Version build = *Version::parse("0.6.0");

    const auto cursor_path = dir() / "upgrade-cursor.json";
    write(cursor_path, data, size);
    auto cursor = td_infra::app_version_state::FileUpgradeCursorStore(cursor_path).load_now();
    if (cursor && *cursor) {
        if (auto v = Version::parse(**cursor)) {
            (void)(*v <=> build);
            auto again = Version::parse(v->to_string());
            if (!again || *again != *v) std::abort();
        }
    } else if (!cursor) {
        (void)cursor.error().to_string();
    }

    const auto fp_path = dir() / td_bootstrap::legacy_fingerprint::kFileName;
    write(fp_path, data, size);
    auto fp = td_bootstrap::legacy_fingerprint::read(fp_path);
    if (!fp.present) std::abort();
    if (fp.fingerprint && !td_core::IdentityFingerprint::parse(fp.fingerprint->ungrouped())) std::abort();
    return 0;
}
