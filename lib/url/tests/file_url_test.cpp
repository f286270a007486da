/*
 * Checks the conversion between paths and file URLs in both directions, along with general parsing
 * results. Most tests walk a table of inputs and stream the current entry into the failure
 * message. They compare exact serialised text, error kinds and messages, so a change to an
 * encoding set or to the wording of an error shows up here.
 */
#include <gtest/gtest.h>

#include "tdlib/url/url.hpp"

namespace tests_file_url_test {

using tdlib::url::file_url_to_path;
using tdlib::url::FileUrlError;
using tdlib::url::path_to_file_url;
using tdlib::url::Url;

TEST(FileUrl, PathsRoundTrip) {
    // Names that would change meaning if left unescaped: percent signs, dot escapes, delimiters, a
    // backslash, a drive-letter look-alike, line breaks, bytes that are not UTF-8, and empty
    // segments.
    const std::string paths[] = {
        "/tmp/plain.txt",
        "/home/u/a b.png",
        "/tmp/100%.txt",
        "/tmp/%2e%2E",
        "/tmp/#hash?query&x=1",
        "/tmp/back\\slash",
        "/C|",
        "/tmp/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
        "/tmp/line\nfeed\ttab\rcr",
        "/tmp/not-utf8-\xFF\xFE",
        "/tmp/dir/",
        "/",
        "//double/leading",
    };
    for (const auto& path : paths) {
        auto url = path_to_file_url(path);
        ASSERT_TRUE(url.has_value()) << path;
        // The URL is already in the parser's serialised form.
        auto parsed = Url::parse(*url);
        ASSERT_TRUE(parsed.has_value()) << *url;
        // Fails if path_to_file_url leaves unescaped something the parser would escape, strip or
        // rewrite.
        EXPECT_EQ(parsed->href(), *url);
        EXPECT_EQ(file_url_to_path(*parsed), path) << *url;
    }
    EXPECT_EQ(path_to_file_url("/home/u/a b.png"), "file:///home/u/a%20b.png");
}

TEST(FileUrl, HostsAndErrors) {
    // One input with either the expected path or the expected error kind. The default kind only
    // fills the field for entries that succeed.
    struct Case {
        std::string_view url;
        std::string path;  // empty: fails with `error`
        FileUrlError::Kind error = FileUrlError::Kind::InvalidUrl;
    };
    using K = FileUrlError::Kind;
    // Covers the spellings of the local host, dot segments, and the difference between an escaped
    // slash, which is refused, and an escaped backslash, which is an ordinary character in a name.
    const Case cases[] = {
        {"file:///tmp/a%20b.txt", "/tmp/a b.txt"},
        {"file://localhost/tmp/x", "/tmp/x"},
        {"FILE://LocalHost/tmp/x", "/tmp/x"},
        {"file:/tmp/x", "/tmp/x"},
        {"file:///tmp/a/../b/./c", "/tmp/b/c"},
        {"file:///tmp/a%2Fb", "", K::EncodedSeparator},
        {"file:///tmp/%2f/x", "", K::EncodedSeparator},
        {"file:///tmp/a%5Cb", "/tmp/a\\b"},
        {"file://", "/"},
        {"file://server/share/x", "", K::RemoteHost},
        {"file://127.0.0.1/x", "", K::RemoteHost},
        {"file:///tmp/a%00b", "", K::NulInPath},
        {"https://example.com/x", "", K::NotFileScheme},
        {"file://exa mple/x", "", K::InvalidUrl},
    };
    for (const auto& c : cases) {
        auto path = file_url_to_path(c.url);
        if (!c.path.empty()) {
            EXPECT_EQ(path, c.path) << c.url;
        } else {
            // Has to be an assertion, because error() may not be read when a value is present.
            ASSERT_FALSE(path.has_value()) << c.url;
            EXPECT_EQ(path.error().kind, c.error) << c.url;
        }
    }
    EXPECT_EQ(path_to_file_url("relative/x").error().to_string(), "path is not absolute");
    EXPECT_EQ(path_to_file_url("").error().kind, K::RelativePath);
    EXPECT_EQ(file_url_to_path("file://server/x").error().to_string(), "file URL names a host other than localhost");
}

TEST(Url, HostIsAbsentWhenEmpty) {
    // Link hosts never contain the empty text.
    for (auto text : {"file:///x", "foo://", "foo:///x", "mailto:a@b.c"}) {
        // The four inputs reach an empty host by the file route and by the authority route, and an
        // absent one by the opaque path.
        auto url = Url::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_FALSE(url->host().has_value()) << text;
    }
    // The address is parsed and written again, so the zeros merge into a single "::", and the port
    // is not part of host().
    EXPECT_EQ(Url::parse("http://[0:0::1]:8080/")->host(), "[::1]");
    EXPECT_EQ(Url::parse("HTTPS://WWW.Example.COM/")->host(), "www.example.com");
}

TEST(Url, ErrorTexts) {
    // Each input fails at a different stage. For instance, 99999 passes the port limit on its
    // fifth digit, and 256 is too large for the last part of a four-part address.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"not a url", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://h:99999/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://a b/", "invalid domain character"},
        {"http://xn--a.com/", "invalid international domain name"},
    };
    for (const auto& [input, text] : cases) {
        auto url = Url::parse(input);
        ASSERT_FALSE(url.has_value()) << input;
        EXPECT_EQ(url.error().to_string(), text) << input;
    }
}

TEST(Url, InvalidUtf8InputIsReadAsReplacementCharacters) {
    auto url = Url::parse("http://h/\xFF?\xC3");
    ASSERT_TRUE(url.has_value());
    // Each bad byte turns into U+FFFD, whose three UTF-8 bytes are then escaped in both path and
    // query.
    EXPECT_EQ(url->href(), "http://h/%EF%BF%BD?%EF%BF%BD");
    // In a host the replacement character is not escaped but refused, since the domain mapping
    // disallows it.
    EXPECT_FALSE(Url::parse("http://\xFF.com/").has_value());
}

}  // namespace tests_file_url_test
