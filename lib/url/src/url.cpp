/*
 * Parses absolute URLs into normalised parts and converts between file URLs and paths. The parser
 * cleans the input, reads the scheme, cuts off fragment and query, and then takes one of several
 * routes for authority and path, depending on the scheme. The scheme and its special flag must be
 * set first, because separators, host rules and encoding depend on them. Serialising comes last
 * and builds the stored text from the finished parts. The file helpers work on single path
 * segments, so that an escaped slash is never mistaken for a separator.
 */
#include "tdlib/url/url.hpp"

#include <array>

#include "internal.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/url/form.hpp"

namespace tdlib::url {

using detail::EncodeSet;

std::string ParseError::to_string() const {
    switch (kind) {
        case Kind::RelativeUrlWithoutBase: return "relative URL without a base";
        case Kind::EmptyHost: return "empty host";
        case Kind::InvalidPort: return "invalid port number";
        case Kind::InvalidIpv4Address: return "invalid IPv4 address";
        case Kind::InvalidIpv6Address: return "invalid IPv6 address";
        case Kind::InvalidDomainCharacter: return "invalid domain character";
        case Kind::InvalidInternationalDomainName: return "invalid international domain name";
    }
    return "invalid URL";
}

namespace {

struct SpecialScheme {
    std::string_view name;
    int default_port;  // -1: none
};
// Names are lower case and compared exactly, so a scheme must be lower-cased before the lookup.
constexpr std::array<SpecialScheme, 6> kSpecial = {{
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
}};

// Returns a pointer into the static table, or null for a scheme that is not special.
const SpecialScheme* special_scheme(std::string_view scheme) {
    for (const auto& s : kSpecial) {
        if (s.name == scheme) return &s;
    }
    return nullptr;
}

std::unexpected<ParseError> fail(ParseError::Kind k) { return std::unexpected(ParseError{k}); }

// Accepts the older "C|" spelling too; parse_path rewrites it to "C:".
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && detail::is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && detail::is_ascii_alpha(s[0]) && s[1] == ':';
}

bool ieq(std::string_view a, std::string_view b) { return text::eq_ignore_ascii_case(a, b); }
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
// Escaped dots count as dots in any mix and case, so ".%2E" also steps up one segment.
bool is_double_dot(std::string_view s) {
    return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

}  // namespace

// Fills in the fields of a Url directly. The helpers expect scheme_ and special_ to be set
// already.
class Parser {
public:
    static std::expected<Url, ParseError> run(std::string_view raw);

private:
    static std::expected<void, ParseError> parse_authority(Url& url, std::string_view authority);
    static void parse_path(Url& url, std::string_view path);
};

std::expected<void, ParseError> Parser::parse_authority(Url& url, std::string_view authority) {
    // The last "@" ends the user info, so earlier ones belong to it: "a@b@h" has the username
    // "a%40b" and the host "h".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        auto userinfo = authority.substr(0, at);
        // The first ":" splits name from password, and later ones are escaped: "u:p:q" gives the
        // password "p%3Aq".
        auto colon = userinfo.find(':');
        detail::percent_encode_append(url.username_, userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos) {
            detail::percent_encode_append(url.password_, userinfo.substr(colon + 1), EncodeSet::Userinfo);
        }
        authority.remove_prefix(at + 1);
        if (authority.empty()) return fail(ParseError::Kind::EmptyHost);
    }
    // A ":" outside brackets starts the port.
    std::size_t colon = std::string_view::npos;
    // Colons inside brackets belong to an IPv6 address.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    auto host_text = authority.substr(0, colon);
    if (host_text.empty()) {
        if (url.special_ || colon != std::string_view::npos || at != std::string_view::npos) {
            return fail(ParseError::Kind::EmptyHost);
        }
        // Empty but present, so that serialize still writes the "//".
        url.host_ = std::string();
        return {};
    }
    auto host = url.special_ ? detail::parse_special_host(host_text) : detail::parse_opaque_host(host_text);
    if (!host) return std::unexpected(host.error());
    url.host_ = std::move(*host);
    if (colon != std::string_view::npos) {
        auto digits = authority.substr(colon + 1);
        std::uint32_t port = 0;
        for (char c : digits) {
            if (!detail::is_ascii_digit(c)) return fail(ParseError::Kind::InvalidPort);
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested at each digit, so port stays small enough never to overflow. Leading zeros
            // are harmless: "0080" is 80.
            if (port > 65535) return fail(ParseError::Kind::InvalidPort);
        }
        const auto* s = special_scheme(url.scheme_);
        if (!digits.empty() && !(s != nullptr && s->default_port == static_cast<int>(port))) {
            url.port_ = static_cast<std::uint16_t>(port);
        }
    }
    return {};
}

// `path` is what follows the leading separator (or the whole path when it had none).
void Parser::parse_path(Url& url, std::string_view path) {
    const bool file = url.scheme_ == "file";
    auto& segs = url.segments_;
    while (true) {
        // A backslash separates segments only in special URLs; elsewhere it is ordinary text.
        std::size_t end = url.special_ ? path.find_first_of("/\\") : path.find('/');
        const bool last = end == std::string_view::npos;
        std::string_view raw = path.substr(0, end);
        if (is_double_dot(raw)) {
            if (!(file && segs.size() == 1 && is_normalized_windows_drive_letter(segs[0])) && !segs.empty()) {
                segs.pop_back();
            }
            // A final dot segment leaves an empty one behind, so the path ends in a slash:
            // "/a/b/.." becomes "/a/".
            if (last) segs.emplace_back();
        } else if (is_single_dot(raw)) {
            if (last) segs.emplace_back();
        } else {
            std::string seg = detail::percent_encode(raw, EncodeSet::Path);
            // Only the first segment can be a drive letter. Path encoding leaves "|" as it is, so
            // the test works on the encoded text.
            if (file && segs.empty() && is_windows_drive_letter(seg)) {
                seg[1] = ':';
            }
            segs.push_back(std::move(seg));
        }
        if (last) break;
        path.remove_prefix(end + 1);
    }
}

std::expected<Url, ParseError> Parser::run(std::string_view raw) {
    // Text that is not UTF-8 is read the way a browser would see it: with U+FFFD in its place.
    std::string lossy;
    if (!text::is_valid_utf8(raw)) {
        lossy = text::decode_utf8_lossy(raw);
        // raw now points into lossy, which is why that string is declared outside this block.
        raw = lossy;
    }
    // Leading and trailing C0 controls and spaces go; tabs and line feeds go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    // A filtered copy that owns the text; in, rest and the pieces cut from them are views into it.
    std::string input;
    input.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }
    std::string_view in = input;

    Url url;
    // There is no base URL to resolve against, so text without a scheme is an error.
    if (in.empty() || !detail::is_ascii_alpha(in[0])) return fail(ParseError::Kind::RelativeUrlWithoutBase);
    std::size_t i = 1;
    while (i < in.size() &&
           (detail::is_ascii_alpha(in[i]) || detail::is_ascii_digit(in[i]) || in[i] == '+' || in[i] == '-' ||
            in[i] == '.')) {
        ++i;
    }
    if (i >= in.size() || in[i] != ':') return fail(ParseError::Kind::RelativeUrlWithoutBase);
    // Lower case is needed for the table lookup and for the comparison with "file" below.
    url.scheme_ = text::to_ascii_lower(in.substr(0, i));
    url.special_ = special_scheme(url.scheme_) != nullptr;
    std::string_view rest = in.substr(i + 1);

    // Split off the fragment and the query first; no earlier part can contain them.
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment_ = detail::percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
        // The fragment goes first because it may hold a "?": in "x#a?b" the fragment is "a?b" and
        // there is no query.
        rest = rest.substr(0, hash);
    }
    auto question = rest.find('?');
    if (question != std::string_view::npos) {
        // The query of a special URL also has its single quotes escaped.
        url.query_ = detail::percent_encode(rest.substr(question + 1),
                                           url.special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
        rest = rest.substr(0, question);
    }

    auto is_slash = [&](char c) { return c == '/' || (url.special_ && c == '\\'); };

    if (url.scheme_ == "file") {
        url.host_ = std::string();
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            auto end = rest.find_first_of("/\\");
            auto host_text = rest.substr(0, end);
            if (!is_windows_drive_letter(host_text)) {
                if (!host_text.empty()) {
                    auto host = detail::parse_special_host(host_text);
                    if (!host) return std::unexpected(host.error());
                    // "localhost" means the same as no host here, and host() then reports none.
                    // The comparison follows parsing, so "LocalHost" matches as well.
                    url.host_ = *host == "localhost" ? std::string() : std::move(*host);
                }
                rest.remove_prefix(host_text.size());
            }
        }
        // One separator (after the host, or of "file:/x") starts the path.
        if (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
        parse_path(url, rest);
    } else if (url.special_) {
        while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
        auto end = rest.find_first_of("/\\");
        auto authority = rest.substr(0, end);
        if (auto ok = parse_authority(url, authority); !ok) return std::unexpected(ok.error());
        rest.remove_prefix(authority.size());
        if (!rest.empty()) rest.remove_prefix(1);
        parse_path(url, rest);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto end = rest.find('/');
        auto authority = rest.substr(0, end);
        if (auto ok = parse_authority(url, authority); !ok) return std::unexpected(ok.error());
        rest.remove_prefix(authority.size());
        if (!rest.empty()) parse_path(url, rest.substr(1));
    } else if (rest.starts_with("/")) {
        parse_path(url, rest.substr(1));
    } else {
        url.opaque_path_ = detail::percent_encode(rest, EncodeSet::C0Control);
    }
    // Must follow the last change to a field, since href_ is a stored copy built from them.
    url.serialize();
    return url;
}

std::expected<Url, ParseError> Url::parse(std::string_view input) { return Parser::run(input); }

std::optional<std::string_view> Url::host() const noexcept {
    // An absent and an empty host look alike to callers, although serialize treats them
    // differently.
    if (!host_ || host_->empty()) return std::nullopt;
    return std::string_view(*host_);
}

std::string Url::pathname() const {
    // An opaque path has no leading slash and excludes segments.
    if (opaque_path_) return *opaque_path_;
    std::string out;
    for (const auto& s : segments_) {
        out.push_back('/');
        out += s;
    }
    return out;
}

void Url::serialize() {
    href_ = scheme_ + ":";
    if (host_) {
        href_ += "//";
        // A password without a username is still written, as ":p@".
        if (!username_.empty() || !password_.empty()) {
            href_ += username_;
            if (!password_.empty()) href_ += ":" + password_;
            href_.push_back('@');
        }
        href_ += *host_;
        if (port_) href_ += ":" + std::to_string(*port_);
    } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
        // Keeps "//" at the path's start from reading as an authority.
        href_ += "/.";
    }
    href_ += pathname();
    if (query_) href_ += "?" + *query_;
    if (fragment_) href_ += "#" + *fragment_;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    // No query and an empty query both give an empty list. Pairs are decoded leniently, so bad
    // UTF-8 does not cause a failure.
    if (!query_) return {};
    return decode_form(*query_);
}

// --- file URLs ----------------------------------------------------------------------------------

std::string FileUrlError::to_string() const {
    switch (kind) {
        case Kind::NotFileScheme: return "not a file URL";
        case Kind::RemoteHost: return "file URL names a host other than localhost";
        case Kind::NulInPath: return "file URL path contains a NUL byte";
        case Kind::EncodedSeparator: return "file URL path contains an encoded \"/\"";
        case Kind::RelativePath: return "path is not absolute";
        case Kind::InvalidUrl: return "invalid file URL";
    }
    return "invalid file URL";
}

std::expected<std::string, FileUrlError> file_url_to_path(const Url& url) {
    if (url.scheme() != "file") return std::unexpected(FileUrlError{FileUrlError::Kind::NotFileScheme});
    if (url.host()) return std::unexpected(FileUrlError{FileUrlError::Kind::RemoteHost});
    std::string path;
    for (const auto& seg : url.path_segments()) {
        path.push_back('/');
        // Decoding by segment keeps real separators apart from escaped ones. A "/" that appears
        // now came from "%2F" and would silently add a directory level. The decoded bytes need not
        // be UTF-8.
        const std::string name = percent_decode(seg);
        if (name.find('/') != std::string::npos) return std::unexpected(FileUrlError{FileUrlError::Kind::EncodedSeparator});
        path += name;
    }
    if (path.empty()) path = "/";
    // A NUL would cut the path short for system calls that take C strings. It is looked for after
    // all segments are decoded, so an encoded slash is reported first.
    if (path.find('\0') != std::string::npos) return std::unexpected(FileUrlError{FileUrlError::Kind::NulInPath});
    return path;
}

std::expected<std::string, FileUrlError> file_url_to_path(std::string_view text) {
    auto url = Url::parse(text);
    // The specific parse error is not passed on; every failure becomes InvalidUrl.
    if (!url) return std::unexpected(FileUrlError{FileUrlError::Kind::InvalidUrl});
    return file_url_to_path(*url);
}

std::expected<std::string, FileUrlError> path_to_file_url(std::string_view path) {
    if (path.empty() || path[0] != '/') return std::unexpected(FileUrlError{FileUrlError::Kind::RelativePath});
    std::string out = "file://";
    std::size_t start = 1;
    while (true) {
        auto slash = path.find('/', start);
        out.push_back('/');
        // Escapes "%" as well, so a file name that contains "%2e" comes back as written instead of
        // being decoded.
        detail::percent_encode_append(out, path.substr(start, slash == std::string_view::npos ? slash : slash - start),
                                      EncodeSet::FilePathSegment);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace tdlib::url
