#pragma once
// Absolute URLs as web browsers parse them (special schemes, backslashes in special URLs, removed
// tabs and line feeds, IPv4 number forms, IPv6 compression, IDNA host names, dot segments, opaque
// paths), plus file URL <-> local path conversion. Relative references are not resolved.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tdlib::url {

struct ParseError {
    enum class Kind {
        RelativeUrlWithoutBase,
        EmptyHost,
        InvalidPort,
        InvalidIpv4Address,
        InvalidIpv6Address,
        InvalidDomainCharacter,
        InvalidInternationalDomainName,
    };
    Kind kind;

    // "relative URL without a base", "empty host", "invalid port number", ...
    std::string to_string() const;
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

class Url {
public:
    static std::expected<Url, ParseError> parse(std::string_view input);

    // The serialised URL.
    const std::string& href() const noexcept { return href_; }
    // Lower-case scheme without the colon.
    const std::string& scheme() const noexcept { return scheme_; }
    // Whether the scheme is one of ftp, file, http, https, ws, wss.
    bool is_special() const noexcept { return special_; }

    const std::string& username() const noexcept { return username_; }
    const std::string& password() const noexcept { return password_; }

    // The serialised host (lower-cased domain, dotted IPv4, bracketed IPv6), or nothing when the
    // URL has no host or an empty one ("file:///x", "foo://"): a URL "with a host" has a
    // non-empty one.
    std::optional<std::string_view> host() const noexcept;
    // The serialised host as browsers' `hostname` shows it: empty when there is none.
    std::string_view hostname() const noexcept { return host_ ? std::string_view(*host_) : std::string_view(); }
    // Whether a host is present at all, even an empty one.
    bool has_authority() const noexcept { return host_.has_value(); }
    // The port when given and not the scheme's default.
    std::optional<std::uint16_t> port() const noexcept { return port_; }

    // Opaque paths ("mailto:a@b", "data:...") have no segments.
    bool has_opaque_path() const noexcept { return opaque_path_.has_value(); }
    // The path segments, left percent-encoded; empty for an opaque path.
    std::span<const std::string> path_segments() const noexcept { return segments_; }
    // The serialised path ("/a/b", or the opaque path).
    std::string pathname() const;

    // Query and fragment without their "?" / "#".
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }
    // The query decoded as application/x-www-form-urlencoded (lossy); empty without a query.
    std::vector<std::pair<std::string, std::string>> query_pairs() const;

private:
    void serialize();

    std::string href_;
    std::string scheme_;
    bool special_ = false;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> segments_;
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;

    friend class Parser;
};

// Percent-decodes bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input);
// The same, but nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode_exact(std::string_view input);

struct FileUrlError {
    enum class Kind { NotFileScheme, RemoteHost, NulInPath, EncodedSeparator, RelativePath, InvalidUrl };
    Kind kind;

    std::string to_string() const;
    friend bool operator==(const FileUrlError&, const FileUrlError&) = default;
};

// Whether a parsed URL's scheme is "file". Parsing lower-cases schemes, so "FILE:///x" is one.
inline bool is_file_scheme(std::string_view scheme) { return scheme == "file"; }

// The local path of a file URL: the host must be absent, empty or "localhost"; the segments are
// percent-decoded (the result is bytes, not necessarily UTF-8). A decoded NUL is refused, since
// the path would silently end there for the system, and so is an encoded "/" inside a segment,
// which would otherwise turn into a separator the URL never had.
std::expected<std::string, FileUrlError> file_url_to_path(const Url& url);
std::expected<std::string, FileUrlError> file_url_to_path(std::string_view url);

// "file://" and the absolute path with each segment percent-encoded, so that every file name
// (spaces, "%", "#", "?", "\", non-ASCII, control characters) comes back unchanged through
// `file_url_to_path`. A relative path is refused.
std::expected<std::string, FileUrlError> path_to_file_url(std::string_view absolute_path);

}  // namespace tdlib::url
