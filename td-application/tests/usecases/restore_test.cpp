#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "history_fakes.hpp"
#include "td_application/facade/clipboard_restore/facade.hpp"
#include "td_test/temp_dir.hpp"

namespace usecases_restore_test {

namespace {

using namespace td_application_test;
using td_application::clipboard_write::ClipboardWriteCoordinator;
using td_application::facade::clipboard_restore::ClipboardRestoreError;
using td_application::facade::clipboard_restore::ClipboardRestoreFacade;
using namespace td_application::usecases::clipboard_restore::restore_selection;
using Kind = PayloadState::Kind;
namespace fs = std::filesystem;

// The watcher's side of a write: its change is claimed while the write waits for it (what follows
// the write runs then), or a copy replaced it first, or the watcher gets to it only after the wait.
struct QuietOrigin final : ClipboardChangeOriginPort {
    enum class Seen { Claimed, Replaced, Late };
    Seen seen = Seen::Claimed;
    OwnWriteHeld held;
    boost::asio::awaitable<bool> wait_claimed(std::uint64_t, std::chrono::milliseconds) override {
        if (seen == Seen::Claimed && held) co_await held();
        co_return seen != Seen::Replaced;
    }
    boost::asio::awaitable<std::uint64_t> begin_own_write(ClipboardChangeOrigin, OwnWriteHeld h) override {
        held = std::move(h);
        co_return 1;
    }
    boost::asio::awaitable<void> end_own_write(std::uint64_t, std::optional<std::uint32_t>,
                                               std::optional<td_core::clipboard::ClipboardContent>) override {
        co_return;
    }
    boost::asio::awaitable<ClipboardChangeOrigin> resolve_owner(ClipboardOwner, td_core::clipboard::ClipboardContent) override {
        co_return ClipboardChangeOrigin::LocalCapture;
    }
};

struct RecordingClipboard final : SystemClipboardPort {
    std::vector<ClipboardSnapshot> written;
    bool fail = false;
    std::uint32_t window = 0;  // the writer's, 0: none to follow its change by
    std::expected<ClipboardSnapshot, SystemClipboardError> read_snapshot() override { return ClipboardSnapshot{}; }
    std::expected<ClipboardOwner, SystemClipboardError> write_snapshot(const ClipboardSnapshot& s) override {
        if (fail) return std::unexpected(SystemClipboardError{"selection owner not found"});
        written.push_back(s);
        return ClipboardOwner{.window = window, .since = 7, .daemon = window != 0};
    }
};

struct Blobs final : BlobReaderPort {
    std::map<std::string, Bytes> stored;
    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> get(const BlobId& id) override {
        auto it = stored.find(id.str());
        if (it == stored.end()) co_return std::unexpected(Error::msg("blob file missing"));
        co_return it->second;
    }
};

struct Restore {
    std::shared_ptr<FakeHistory> h = std::make_shared<FakeHistory>();
    std::shared_ptr<Blobs> blobs = std::make_shared<Blobs>();
    std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
    std::shared_ptr<tdlib::async::ManualClock> clock = std::make_shared<tdlib::async::ManualClock>(5000);
    std::shared_ptr<QuietOrigin> origin = std::make_shared<QuietOrigin>();

    ClipboardRestoreFacade facade(bool passive = false) {
        auto writer = std::make_shared<ClipboardWriteCoordinator>(clipboard, origin);
        auto usecase = std::make_shared<RestoreSelectionUseCase>(RestoreServices{h, h, h, blobs, writer, clock, passive});
        return ClipboardRestoreFacade(usecase, h, clock);
    }
    std::expected<void, ClipboardRestoreError> restore(const std::string& id, bool passive = false) {
        auto f = facade(passive);
        return run(f.restore_entry(id));
    }
    // The one representation written last: format, MIME ("-" for none) and bytes.
    std::string written() const {
        if (clipboard->written.empty()) return "<nothing>";
        const auto& s = clipboard->written.back();
        if (s.representations.size() != 1) return "<" + std::to_string(s.representations.size()) + " reps>";
        const auto& r = s.representations[0];
        return r.format_id() + " " + r.mime_type().value_or("-") + " " + std::string(r.bytes().begin(), r.bytes().end());
    }
    // Adds `extra` to entry "e1" as secondary representations.
    void secondaries(std::vector<SnapshotRepresentation> extra) {
        for (auto& r : extra) {
            h->selections["e1"].secondary_rep_ids.push_back(r.id());
            h->reps["ev1"].push_back(std::move(r));
        }
    }
};

std::string failed(const std::string& text) { return "clipboard restore failed: " + text; }

TEST(RestoreEntry, WritesTheChosenRepresentationAndMovesTheEntryFirst) {
    const std::string preview(500, 'p');
    struct Case {
        std::string name;
        std::function<void(Restore&)> arrange;
        std::string outcome;  // what was written, or the error display
    };
    const std::vector<Case> cases = {
        {"inline text", [](Restore& r) { r.h->add("1", rep("r1", "text/plain", "hello", Kind::Inline, {}, -1, "text")); },
         "text text/plain hello"},
        {"html with a plain secondary",
         [](Restore& r) {
             r.h->add("1", rep("r1", "text/html", "<b>hi</b>", Kind::Inline, {}, -1, "html"));
             r.secondaries({rep("r2", "text/plain;charset=utf-8", "hi", Kind::Inline, {}, -1, "UTF8_STRING")});
         },
         "UTF8_STRING text/plain;charset=utf-8 hi"},
        {"upper-case TEXT format without MIME",
         [](Restore& r) {
             r.h->add("1", rep("r1", "text/html", "<i>x</i>", Kind::Inline, {}, -1, "html"));
             r.secondaries({rep("r2", std::nullopt, "x", Kind::Inline, {}, -1, "TEXT")});
         },
         "TEXT - x"},
        {"missing preview row is skipped",
         [](Restore& r) {
             r.h->add("1", rep("r1", "image/png", "PNG", Kind::Inline, {}, -1, "image"));
             r.h->selections["e1"].preview_rep_id = RepresentationId("gone");
         },
         "image image/png PNG"},
        {"text in a blob",
         [](Restore& r) {
             r.h->add("1", rep("r1", "text/plain", std::nullopt, Kind::BlobReady, "b1", 20000, "text"));
             r.blobs->stored["b1"] = bytes("the whole text");
         },
         "text text/plain the whole text"},
        {"staged text with only its preview is refused",
         [&](Restore& r) { r.h->add("1", rep("r1", "text/plain", preview, Kind::Staged, {}, 1 << 20, "text")); },
         failed("Representation has no data: r1")},
        {"failed text with only its preview is refused",
         [&](Restore& r) {
             r.h->add("1", SnapshotRepresentation::create(RepresentationId("r1"), "text", "text/plain", 1 << 20,
                                                          bytes(preview), std::nullopt, PayloadState::failed("disk full"),
                                                          "disk full")
                               .value());
         },
         failed("Representation has no data: r1")},
        {"unreadable blob", [](Restore& r) { r.h->add("1", rep("r1", "image/png", std::nullopt, Kind::BlobReady, "b9")); },
         failed("blob file missing")},
        {"write refused",
         [](Restore& r) {
             r.h->add("1", rep("r1", "text/plain", "x", Kind::Inline, {}, -1, "text"));
             r.clipboard->fail = true;
         },
         failed("selection owner not found")},
    };
    for (const auto& c : cases) {
        Restore r;
        c.arrange(r);
        r.h->add("0", rep("r0", "text/plain", "newer"), std::nullopt, 4000);  // entry e0 is first before the restore
        auto result = r.restore("e1");
        EXPECT_EQ(result ? r.written() : result.error().to_string(), c.outcome) << c.name;
        if (result) {
            EXPECT_EQ(r.h->get_entry_sync("e1").active_time_ms, 5000) << c.name;
            EXPECT_EQ(r.clipboard->written.back().ts_ms, 5000) << c.name;
        } else {
            EXPECT_EQ(r.h->get_entry_sync("e1").active_time_ms, 0) << c.name;
        }
    }
}

TEST(RestoreEntry, RefusalsAndNotFoundByKind) {
    Restore r;
    r.h->add("1", rep("r1", "text/plain", "x"));
    const auto not_found = ClipboardRestoreError{ClipboardRestoreError::Kind::NotFound, {}};

    EXPECT_EQ(r.restore("e1", true).error().to_string(),
              failed("System clipboard writes disabled (TD_CLIPBOARD_MODE=passive)"));
    EXPECT_TRUE(r.clipboard->written.empty());

    EXPECT_EQ(r.restore("nope").error(), not_found);
    EXPECT_EQ(r.restore("nope").error().to_string(), "clipboard entry not found");

    r.h->selections["e1"].paste_rep_id = RepresentationId("gone");
    EXPECT_EQ(r.restore("e1").error(), not_found);
    r.h->selections.erase("e1");
    EXPECT_EQ(r.restore("e1").error(), not_found);

    // Only the kind decides: a storage failure whose text says "not found" is a failure.
    r.h->fail_get_entry = "no such table: clipboard_entry (file not found)";
    EXPECT_EQ(r.restore("e1").error().kind, ClipboardRestoreError::Kind::Failed);
    EXPECT_TRUE(r.clipboard->written.empty());
}

TEST(RestoreEntry, FailingTouchStillSucceeds) {
    Restore r;
    r.h->add("1", rep("r1", "text/plain", "x", Kind::Inline, {}, -1, "text"));
    r.h->fail_touch = true;
    ASSERT_TRUE(r.restore("e1"));
    EXPECT_EQ(r.written(), "text text/plain x");
    EXPECT_EQ(r.h->get_entry_sync("e1").active_time_ms, 0);
}

// The restored entry becomes the newest where the watcher sees its write's change, unless a copy
// the user made right after the restore replaced it already: that copy stays the newest. A
// watcher behind the restore makes it the newest when it gets there, not before.
TEST(RestoreEntry, TheRestoredEntryBecomesNewestWhenItsChangeIsSeen) {
    using Seen = QuietOrigin::Seen;
    for (const auto seen : {Seen::Claimed, Seen::Replaced, Seen::Late}) {
        Restore r;
        r.h->add("1", rep("r1", "text/plain", "x", Kind::Inline, {}, -1, "text"));
        r.clipboard->window = 5;
        r.origin->seen = seen;
        ASSERT_TRUE(r.restore("e1"));
        EXPECT_EQ(r.written(), "text text/plain x");
        EXPECT_EQ(r.h->get_entry_sync("e1").active_time_ms, seen == Seen::Claimed ? 5000 : 0) << static_cast<int>(seen);
        if (seen != Seen::Late) continue;
        r.clock->set_ms(6000);
        ASSERT_TRUE(r.origin->held);
        run(r.origin->held());
        EXPECT_EQ(r.h->get_entry_sync("e1").active_time_ms, 6000);
    }
}

// A restore writes one representation; the write is told the entry's whole content kind by kind,
// so that an entry sharing the clipboard's HTML but not its image is written, and a program taking
// the restore over with that image is no copy. A representation beside the one written that cannot
// be read leaves the restore to go on.
TEST(RestoreEntry, TheWriteIsToldTheWholeEntryKindByKind) {
    Restore r;
    r.h->add("1", rep("r1", "text/html", "<img src=u>", Kind::Inline, {}, -1, "html"));
    r.secondaries({rep("r2", "text/plain", "s", Kind::Inline, {}, -1, "text"),
                   rep("r3", "image/png", std::nullopt, Kind::BlobReady, "b3", 20000, "image"),
                   rep("r4", "image/bmp", std::nullopt, Kind::BlobReady, "gone", 20000, "image/bmp")});
    r.blobs->stored["b3"] = bytes("P2");
    ASSERT_TRUE(r.restore("e1"));
    EXPECT_EQ(r.written(), "text text/plain s");
    const auto piece = [](const char* kind, std::string_view data) {
        return td_core::clipboard::ContentPiece{kind, td_core::clipboard::ContentHash::of(bytes(data))};
    };
    EXPECT_EQ(r.clipboard->written.back().written_content,
              (td_core::clipboard::ContentByKind{piece("text/html", "<img src=u>"), piece("image", "P2")}));
}

TEST(RestoreEntry, FileListsAreRevalidatedAndWrittenAsFileUris) {
    td_test::TempDir tmp;
    const fs::path a = tmp.path() / "a b.txt";
    const fs::path c = tmp.path() / "c.txt";
    const fs::path gone = tmp.path() / "not found.txt";  // deleted since the copy
    std::ofstream(a) << "a";
    std::ofstream(c) << "c";
    const std::string tmp_url = "file://" + tmp.path().string();
    struct Case {
        std::string list;
        std::string outcome;
        std::string format = "files";
    };
    const std::vector<Case> cases = {
        {"# copied files\r\n\r\nfile://localhost" + tmp.path().string() + "/a%20b.txt\r\n  " + tmp_url + "/c.txt  \r\n",
         "files text/uri-list " + tmp_url + "/a%20b.txt\n" + tmp_url + "/c.txt"},
        {tmp_url + "/a%20b.txt\n" + tmp_url + "/not%20found.txt", failed("File deleted: " + gone.string())},
        // Only the lines the read took as local files are checked: a plain path, even of a file
        // that is not there, a file of another host, links, a URL that does not parse go back as
        // they are, beside the files checked.
        {tmp_url + "/a%20b.txt\n/srv/share/x.txt", "files text/uri-list " + tmp_url + "/a%20b.txt\n/srv/share/x.txt"},
        {"file://otherhost" + c.string() + "\n" + tmp_url + "/a%20b.txt\n" + gone.string() + "\nwww.example.org/x\nhttps://a.example/y\nfile://[bad",
         "files text/uri-list file://otherhost" + c.string() + "\n" + tmp_url + "/a%20b.txt\n" + gone.string() +
             "\nwww.example.org/x\nhttps://a.example/y\nfile://[bad"},
        // A list kept as copied (it named no local file) is not checked: it goes back as it was.
        {"/srv/share/x.txt\r\nfile://fileserver/y.txt\r\n", "text/uri-list text/uri-list /srv/share/x.txt\r\nfile://fileserver/y.txt\r\n",
         "text/uri-list"},
        {"# nothing\n\n", failed("No valid file paths found in entry e1")},
        // A list of links has no file to check: it goes back as it was stored.
        {"https://a.example/x\r\nmailto:b@example.net\r\n", "files text/uri-list https://a.example/x\r\nmailto:b@example.net\r\n"},
    };
    for (const auto& k : cases) {
        Restore r;
        r.h->add("1", rep("r1", "text/uri-list", k.list, Kind::Inline, {}, -1, k.format));
        auto result = r.restore("e1");
        const std::string got = result ? r.written() : result.error().to_string();
        EXPECT_TRUE(got.starts_with(k.outcome)) << k.list << "\n got " << got;
        if (!result) {
            EXPECT_EQ(result.error().kind, ClipboardRestoreError::Kind::Failed) << k.list;
        }
    }

    Restore staged;
    staged.h->add("1", rep("r1", "text/uri-list", std::nullopt, Kind::Staged, {}, 10, "files"));
    EXPECT_EQ(staged.restore("e1").error().to_string(), failed("File URI representation has no data for entry e1"));
}

}  // namespace

}  // namespace usecases_restore_test
