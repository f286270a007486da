// Sending a captured entry: which paths a file list names, what the planner lets through, what
// goes as a blob and what inline, read back from the payload each device was sent.
#include <gtest/gtest.h>

#include <fstream>

#include "../blob_transfer/blob_fakes.hpp"
#include "../clipboard_sync/sync_fakes.hpp"
#include "td_application/facade/clipboard_outbound/facade.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"

namespace clipboard_outbound_outbound_dispatch_test {

namespace {

namespace sf = td_test::sync_fakes;
namespace bf = td_test::blob_fakes;
namespace pc = td_application::usecases::clipboard_sync::payload_codec;
using td_application::facade::clipboard_outbound::ClipboardOutboundFacade;
using td_application::facade::clipboard_outbound::extract_file_paths;
using td_core::Bytes;
using td_core::clipboard::ClipboardRepresentation;
using td_core::clipboard::ClipboardSnapshot;
using td_core::clipboard::OutboundDispatchOutcome;
using Origin = td_core::clipboard::ClipboardChangeOrigin;

// Each call draws a new random id, so the tests below tell representations apart by position, size
// or bytes, not by id. The bytes are copied out of the view, so a temporary string may be passed.
// Leaving out the MIME type gives a representation known by its format alone.
ClipboardRepresentation rep(std::string format, std::string_view data, std::optional<std::string> mime = std::nullopt) {
    return ClipboardRepresentation(td_core::RepresentationId(td_core::new_random_id()), std::move(format), Bytes(data.begin(), data.end()),
                                   std::move(mime));
}

// The same text goes in under two formats, as a list and as plain text, so a snapshot from here
// holds two representations.
ClipboardSnapshot uri_list(const std::string& text) {
    ClipboardSnapshot s;
    s.representations.push_back(rep("text/uri-list", text, "text/uri-list"));
    s.representations.push_back(rep("UTF8_STRING", text, "text/plain"));
    return s;
}

namespace de = td_application::usecases::clipboard_sync::dispatch_entry;

// Members are built in the order they are declared, and the facade at the end takes the ones
// before it in its initialiser, so it must stay last. The constructor body runs after that; its
// changes still reach the facade because the fakes are held by shared pointer.
struct Fixture {
    // The fake cipher does not compress: large inline payloads pass unless a test sets limits.
    explicit Fixture(de::DispatchLimits limits = {.max_payload_bytes = 1u << 30, .max_sealed_bytes = 1u << 30})
        : limits(limits) {
        addresses->devices = {"peer"};
        dispatch->script.emplace("peer", td_core::ports::DispatchOutcome::Accepted);
    }

    // Read by the initialiser of the facade below, so it has to be declared before it.
    de::DispatchLimits limits;
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    td_test::TempDir dir;
    std::shared_ptr<sf::Cipher> cipher = std::make_shared<sf::Cipher>();
    std::shared_ptr<sf::Addresses> addresses = std::make_shared<sf::Addresses>();
    std::shared_ptr<sf::Dispatch> dispatch = std::make_shared<sf::Dispatch>();
    std::shared_ptr<sf::Identity> identity = std::make_shared<sf::Identity>();
    std::shared_ptr<sf::Settings> settings = std::make_shared<sf::Settings>();
    std::shared_ptr<bf::Store> store = std::make_shared<bf::Store>();
    std::shared_ptr<bf::References> refs = std::make_shared<bf::References>();
    // Real facades and use cases run here over fake ports. The settings fake is given to both the
    // outbound facade and the dispatch use case, so its load count covers the two together.
    ClipboardOutboundFacade outbound{
        settings,
        std::make_shared<td_application::facade::clipboard_sync::ClipboardSyncFacade>(
            std::make_shared<td_application::usecases::clipboard_sync::dispatch_entry::DispatchEntryUseCase>(
                td_application::usecases::clipboard_sync::dispatch_entry::DispatchEntryPorts{
                    addresses, cipher, dispatch, std::make_shared<sf::Self>(), identity, settings,
                    std::make_shared<tdlib::async::ManualClock>(1'700'000'000'000)},
                limits),
            nullptr, rt.executor()),
        std::make_shared<td_application::facade::blob_transfer::BlobTransferFacade>(
            td_application::facade::blob_transfer::BlobTransferFacadeParts{.publish = bf::publish_usecase(store, refs)})};

    // The stream is a temporary, closed at the end of its statement, so the bytes are written out
    // before the path is returned.
    std::string file(const std::string& name, std::size_t size) {
        const auto path = dir.path() / name;
        std::ofstream(path) << std::string(size, 'f');
        return path.string();
    }

    // Blocks until the dispatch coroutine has finished, so a test can read the fakes as soon as
    // this returns. The entry id is fixed, and the blob reference and warning checks below rely on
    // it.
    std::expected<OutboundDispatchOutcome, tdlib::error::Error> run(ClipboardSnapshot s, Origin origin = Origin::LocalCapture) {
        return rt.block_on(outbound.dispatch_capture("entry-1", std::move(s), origin));
    }

    // The payload the one device was sent, opened.
    pc::DecodedEnvelope sent() {
        // The dispatch runs on a runtime with two worker threads, so the recorded payloads are
        // read under the fake's lock. Call this only after a run that sent something, since the
        // last payload is taken from the list.
        std::lock_guard lk(dispatch->mu);
        EXPECT_EQ(dispatch->payloads.size(), 1u);
        const auto& sealed = *dispatch->payloads.back();
        const std::string_view prefix = "sealed:";
        // A sealed payload is the prefix "sealed:" and then the plain envelope, so dropping the
        // first 7 bytes leaves what the decoder expects.
        auto decoded = pc::decode_v3_envelope(std::span(sealed).subspan(prefix.size()));
        EXPECT_TRUE(decoded) << decoded.error().message;
        return std::move(*decoded);
    }
};

// Each case gives a snapshot and the exact paths expected from it, order included.
TEST(OutboundDispatch, FileListPathsAreFileUrlsOnceEach) {
    struct Case {
        const char* name;
        ClipboardSnapshot snapshot;
        std::vector<std::filesystem::path> paths;
    };
    // Upper case and listed b before a: the expected {"/a", "/b"} shows both that case is ignored
    // and that the result is sorted.
    ClipboardSnapshot files_format;
    files_format.representations.push_back(rep("FILES", "file:///b\nfile:///a"));
    ClipboardSnapshot wide_only;
    wide_only.representations.push_back(rep("x-special/uri-list", "file:///a"));
    // The byte 0xFF never occurs in UTF-8. The whole representation then yields no path, not even
    // the part before that byte.
    ClipboardSnapshot not_utf8;
    not_utf8.representations.push_back(rep("files", "file:///a\xFF"));
    // In the first case two lines name one file: "%20" decodes to a space and the blanks around
    // the second URL are trimmed, so both give "/home/u/a b.txt" and it is returned once. The
    // comment, the empty line and the https URL give nothing.
    const std::vector<Case> cases = {
        {"comment, blank, web URL, repeat", uri_list("# copied\r\n\r\nhttps://example.org/x\r\nfile:///home/u/a%20b.txt\r\n  file:///home/u/a%20b.txt  \n"),
         {"/home/u/a b.txt"}},
        {"sorted, any case of the format", files_format, {"/a", "/b"}},
        {"a format id that merely contains uri-list", wide_only, {}},
        {"not UTF-8", not_utf8, {}},
        {"a remote host", uri_list("file://server/share/x"), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_file_paths(c.snapshot), c.paths) << c.name;
}

TEST(OutboundDispatch, EchoesAndSuppressedPlansSendNothing) {
    auto& cap = td_test::log_capture();
    {
        Fixture f;
        // The log capture is shared by the tests, so it is emptied right before the run; otherwise
        // earlier events would fail the check that nothing was logged.
        cap.take();
        auto r = f.run(uri_list("file:///nowhere"), Origin::RemotePush);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind, OutboundDispatchOutcome::Kind::Skipped);
        EXPECT_EQ(r->reason, "remote_push_echo");
        // An echo is turned away before the settings are even read, whatever the snapshot holds.
        EXPECT_EQ(f.settings->loads.load(), 0);
        EXPECT_TRUE(cap.take().empty());
    }
    {
        // One unreadable file and one readable: a warning, one blob, both counted.
        Fixture f;
        const auto readable = f.file("a.txt", 10);
        cap.take();
        // The missing file comes first in the list, so this also shows that it does not stop the
        // one after it from being published.
        auto r = f.run(uri_list("file://" + (f.dir.path() / "gone.txt").string() + "\nfile://" + readable));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->blob_ref_count, 1u);
        // Log messages are matched by their exact text, so rewording one in the code under test
        // means changing it here too.
        auto warn = cap.find("排除无法读取元数据的剪贴板文件");
        ASSERT_TRUE(warn.has_value());
        EXPECT_NE(warn->field("file").find("gone.txt"), std::string::npos);
        auto entering = cap.find("outbound: dispatch_capture entering publish phase");
        ASSERT_TRUE(entering.has_value());
        // Two paths come out of the list, but only the one whose metadata could be read is a
        // candidate, and the total is its 10 bytes.
        EXPECT_EQ(entering->field("extracted_paths_count"), "2");
        EXPECT_EQ(entering->field("file_candidate_count"), "1");
        EXPECT_EQ(entering->field("total_file_bytes"), "10");
        const auto sent = f.sent();
        ASSERT_EQ(sent.blob_refs.size(), 1u);
        // The reference carries the bare file name, without the sender's directory.
        EXPECT_EQ(sent.blob_refs[0].filename, "a.txt");
        EXPECT_EQ(sent.blob_refs[0].size_bytes, 10u);
        EXPECT_EQ(sent.blob_refs[0].entry_id.str(), "entry-1");
        // A blob made from a listed file replaces no representation, so it has no index. An image
        // blob does have one.
        EXPECT_FALSE(sent.blob_refs[0].representation_index);
    }
    {
        // Only an unreadable file: the list would point at nothing.
        Fixture f;
        auto r = f.run(uri_list("file://" + (f.dir.path() / "gone.txt").string()));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->reason, "planner_suppressed");
        EXPECT_TRUE(f.dispatch->payloads.empty());
    }
}

TEST(OutboundDispatch, RestoresFoldersAndFailuresKeepFilesOutOfTheMessage) {
    {
        // A restore sends the list inline, no blob.
        Fixture f;
        const auto path = f.file("a.txt", 3);
        auto r = f.run(uri_list("file://" + path), Origin::LocalRestore);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->blob_ref_count, 0u);
        EXPECT_EQ(f.store->calls, 0);
        EXPECT_EQ(f.sent().snapshot.representations.size(), 2u);
    }
    {
        // A folder alone: the list text goes, with no blob.
        Fixture f;
        // Unlike a missing file, a folder does not suppress the plan: the outcome is Completed,
        // and the store is not called.
        std::filesystem::create_directory(f.dir.path() / "folder");
        auto r = f.run(uri_list("file://" + (f.dir.path() / "folder").string()));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->kind, OutboundDispatchOutcome::Kind::Completed);
        EXPECT_EQ(r->blob_ref_count, 0u);
        EXPECT_EQ(f.store->calls, 0);
        EXPECT_TRUE(f.sent().blob_refs.empty());
    }
    {
        // The second of three files fails: nothing is sent, the first blob stays.
        Fixture f;
        const auto a = f.file("a", 1), b = f.file("b", 1), c = f.file("c", 1);
        // The file exists on disk and only the store refuses it, so it gets through planning and
        // the failure comes in the publish step.
        f.store->unreadable = {b};
        auto r = f.run(uri_list("file://" + a + "\nfile://" + b + "\nfile://" + c));
        ASSERT_FALSE(r);
        // The expected text is built from the inner error, because each layer puts its own words
        // in front of the cause.
        const td_core::BlobTransferError cause{td_core::BlobTransferError::Kind::Internal, "cannot read " + b};
        EXPECT_EQ(r.error().to_string(), "publish blob failed: blob transfer failed: " + cause.to_string());
        // Only a was published: b failed, and c was not published after it.
        EXPECT_EQ(f.store->publishes, 1);
        EXPECT_TRUE(f.dispatch->payloads.empty());
    }
}

// The limit is 1,048,576 bytes and is itself still inline: the JPEG of exactly that size stays,
// and the PNG one byte larger leaves. The HTML is three times the limit and stays, as it is no
// image.
TEST(OutboundDispatch, OnlyImagesAboveOneMebibyteBecomeBlobs) {
    auto& cap = td_test::log_capture();
    Fixture f;
    ClipboardSnapshot s;
    s.representations.push_back(rep("image/jpeg", std::string(1'048'576, 'j'), "image/jpeg"));
    // The upper-case MIME type shows that images are recognised whatever its case, while the
    // reference keeps the spelling it was given.
    s.representations.push_back(rep("image/png", std::string(1'048'577, 'p'), "IMAGE/PNG"));
    s.representations.push_back(rep("text/html", std::string(3 << 20, 'h'), "text/html"));
    cap.take();
    auto r = f.run(std::move(s));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->accepted, 1u);
    EXPECT_EQ(r->blob_ref_count, 1u);
    const auto sent = f.sent();
    ASSERT_EQ(sent.snapshot.representations.size(), 3u);
    EXPECT_EQ(sent.snapshot.representations[0].bytes().size(), 1'048'576u);
    // The representation stays in the list with its bytes emptied, so the positions of the others
    // do not shift and index 1 in the blob reference still points at it.
    EXPECT_TRUE(sent.snapshot.representations[1].bytes().empty());
    EXPECT_EQ(sent.snapshot.representations[2].bytes().size(), 3u << 20);
    ASSERT_EQ(sent.blob_refs.size(), 1u);
    EXPECT_EQ(sent.blob_refs[0].representation_index, 1u);
    EXPECT_EQ(sent.blob_refs[0].mime, "IMAGE/PNG");
    EXPECT_EQ(sent.blob_refs[0].size_bytes, 1'048'577u);
    EXPECT_FALSE(sent.blob_refs[0].filename);
    ASSERT_EQ(f.store->blobs.size(), 1u);
    EXPECT_EQ(f.store->blobs.begin()->second.size(), 1'048'577u);
    EXPECT_TRUE(cap.find("outbound: oversized inline rep published as blob").has_value());
}

// The X clipboard's own "image/png" target is read as a raw representation with no MIME type:
// it is an image by its format, and leaves the message as a blob like a typed one.
TEST(OutboundDispatch, ImagesWithoutAMimeTypeAreToldByTheirFormat) {
    Fixture f;
    ClipboardSnapshot s;
    s.representations.push_back(rep("image/png", std::string(2 << 20, 'p')));
    // With 1,500,000 bytes this is over the 1,048,576 limit, and only its format, in mixed case,
    // marks it as an image.
    s.representations.push_back(rep("Image", std::string(1'500'000, 'i')));
    s.representations.push_back(rep("application/octet-stream", std::string(1'500'000, 'o')));
    s.representations.push_back(rep("image", std::string(1'500'000, 't'), "text/plain"));  // its MIME type says otherwise
    auto r = f.run(std::move(s));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->accepted, 1u);
    const auto sent = f.sent();
    ASSERT_EQ(sent.snapshot.representations.size(), 4u);
    EXPECT_TRUE(sent.snapshot.representations[0].bytes().empty());
    EXPECT_TRUE(sent.snapshot.representations[1].bytes().empty());
    EXPECT_EQ(sent.snapshot.representations[2].bytes().size(), 1'500'000u);
    EXPECT_EQ(sent.snapshot.representations[3].bytes().size(), 1'500'000u);
    ASSERT_EQ(sent.blob_refs.size(), 2u);
    EXPECT_EQ(sent.blob_refs[0].representation_index, 0u);
    // The format "image/png" also serves as the MIME type of the reference. "Image" is no MIME
    // type, so the second reference has none.
    EXPECT_EQ(sent.blob_refs[0].mime, "image/png");
    EXPECT_EQ(sent.blob_refs[0].size_bytes, 2u << 20);
    EXPECT_EQ(sent.blob_refs[1].representation_index, 1u);
    EXPECT_FALSE(sent.blob_refs[1].mime);
}

// What cannot go in one message even so is not sent: one warning names the entry and its size,
// and the device counts as failed.
TEST(OutboundDispatch, AnEntryTooLargeForOneMessageIsNotSentAndCountedAsFailed) {
    auto& cap = td_test::log_capture();
    // The 3 MiB text below fits the 4 MiB payload limit but not the 2 MiB sealed one, since the
    // fake cipher does not compress. Being text, it cannot leave the message as a blob either.
    Fixture f({.max_payload_bytes = 4u << 20, .max_sealed_bytes = 2u << 20});
    ClipboardSnapshot s;
    s.representations.push_back(rep("text", std::string(3u << 20, 't'), "text/plain"));
    cap.take();
    auto r = f.run(std::move(s));
    // The run itself succeeds; the refusal shows only in the per-device counts.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->accepted, 0u);
    EXPECT_EQ(r->errored, 1u);
    EXPECT_TRUE(f.dispatch->payloads.empty());
    // All events are taken, not just one looked up, so that a second warning would be noticed.
    const auto events = cap.take();
    std::vector<td_test::CapturedEvent> warnings;
    std::copy_if(events.begin(), events.end(), std::back_inserter(warnings),
                 [](const auto& e) { return e.level == tdlib::log::Level::Warn; });
    ASSERT_EQ(warnings.size(), 1u);
    const auto* warning = &warnings[0];
    EXPECT_EQ(warning->message, "outbound: entry too large to send; not sent");
    EXPECT_EQ(warning->field("entry_id"), "entry-1");
    EXPECT_EQ(warning->field("limit_bytes"), std::to_string(2u << 20));
    // The reported size is more than the 3,145,728 bytes of text, because the envelope around it
    // counts too.
    EXPECT_GT(std::stoull(warning->field("size_bytes")), 3ull << 20);
}

TEST(OutboundDispatch, NoPairedDeviceStillCompletes) {
    auto& cap = td_test::log_capture();
    Fixture f;
    // The facade shares this fake, so clearing the list after construction still leaves the
    // dispatch without a target.
    f.addresses->devices.clear();
    cap.take();
    // The text names no file, so there is nothing to publish, and the plan still goes through.
    auto r = f.run(uri_list("not a url"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->kind, OutboundDispatchOutcome::Kind::Completed);
    // The counts are unsigned, so one sum of zero checks them together.
    EXPECT_EQ(r->accepted + r->duplicate + r->offline + r->errored + r->blob_ref_count, 0u);
    auto done = cap.find("outbound: dispatch_capture completed");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->target, "td_application::facade::clipboard_outbound");
    EXPECT_EQ(done->field("accepted"), "0");
}

}  // namespace

}  // namespace clipboard_outbound_outbound_dispatch_test
