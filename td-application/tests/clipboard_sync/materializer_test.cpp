// Putting an inbound entry's blobs back: names of cached files, where they go and what may not
// redirect them, the rewritten file lists, and representation bytes fetched inline.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "td_application/usecases/clipboard_sync/apply_inbound/materializer.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"

namespace clipboard_sync_materializer_test {

namespace {

namespace ai = td_application::usecases::clipboard_sync::apply_inbound;
namespace pc = td_application::usecases::clipboard_sync::payload_codec;
namespace bt = td_application::facade::blob_transfer;
namespace fs = std::filesystem;
using boost::asio::awaitable;
using td_core::Bytes;
using td_core::EntryId;
using td_core::clipboard::ClipboardRepresentation;
using td_core::clipboard::ClipboardSnapshot;

// The tests run as this local entry id while the references carry "sender-entry". Because the two
// differ, an assertion can tell which of them the code used for a directory, a tracking id or a
// report.
constexpr std::string_view kLocalId = "9b2f6c1e-3d4a-4f5b-8c7d-0e1f2a3b4c5d";

// Each call draws a fresh random id, so two representations with equal content still differ. Tests
// that check an id survived must compare with the snapshot they passed in, not with a rebuilt one.
ClipboardRepresentation rep(std::string format, std::string_view data, std::optional<std::string> mime = std::nullopt) {
    return ClipboardRepresentation(td_core::RepresentationId(td_core::new_random_id()), std::move(format),
                                   Bytes(data.begin(), data.end()), std::move(mime));
}

std::string text_of(const ClipboardRepresentation& r) { return {r.bytes().begin(), r.bytes().end()}; }

// A file that is missing or cannot be opened reads as an empty string, so comparing the result
// with non-empty content also proves that the file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The ticket's bytes are the blob's content; a ticket "fail" fails the fetch.
struct Fetch final : bt::BlobFetchPort {
    // Guards the recorded requests and paths, since the coroutines run on the runtime while the
    // test body reads the results from its own thread after block_on returns.
    std::mutex mu;
    std::vector<bt::BlobFetchRequest> requests;
    std::vector<fs::path> paths;
    awaitable<std::expected<bt::FetchedBlob, td_application::BlobTransferFacadeError>> fetch(bt::BlobFetchRequest r) const override {
        // The port's methods are const, so recording a call has to cast that away. This is defined
        // because the fixture creates the object as non-const.
        auto self = const_cast<Fetch*>(this);
        std::string content(r.ticket.bytes.begin(), r.ticket.bytes.end());
        {
            // The lock lives in its own block and is released before co_return, so it is not held
            // when the coroutine finishes.
            std::lock_guard lk(self->mu);
            self->requests.push_back(r);
        }
        // The request is recorded before this check, so failed fetches count in requests too.
        // Tests use that to see how far a call got.
        if (content == "fail") co_return std::unexpected(failure());
        co_return bt::FetchedBlob{r.entry_id, std::make_shared<const Bytes>(r.ticket.bytes), {}, {}};
    }
    awaitable<std::expected<bt::FetchedBlobFile, td_application::BlobTransferFacadeError>> fetch_to_path(
        bt::BlobFetchRequest r, fs::path destination) const override {
        // The destination's parent directory is not created here. The materializer must have made
        // it before asking for the fetch, or the rename below throws for want of a source file.
        auto self = const_cast<Fetch*>(this);
        std::string content(r.ticket.bytes.begin(), r.ticket.bytes.end());
        {
            std::lock_guard lk(self->mu);
            self->requests.push_back(r);
            self->paths.push_back(destination);
        }
        if (content == "fail") co_return std::unexpected(failure());
        // As the blob store exports: a temporary beside the target, renamed over it.
        const fs::path temp =
            destination.parent_path() / ("." + destination.filename().string().substr(0, 200) + ".tmp");
        // The stream is a temporary that is destroyed at the end of this statement, so the content
        // is flushed and the file closed before the rename.
        std::ofstream(temp, std::ios::binary) << content;
        // A rename replaces a link at the destination instead of writing through it. A planted
        // link would therefore vanish here if the materializer chose its name, which the link test
        // checks.
        fs::rename(temp, destination);
        co_return bt::FetchedBlobFile{r.entry_id, {}, {}, content.size()};
    }
    awaitable<std::expected<void, td_application::BlobTransferFacadeError>> release(EntryId) const override {
        co_return std::expected<void, td_application::BlobTransferFacadeError>{};
    }
    static td_application::BlobTransferFacadeError failure() {
        return {td_application::BlobTransferFacadeError::Kind::Fetch, "blob transfer failed: provider unreachable"};
    }
};

// A reference without a representation index, which the materializer stores as a file. The content
// is copied into the ticket and not moved, so content.size() still gives the true length
// afterwards: "one" yields a size of 3.
pc::BlobRef file_ref(std::optional<std::string> name, std::string content) {
    return pc::BlobRef{.ticket = Bytes(content.begin(), content.end()), .entry_id = EntryId("sender-entry"),
                       .filename = std::move(name), .size_bytes = content.size()};
}
// Setting the index is what ties the blob to a representation in the snapshot: its bytes go inline
// there and no file is written. The index counts from zero, so 2 is already out of range for a
// snapshot of two.
pc::BlobRef bound_ref(std::uint32_t index, std::string content) {
    auto r = file_ref(std::nullopt, std::move(content));
    r.representation_index = index;
    r.mime = "image/png";
    return r;
}

// Member order matters. base is built from tmp, and materializer from base and fetch, so each must
// be declared after what it uses. Destruction runs in reverse, so the runtime goes last.
struct Fixture {
    tdlib::async::Runtime rt{{.worker_threads = 1}};
    td_test::TempDir tmp;
    fs::path base = tmp.path() / "file-cache";
    std::shared_ptr<Fetch> fetch = std::make_shared<Fetch>();
    ai::InboundBlobMaterializer materializer{base, fetch};
    // The expected layout is base, then "peer-blobs", then the local entry id. Tests also call
    // this before a run to plant things in the directory.
    fs::path entry_dir() const { return base / "peer-blobs" / std::string(kLocalId); }

    // The snapshot is taken by value, so a test that passes its own by name keeps the original to
    // compare with the result.
    std::expected<ClipboardSnapshot, tdlib::error::Error> run(ClipboardSnapshot s, std::vector<pc::BlobRef> refs) {
        return rt.block_on(materializer.materialize("device-a", std::string(kLocalId), std::move(s), std::move(refs)));
    }
};

TEST(Materializer, SanitizedComponents) {
    // The steps run in a fixed order: replace separators and control characters, trim white space,
    // then trim dots. For ". ." there is no outer white space, so only the dots go and the inner
    // space remains, as no second white space trim follows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report.pdf"},
        {"a/b:c\\d", "a_b_c_d"},
        {std::string("x\x01y\x1f", 4), "x_y_"},
        {"x\x7f\xc2\x85\xc2\x9fy", "x___y"},  // DEL, NEL, APC
        {"\xc2\xa0 .hidden. ", "hidden"},     // white space first, then dots
        {"\ta\t", "_a_"},                      // a control character is replaced before trimming
        {". .", " "},                         // each trim once, as specified
        {"..", ""},
        {"", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ai::sanitize_path_component(in), out) << in;
}

TEST(Materializer, OverlongNamesAreShortenedKeepingExtensionAndCharacters) {
    const std::string e_acute = "\xc3\xa9";  // two bytes
    std::string accented;
    for (int i = 0; i < 150; ++i) accented += e_acute;  // 300 bytes
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
        {"short.txt", 255, "short.txt"},
        {std::string(255, 'a'), 255, std::string(255, 'a')},
        {std::string(296, 'a') + ".pdf", 255, std::string(251, 'a') + ".pdf"},
        // A cut never splits a character: 251 bytes of stem room hold 125 of them.
        {accented + ".pdf", 255, accented.substr(0, 250) + ".pdf"},
        {accented, 255, accented.substr(0, 254)},
        // An "extension" that would eat most of the room is not one.
        {"a." + std::string(298, 'x'), 255, "a." + std::string(253, 'x')},
        {"." + std::string(299, 'x'), 255, "." + std::string(254, 'x')},
    };
    for (const auto& [in, max, out] : cases) {
        // The limit counts bytes, not characters. For 296 letters plus ".pdf", the 4-byte
        // extension leaves 255 - 4 = 251 bytes for the stem.
        const auto got = ai::shorten_file_name(in, max);
        EXPECT_EQ(got, out) << in;
        EXPECT_LE(got.size(), max);
    }

    // A received file with a 300-byte name is kept under a shortened one, and so is its namesake.
    Fixture f;
    // The name is 300 bytes long. The second file's "1-" prefix must fit in the same 255 bytes, so
    // its stem gives up two more: 2 + 249 + 4 = 255. Adding the prefix after shortening would give
    // 257.
    const std::string long_name = std::string(296, 'n') + ".txt";
    auto out = f.run({}, {file_ref(long_name, "first"), file_ref(long_name, "second")});
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    const std::string shortened = std::string(251, 'n') + ".txt";
    EXPECT_EQ(read(f.entry_dir() / shortened), "first");
    EXPECT_EQ(read(f.entry_dir() / ("1-" + std::string(249, 'n') + ".txt")), "second");
}

TEST(Materializer, FileNamesAreLastComponentsMadeUniqueWithFallbacks) {
    Fixture f;
    ClipboardSnapshot s;
    // This list holds the sender's path, which means nothing on the receiving machine, so the run
    // has to replace its text with the local paths.
    s.representations.push_back(rep("text/uri-list", "file:///home/a/a.txt\n", "text/uri-list"));
    s.representations.push_back(rep("UTF8_STRING", "a.txt", "text/plain"));
    // Two numbering schemes meet here. A repeated name gets a counter prefix, while a name with
    // nothing usable becomes "blob-" plus the reference's zero-based position, so ".." in fifth
    // place becomes "blob-4".
    std::vector<pc::BlobRef> refs = {
        file_ref("a.txt", "one"),        file_ref("a.txt", "two"), file_ref("dir/a.txt", "three"),
        file_ref("../x/../y.png", "png"), file_ref("..", "dots"),  file_ref("", "empty"),
        file_ref(std::nullopt, "none"),   file_ref("   ", "blank"), file_ref(std::string("\xff.txt"), "not utf-8"),
    };
    auto out = f.run(s, refs);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();

    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "one"}, {"1-a.txt", "two"}, {"2-a.txt", "three"}, {"y.png", "png"},     {"blob-4", "dots"},
        {"blob-5", "empty"}, {"blob-6", "none"}, {"blob-7", "blank"}, {"blob-8", "not utf-8"},
    };
    // Built in the order of the references, one line per file with a closing newline. The
    // comparison below therefore checks order and line endings as well as names.
    std::string uri_list;
    for (const auto& [name, content] : files) {
        EXPECT_EQ(read(f.entry_dir() / name), content) << name;
        uri_list += "file://" + (f.entry_dir() / name).string() + "\n";
    }
    // The file list now names the local copies; other representations stay.
    ASSERT_EQ(out->representations.size(), 2u);
    EXPECT_EQ(text_of(out->representations[0]), uri_list);
    EXPECT_EQ(out->representations[0].id(), s.representations[0].id());
    EXPECT_EQ(text_of(out->representations[1]), "a.txt");

    // Local clients follow the transfer, and the local store tags the blob, under the local id; the
    // sender's id names its reports.
    const auto& r = f.fetch->requests.at(0);
    ASSERT_TRUE(r.tracking);
    EXPECT_EQ(r.tracking->transfer_id, kLocalId);
    EXPECT_EQ(r.tracking->peer_id, "device-a");
    EXPECT_EQ(r.tracking->total_bytes, 3u);
    EXPECT_EQ(r.report_entry_id, "sender-entry");
    EXPECT_EQ(r.report_device, td_core::DeviceId("device-a"));
    EXPECT_EQ(r.entry_id, EntryId(std::string(kLocalId)));

    struct stat st {};
    ASSERT_EQ(::stat(f.entry_dir().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Materializer, EveryDirectoryItMakesIsOwnerOnlyUnderAUsualUmask) {
    Fixture f;
    const fs::path base = f.tmp.path() / "data" / "file-cache";  // the data directory is missing too
    ai::InboundBlobMaterializer materializer{base, f.fetch};
    // The umask belongs to the whole process, so it is restored straight after the run and before
    // any ASSERT that could leave the test early. Under 022 a plain mkdir with mode 0777 would
    // give 0755, which the checks below would catch.
    const mode_t before = ::umask(022);
    auto out = f.rt.block_on(materializer.materialize("device-a", std::string(kLocalId), {}, {file_ref("a.txt", "one")}));
    ::umask(before);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    for (const fs::path& dir : {base.parent_path(), base, base / "peer-blobs", base / "peer-blobs" / std::string(kLocalId)}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
}

TEST(Materializer, PlantedLinksAreNeverFollowed) {
    Fixture f;
    const fs::path outside = f.tmp.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "victim") << "keep";

    // A link at the target name: the name counts as taken.
    fs::create_directories(f.entry_dir());
    // The prefix on the resulting "1-a.txt" comes from the name being taken, not from the
    // reference's position, which is 0 here.
    fs::create_symlink(outside / "victim", f.entry_dir() / "a.txt");
    ClipboardSnapshot s;
    auto out = f.run(s, {file_ref("a.txt", "payload")});
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(read(outside / "victim"), "keep");
    // Checked apart from the victim's content, because a rename onto this name would leave the
    // victim intact and still destroy the link.
    EXPECT_TRUE(fs::is_symlink(f.entry_dir() / "a.txt"));
    EXPECT_EQ(read(f.entry_dir() / "1-a.txt"), "payload");
    // No file list in the payload: one is added.
    ASSERT_EQ(out->representations.size(), 1u);
    EXPECT_EQ(out->representations[0].format_id(), "files");
    EXPECT_EQ(out->representations[0].mime_type(), "text/uri-list");
    EXPECT_EQ(text_of(out->representations[0]), "file://" + (f.entry_dir() / "1-a.txt").string() + "\n");

    // A link in place of a directory: the call fails and nothing lands outside.
    Fixture g;
    // Only the base is made for real, so the link at "peer-blobs" is the one thing that can stop
    // this run.
    fs::create_directories(g.base);
    fs::create_symlink(outside, g.base / "peer-blobs");
    auto refused = g.run(s, {file_ref("b.txt", "payload")});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("peer-blobs"), std::string::npos) << refused.error().to_string();
    // Had the link been followed, the entry's directory would have appeared here.
    EXPECT_FALSE(fs::exists(outside / std::string(kLocalId)));
    // The directories are checked before the first fetch, so a refused run costs no transfer.
    EXPECT_TRUE(g.fetch->requests.empty());
}

TEST(Materializer, RepresentationBoundBlobsAreInlinedAndChecked) {
    Fixture f;
    ClipboardSnapshot s;
    s.representations.push_back(rep("image/png", "", "image/png"));
    s.representations.push_back(rep("text/uri-list", "file:///x\n", "text/uri-list"));

    auto out = f.run(s, {bound_ref(0, "PNGDATA")});
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(text_of(out->representations[0]), "PNGDATA");
    EXPECT_EQ(out->representations[0].id(), s.representations[0].id());
    EXPECT_EQ(out->representations[0].mime_type(), "image/png");
    // Only file references rewrite file lists, and only they create directories.
    EXPECT_EQ(text_of(out->representations[1]), "file:///x\n");
    EXPECT_FALSE(fs::exists(f.base / "peer-blobs"));

    // The snapshot has two representations, so 2 is the first index past the end.
    auto beyond = f.run(s, {bound_ref(2, "PNGDATA")});
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().to_string(), "materialize: representation_index 2 out of bounds (snapshot has 2 reps)");
    EXPECT_EQ(f.fetch->requests.size(), 2u);  // the check comes after the fetch

    // Nothing to fetch: the snapshot comes back as it was.
    auto none = f.run(s, {});
    ASSERT_TRUE(none.has_value());
    // The hash stands in for comparing the representations one by one.
    EXPECT_EQ(none->snapshot_hash(), s.snapshot_hash());
}

TEST(Materializer, FetchesAreCappedAtTheSizeTheSenderNamed) {
    Fixture f;
    ClipboardSnapshot s;
    s.representations.push_back(rep("image", "", "image/png"));
    s.representations.push_back(rep("files", "", "text/uri-list"));
    auto out = f.run(s, {bound_ref(0, "PNGDATA"), file_ref("a.txt", "file body")});
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    ASSERT_EQ(f.fetch->requests.size(), 2u);
    // The caps equal the lengths of the contents, 7 for "PNGDATA" and 9 for "file body". Inline
    // and file fetches are both limited.
    EXPECT_EQ(f.fetch->requests[0].max_bytes, 7u);
    EXPECT_EQ(f.fetch->requests[1].max_bytes, 9u);

    // An image larger than an entry may hold is refused before anything is fetched.
    auto huge = bound_ref(0, "PNGDATA");
    // Only the stated size is raised; the ticket still holds 7 bytes. The refusal must therefore
    // come from the claimed size, and the unchanged request count below confirms that no fetch
    // took place.
    huge.size_bytes = td_core::clipboard::kMaxPayloadBytes + 1;
    auto refused = f.run(s, {huge});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "materialize: representation blob of 524288001 bytes exceeds the limit of "
                                           "524288000 bytes");
    EXPECT_EQ(f.fetch->requests.size(), 2u);
}

TEST(Materializer, TheFirstFailedFetchEndsTheCall) {
    Fixture f;
    ClipboardSnapshot s;
    s.representations.push_back(rep("files", "", "text/uri-list"));
    auto out = f.run(s, {file_ref("a.txt", "one"), file_ref("b.txt", "fail"), file_ref("c.txt", "three")});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string(), "fetch blob failed: blob transfer failed: provider unreachable");
    // The references are fetched one after another, in order: "a.txt" succeeds, "b.txt" fails, and
    // "c.txt" is not requested.
    EXPECT_EQ(f.fetch->requests.size(), 2u);
    EXPECT_EQ(read(f.entry_dir() / "a.txt"), "one");  // kept, as the cache keeps what it wrote
}

}  // namespace

}  // namespace clipboard_sync_materializer_test
