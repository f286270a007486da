/*
 * Checks the clipboard hashes and the keys built from them. ContentHash covers one payload,
 * SnapshotHash covers the sorted digests of a set of payloads, and the identity key puts a kind in
 * front of the content hash of one chosen representation. The tests pin exact texts and byte
 * layouts, in part against the b3sum tool. They also cover the cached hash of a representation,
 * the file list formats and the random ids.
 */
#include "td_core/clipboard/hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "td_core/clipboard/representation.hpp"
#include "tdlib/blake3/blake3.hpp"
#include "td_test/child_process.hpp"
#include "td_test/temp_dir.hpp"

namespace clipboard_hash_test {

using namespace td_core;
using namespace td_core::clipboard;

namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each call makes a fresh id, so equal hashes below cannot come from equal ids.
ClipboardRepresentation rep(std::string format, std::string_view data, std::optional<std::string> mime = std::nullopt) {
    return ClipboardRepresentation(RepresentationId(new_random_id()), std::move(format), bytes(data), std::move(mime));
}

// BLAKE3 of "abc", as b3sum prints it.
constexpr std::string_view kAbcHex = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

}  // namespace

TEST(ContentHash, TextFormRoundTrips) {
    auto h = ContentHash::of(std::string_view("abc"));
    EXPECT_EQ(h.to_string(), fmt::format("blake3v1:{}", kAbcHex));
    // The prefix has 9 characters and the digest 64, so the length is 73.
    EXPECT_EQ(h.to_string().size(), kHashTextLength);
    EXPECT_EQ(fmt::format("{}", h), h.to_string());
    EXPECT_EQ(ContentHash::parse(h.to_string()), h);
}

TEST(ContentHash, ParseTable) {
    const std::string digits(kAbcHex);
    std::string upper = digits;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        std::string error;  // empty: parses to the hash of "abc"
    };
    // The rows show which error wins. The algorithm name is compared exactly, while the digits may
    // be upper case. 63 digits cannot be paired and fail as hex, 62 digits decode to 31 bytes and
    // fail on length. The row with ":0" shows that the text is split at the first colon, and that
    // ':', which follows '9' in ASCII, is not taken for a digit.
    const Case cases[] = {
        {"blake3v1:" + digits, ""},
        {"blake3v1:" + upper, ""},
        {digits, "invalid content hash format: " + digits},
        {"", "invalid content hash format: "},
        {"BLAKE3V1:" + digits, "unsupported hash algorithm: BLAKE3V1"},
        {"sha256:" + digits, "unsupported hash algorithm: sha256"},
        {"blake3v1:" + digits.substr(0, 63), "invalid hex encoding for content hash"},
        {"blake3v1:" + digits.substr(0, 62), "invalid byte length for content hash"},
        {"blake3v1:" + digits + "00", "invalid byte length for content hash"},
        {"blake3v1:" + digits.substr(0, 63) + "g", "invalid hex encoding for content hash"},
        {"blake3v1:" + digits.substr(0, 62) + ":0", "invalid hex encoding for content hash"},
        {"blake3v1:", "invalid byte length for content hash"},
    };
    for (const auto& c : cases) {
        auto parsed = ContentHash::parse(c.text);
        if (c.error.empty()) {
            // ASSERT rather than EXPECT, because the next line dereferences the result.
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(*parsed, ContentHash::of(std::string_view("abc")));
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error().to_string(), c.error) << c.text;
        }
    }
}

TEST(SnapshotHash, DependsOnlyOnTheMultisetOfPayloads) {
    std::vector<ClipboardRepresentation> a{rep("text", "hello", "text/plain"), rep("html", "<b>hello</b>", "text/html")};
    // Order, format ids and MIME types differ from a, but the payloads are the same two.
    std::vector<ClipboardRepresentation> reordered{rep("HTML", "<b>hello</b>"), rep("other", "hello", "x/y")};
    // "hello" occurs twice here, so a repeated payload must change the hash.
    std::vector<ClipboardRepresentation> doubled{rep("text", "hello"), rep("html", "<b>hello</b>"), rep("rtf", "hello")};

    EXPECT_EQ(SnapshotHash::compute(a), SnapshotHash::compute(reordered));
    EXPECT_NE(SnapshotHash::compute(a), SnapshotHash::compute(doubled));

    ClipboardSnapshot empty;
    // With no payloads the hashed input is the prefix alone.
    EXPECT_EQ(empty.snapshot_hash().bytes(), tdlib::blake3::hash(std::string_view("snapshot-hash-v1|")));
    // An empty snapshot has no identity key, so the guard key falls back to the snapshot hash.
    EXPECT_EQ(empty.origin_guard_key(), empty.snapshot_hash().to_string());
    EXPECT_FALSE(representation_identity_key(empty.representations).has_value());
}

// Builds the hash input by hand and lets b3sum hash it. The payload digests still come from
// ContentHash::of, so the tool checks the outer hash only.
TEST(SnapshotHash, MatchesB3sumOverPrefixAndSortedDigests) {
    if (!td_test::have_tool("b3sum")) GTEST_SKIP() << "b3sum is not installed";
    std::vector<ClipboardRepresentation> reps{rep("text", "one"), rep("html", "two"), rep("image", std::string(70000, 'x'))};
    std::vector<ContentHash> digests;
    for (const auto& r : reps) digests.push_back(ContentHash::of(std::span<const std::uint8_t>(r.bytes())));
    // The digests are sorted as raw bytes, which makes the result independent of the order of the
    // representations.
    std::sort(digests.begin(), digests.end(), [](const ContentHash& x, const ContentHash& y) {
        return std::lexicographical_compare(x.bytes().begin(), x.bytes().end(), y.bytes().begin(), y.bytes().end());
    });
    std::string input = "snapshot-hash-v1|";
    // The raw 32 bytes go in, not the hex text: 17 + 3 * 32 = 113 bytes of input.
    for (const auto& d : digests) input.append(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size());

    td_test::TempDir dir;
    td_test::write_file(dir / "input", input);
    td_test::ChildOptions o;
    o.argv = {"/usr/bin/b3sum", "--no-names", (dir / "input").string()};
    auto r = td_test::run_child(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Takes the 64 hex digits and leaves the newline behind.
    EXPECT_EQ(SnapshotHash::compute(reps).to_string(), "blake3v1:" + r.out.substr(0, 64));
}

TEST(ClipboardRepresentation, ContentHashIsComputedOnceAndSharedAcrossThreads) {
    // 4 MiB of payload, so one hash takes long enough for the threads to overlap.
    auto r = rep("image", std::string(4 << 20, 'q'));
    std::vector<ContentHash> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own element of seen, so the vector needs no lock; r is the one object
    // they share.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = r.content_hash(); });
    for (auto& t : threads) t.join();
    for (const auto& h : seen) EXPECT_EQ(h, ContentHash::of(std::span<const std::uint8_t>(r.bytes())));

    // Copies and moved-to values keep answering for their own bytes.
    auto copy = r;
    auto moved = std::move(copy);
    EXPECT_EQ(moved.content_hash(), seen[0]);
    auto other = rep("text", "different");
    // moved already holds the hash of the old bytes from the check above, so the assignment must
    // replace the cached hash together with the bytes.
    moved = other;
    EXPECT_EQ(moved.content_hash(), ContentHash::of(std::string_view("different")));

    // Once computed, the hash is answered from the cache: changing the bytes behind the
    // representation's back (which nothing else may do) does not change it.
    const_cast<std::vector<std::uint8_t>&>(r.bytes())[0] ^= 1;
    // The first byte is now 'p' (0x71 ^ 1 = 0x70), so a hash computed afresh would differ.
    EXPECT_EQ(r.content_hash(), seen[0]);
}

TEST(FileListFormat, Table) {
    struct Case {
        std::optional<std::string_view> mime;
        std::string_view format;
        bool expected;
    };
    // Either the MIME type or the format id is enough, and case is ignored. The id may merely
    // contain "uri-list", but "file" without the s does not count.
    const Case cases[] = {
        {"text/uri-list", "whatever", true},
        {"FILE/URI-LIST", "x", true},
        {std::nullopt, "text/uri-list", true},
        {std::nullopt, "Files", true},
        {"text/plain", "PUBLIC.FILE-URL", true},
        {std::nullopt, "x-special/Uri-List-gnome", true},
        {"text/plain", "text", false},
        {std::nullopt, "file", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_file_list_format(c.mime, c.format), c.expected) << c.format;
    }
}

TEST(IdentityKey, PassesAndPrefixes) {
    const auto h = [](std::string_view s) { return ContentHash::of(s).to_string(); };
    struct Case {
        const char* name;
        std::vector<ClipboardRepresentation> reps;
        std::optional<std::string> key;
    };
    // Kind outranks position: a file list wins from last place, and plain text wins over html that
    // comes before it.
    std::vector<Case> cases;
    cases.push_back({"plain text wins over html before it",
                     {rep("html", "<p>a</p>", "text/html"), rep("text", "a", "text/plain;charset=utf-8")},
                     "text:" + h("a")});
    cases.push_back({"file list anywhere wins",
                     {rep("text", "a"), rep("image", "img", "image/png"), rep("text/uri-list", "file:///a")},
                     "files:" + h("file:///a")});
    cases.push_back({"mixed-case MIME with parameter is plain text",
                     {rep("weird", "t", "Text/Plain; charset=utf-8")},
                     "text:" + h("t")});
    cases.push_back({"apple plain text MIME", {rep("x", "t", "PUBLIC.UTF8-PLAIN-TEXT")}, "text:" + h("t")});
    // Plain text MIME types match in any case, but this row pins that the html type does not.
    cases.push_back({"upper-case TEXT/HTML is not rich text", {rep("other", "x", "TEXT/HTML")}, std::nullopt});
    cases.push_back({"rtf by format id", {rep("RTF", "r")}, "rich-text:" + h("r")});
    cases.push_back({"image by MIME", {rep("bitmap", "i", "image/bmp")}, "image:" + h("i")});
    cases.push_back({"image by format id", {rep("Image", "i")}, "image:" + h("i")});
    cases.push_back({"nothing telling", {rep("custom", "c", "application/x-thing")}, std::nullopt});
    for (const auto& c : cases) {
        EXPECT_EQ(representation_identity_key(c.reps), c.key) << c.name;
        ClipboardSnapshot s{c.reps};
        // The guard key is the identity key if there is one, else the snapshot hash; the rows with
        // nullopt exercise the fallback.
        EXPECT_EQ(s.origin_guard_key(), c.key.value_or(SnapshotHash::compute(c.reps).to_string())) << c.name;
    }
}

TEST(NewRandomId, IsAVersion4UuidAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = new_random_id();
        // 32 hex digits and 4 hyphens.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        // Index 19 starts the fourth group, whose top two bits are the variant 10, which leaves 8,
        // 9, a or b.
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
        for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
        for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        // insert reports false for an id already in the set.
        EXPECT_TRUE(seen.insert(id).second);
    }
}

}  // namespace clipboard_hash_test
