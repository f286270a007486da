#include "td_bootstrap/legacy_fingerprint.hpp"

#include <system_error>

#include "tdlib/fs/fs.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_bootstrap::legacy_fingerprint {
namespace {

// A fingerprint and a line end; anything far larger is not one.
constexpr std::uint64_t kMaxFileBytes = 4096;

}  // namespace

LegacyFingerprint read(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    LegacyFingerprint out{.present = true};
    auto text = tdlib::fs::read_file(path, kMaxFileBytes);
    if (!text) return out;
    if (auto fp = td_core::IdentityFingerprint::parse(tdlib::text::trim(*text))) out.fingerprint = *fp;
    return out;
}

}  // namespace td_bootstrap::legacy_fingerprint
