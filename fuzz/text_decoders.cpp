// Text decoders of outside input: UTF-8, hex, Base32, Base64, UUIDs, versions and RFC 3339 times.
// Beyond not crashing, whatever decodes must encode back to the same text (the decoders accept
// canonical forms only), and lossy UTF-8 output must be valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tdlib/text/encoding.hpp"
#include "tdlib/text/semver.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/text/uuid.hpp"
#include "tdlib/time/time.hpp"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tdlib::text;
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::string lossy = decode_utf8_lossy(in);
    check(is_valid_utf8(lossy));
    check(is_valid_utf8(in) == (lossy == in));
    if (is_valid_utf8(in)) {
        check(trim(in).size() <= in.size());
        check(count_chars(take_chars(in, 7)) == std::min<std::size_t>(7, count_chars(in)));
    }

    if (auto b = hex_decode(in)) check(hex_encode(ByteView(*b)) == to_ascii_lower(in));
    if (auto b = base32_decode(in)) check(base32_encode(ByteView(*b)) == in);
    if (auto b = base64_decode(in)) check(base64_encode(ByteView(*b)) == in);
    if (auto b = base64_decode_unpadded(in)) check(base64_encode_unpadded(ByteView(*b)) == in);
    if (auto b = base64url_decode(in)) check(base64url_encode(ByteView(*b)) == in);

    if (auto u = Uuid::parse(in)) check(Uuid::parse(u->to_string()) == u);
    if (auto v = Version::parse(in)) check(v->to_string() == in);
    if (auto t = tdlib::time::UtcDateTime::parse_rfc3339(in)) {
        check(tdlib::time::UtcDateTime::parse_rfc3339(t->to_rfc3339()) == t);
    }
    return 0;
}
