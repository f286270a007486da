#include "td_platform/clipboard/local_clipboard.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "td_test/clipboard_manager.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/image/image.hpp"
#include "td_test/images.hpp"
#include "x11_fixture.hpp"

namespace clipboard_local_clipboard_test {

namespace {

using namespace td_platform::clipboard;
using td_core::clipboard::ClipboardRepresentation;
using td_core::RepresentationId;
using x11_test::bytes;
using x11_test::Bytes;
using x11_test::OddOwner;
using x11_test::text;

struct Rep {
    std::string format;
    std::string mime;  // "-" when absent
    std::string data;
    bool operator==(const Rep&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Rep& r) {
    return o << "{" << r.format << ", " << r.mime << ", " << (r.data.size() > 80 ? std::to_string(r.data.size()) + " bytes" : r.data)
             << "}";
}

std::vector<Rep> summary(const ClipboardSnapshot& s) {
    std::vector<Rep> out;
    for (const auto& r : s.representations) out.push_back({r.format_id(), r.mime_type().value_or("-"), text(r.bytes())});
    return out;
}

ClipboardRepresentation rep(std::string format, std::string_view data, std::optional<std::string> mime) {
    static int n = 0;
    return ClipboardRepresentation(RepresentationId("rep-" + std::to_string(++n)), std::move(format), bytes(data),
                                   std::move(mime));
}

ClipboardSnapshot snap(std::vector<ClipboardRepresentation> reps) { return ClipboardSnapshot{std::move(reps), 1}; }

// The text of a change's first representation, "<nothing>" for a change that holds nothing.
std::string first_text(const ClipboardSnapshot& s) {
    return s.representations.empty() ? std::string("<nothing>") : text(s.representations.front().bytes());
}

using td_test::noise_png;

void put32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void chunk(Bytes& out, const char* type, const Bytes& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const auto at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + at, static_cast<uInt>(out.size() - at))));
}

// A black 1-bit grey PNG of width x height, deflated as it is made: a tall or wide one of 100
// million pixels is a few hundred KB and never takes its size in memory here.
Bytes black_png(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    const std::uint64_t row = 1 + (std::uint64_t{width} + 7) / 8;  // filter byte, then the samples
    std::uint64_t left = row * height;
    const Bytes zeros(1 << 20, 0);
    Bytes idat, buffer(1 << 16);
    for (;;) {
        const auto n = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
        left -= n;
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = n;
        int r = Z_OK;
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            r = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            idat.insert(idat.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
        } while (z.avail_out == 0);
        if (left == 0 && r == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    chunk(out, "IDAT", idat);
    chunk(out, "IEND", {});
    return out;
}

long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

class LocalClipboardX11 : public ::testing::Test {
protected:
    void SetUp() override {
        TD_SKIP_WITHOUT_XVFB();
        xvfb_ = std::make_unique<td_test::Xvfb>();
        clip_ = x11_test::open_clipboard(*xvfb_);
    }
    const std::string& display() const { return xvfb_->display(); }
    // Copies with xclip and waits until the new xclip owns the selection (the previous one may
    // still answer for a moment after the command returns).
    void copy(std::string_view data, const std::string& target = "") {
        td_test::xclip_copy(display(), std::string(data), target);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int code = -1;
            if (td_test::xclip_paste(display(), target.empty() ? "UTF8_STRING" : target, &code) == data && code == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "xclip did not take the selection";
    }
    std::string paste(const std::string& target) {
        int code = -1;
        std::string out = td_test::xclip_paste(display(), target, &code);
        EXPECT_EQ(code, 0) << target;
        return out;
    }
    std::vector<Rep> read() {
        auto s = clip_->read_snapshot();
        EXPECT_TRUE(s) << (s ? "" : s.error().message);
        if (s) {
            EXPECT_GT(s->ts_ms, 0);
        }
        return s ? summary(*s) : std::vector<Rep>{};
    }

    std::unique_ptr<td_test::Xvfb> xvfb_;
    std::shared_ptr<LocalClipboard> clip_;
};

TEST_F(LocalClipboardX11, ReadsWhatXclipOffers) {
    struct Case {
        std::string target, data;
        std::vector<Rep> want;
    } cases[] = {
        {"", "hello wörld", {{"text", "text/plain", "hello wörld"}, {"UTF8_STRING", "-", "hello wörld"}}},
        {"text/html", "<b>x</b>", {{"html", "text/html", "<b>x</b>"}, {"text/html", "-", "<b>x</b>"}}},
        {"text/rtf", "{\\rtf1 x}", {{"rtf", "text/rtf", "{\\rtf1 x}"}, {"text/rtf", "-", "{\\rtf1 x}"}}},
        {"UTF8_STRING", "bad \xff here", {{"text", "text/plain", "bad \xef\xbf\xbd here"}, {"UTF8_STRING", "-", "bad \xff here"}}},
        {"text/uri-list",
         "file:///tmp/a%20b.txt\r\nfile://localhost/tmp/c.txt\r\nhttp://host/x\r\nfile://other/y\r\n",
         // The local files as file URLs, the other lines kept as they are.
         {{"files", "text/uri-list", "file:///tmp/a%20b.txt\nfile:///tmp/c.txt\nhttp://host/x\nfile://other/y"},
          {"text/uri-list", "-", "file:///tmp/a%20b.txt\r\nfile://localhost/tmp/c.txt\r\nhttp://host/x\r\nfile://other/y\r\n"}}},
        // Links and no file: the list itself, once, as its own representation.
        {"text/uri-list", "https://a.example/x\r\nmailto:b@example.net\r\n",
         {{"text/uri-list", "text/uri-list", "https://a.example/x\r\nmailto:b@example.net\r\n"}}},
        // No local file named: links without a scheme, plain paths, another host's files.
        {"text/uri-list", "www.example.org/a\r\nwww.example.org/b\r\n",
         {{"text/uri-list", "text/uri-list", "www.example.org/a\r\nwww.example.org/b\r\n"}}},
        {"text/uri-list", "/srv/share/a.txt\n# two\n/srv/share/b.txt\n",
         {{"text/uri-list", "text/uri-list", "/srv/share/a.txt\n# two\n/srv/share/b.txt\n"}}},
        {"text/uri-list", "file://fileserver/share/a.txt\r\n",
         {{"text/uri-list", "text/uri-list", "file://fileserver/share/a.txt\r\n"}}},
        // A line that is not UTF-8 is left out, not the list: the file stays, so do the other lines.
        {"text/uri-list", "file:///tmp/b.txt\r\nhttps://example.org/caf\xe9\r\nhttp://host/x\r\n",
         {{"files", "text/uri-list", "file:///tmp/b.txt\nhttp://host/x"},
          {"text/uri-list", "-", "file:///tmp/b.txt\r\nhttps://example.org/caf\xe9\r\nhttp://host/x\r\n"}}},
        {"text/uri-list", "https://a.example/x\r\nhttps://example.org/caf\xe9\r\n# a note\r\n",
         {{"text/uri-list", "text/uri-list", "https://a.example/x\r\n# a note\r\n"}}},
        // A list that names nothing is still its own bytes.
        {"text/uri-list", "# only a note\n", {{"text/uri-list", "text/uri-list", "# only a note\n"}}},
        // One made of such lines alone is kept as its bytes: they are the copy.
        {"text/uri-list", "https://example.org/caf\xe9\r\n", {{"text/uri-list", "text/uri-list", "https://example.org/caf\xe9\r\n"}}},
        {"application/x-custom", "raw\x01", {{"application/x-custom", "-", "raw\x01"}}},
    };
    for (const auto& c : cases) {
        copy(c.data, c.target);
        EXPECT_EQ(read(), c.want) << c.target;
    }

    // A target kept both as text and raw is read once: both hold the same bytes, not two copies.
    copy("once");
    auto s = clip_->read_snapshot();
    ASSERT_TRUE(s && s->representations.size() == 2);
    EXPECT_EQ(s->representations[0].shared_bytes(), s->representations[1].shared_bytes());
}

TEST_F(LocalClipboardX11, ReadsALargePngThroughIncr) {
    const Bytes png = noise_png(1400, 1200);  // about 5 MB: above xclip's single-request size
    ASSERT_GT(png.size(), 4'500'000u);
    copy(text(png), "image/png");
    auto s = clip_->read_snapshot();
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_EQ(s->representations.size(), 2u);
    EXPECT_EQ(s->representations[0].format_id(), "image");
    EXPECT_EQ(s->representations[0].mime_type(), "image/png");
    // Our encoder is deterministic, so the re-encoded image equals our encoding of the pixels.
    EXPECT_EQ(s->representations[0].bytes(), *tdlib::image::encode_png(*tdlib::image::decode(png)));
    EXPECT_EQ(s->representations[1].format_id(), "image/png");
    EXPECT_EQ(s->representations[1].bytes(), png);
}

// A PNG with more than a million rows or columns cannot be stored (the stored copy is a PNG, and
// libpng writes no such side): it is refused from its header, before its pixels are decoded, with
// one warning, and the copy keeps its other representations.
TEST_F(LocalClipboardX11, AnImageWithASideOverAMillionPixelsIsRefusedBeforeDecoding) {
    for (const auto& [width, height] : {std::pair{1u, 100'000'000u}, std::pair{100'000'000u, 1u}}) {
        SCOPED_TRACE(fmt::format("{}x{}", width, height));
        const Bytes png = black_png(width, height);
        ASSERT_LT(png.size(), 400'000u);
        copy(text(png), "image/png");
        const long before = peak_rss_kib();
        std::optional<decltype(clip_->read_snapshot())> read;
        const std::string log = td_test::logged_while([&] { read.emplace(clip_->read_snapshot()); });
        const auto& s = *read;
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_LT(peak_rss_kib() - before, 16 * 1024) << "the pixels (100 MB at one byte each) were decoded";
        EXPECT_EQ(summary(*s), (std::vector<Rep>{{"image/png", "-", text(png)}}));
        std::size_t warnings = 0;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) warnings += line.find("WARN ") != std::string::npos;
        EXPECT_EQ(warnings, 1u) << log;
        EXPECT_NE(log.find(fmt::format("Image format reported as offered but the image cannot be read error=image "
                                       "dimensions {}x{} exceed the limit of 1000000 pixels per side",
                                       width, height)),
                  std::string::npos)
            << log;
    }
}

// Every target read and the snapshot as a whole stay within the cap, direct or through INCR, from
// an owner that announces the size of an INCR transfer (ours) or not (xclip); a larger copy is
// refused whole, and its owner still answers afterwards (the refused transfer was drained).
TEST_F(LocalClipboardX11, CopiesAboveTheCapAreRefusedWhole) {
    constexpr std::uint64_t kDefaultHold = LocalClipboardOptions{}.unannounced_hold_bytes;
    struct Case {
        std::size_t size;
        std::uint64_t cap;
        std::uint64_t hold;
        bool announcing_owner;
        bool kept;
    } cases[] = {
        {60'000, 100'000, kDefaultHold, false, true},  // the text and its raw target are one target: counted once
        {99'000, 100'000, kDefaultHold, false, true},
        {150'000, 100'000, kDefaultHold, false, false},    // one direct reply above the cap
        {5'000'000, 1'000'000, kDefaultHold, false, false}, // INCR without a size, past the cap
        {5'000'000, 1'000'000, 100'000, false, false},      // counted past the hold, then past the cap
        {5'000'000, 10'000'000, kDefaultHold, false, true}, // INCR within the cap
        {5'000'000, 10'000'000, 1'000'000, false, true},    // counted past the hold, read again
        {5'000'000, 1'000'000, kDefaultHold, true, false},  // INCR announcing more than the cap
        {5'000'000, 10'000'000, 1'000'000, true, true},     // an announced size fitting the cap is kept whole
    };
    auto ours = x11_test::open_clipboard(*xvfb_);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes under a cap of " << c.cap << ", hold " << c.hold
                                        << (c.announcing_owner ? ", announcing owner" : ", xclip"));
        auto clip = LocalClipboard::create(
            {display().c_str(), x11_test::kTestAnswerTimeout, std::chrono::milliseconds(50), c.cap, c.hold});
        ASSERT_TRUE(clip) << clip.error();
        const std::string data(c.size, 'x');
        if (c.announcing_owner) {
            ASSERT_TRUE(ours->write_snapshot(snap({rep("text", data, "text/plain")})));
        } else {
            copy(data);
        }
        auto s = (*clip)->read_snapshot();
        if (c.kept) {
            ASSERT_TRUE(s) << s.error().message;
            ASSERT_EQ(s->representations.size(), 2u);
            EXPECT_EQ(s->representations[0].bytes().size(), c.size);
            EXPECT_EQ(s->representations[1].bytes().size(), c.size);
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message, fmt::format("clipboard data larger than the limit of {} bytes", c.cap));
            EXPECT_EQ(paste("UTF8_STRING").size(), c.size);
        }
    }
    // Two targets that each fit but not together.
    auto clip = LocalClipboard::create({display().c_str(), x11_test::kTestAnswerTimeout, std::chrono::milliseconds(50), 100'000});
    ASSERT_TRUE(clip) << clip.error();
    OddOwner owner(display(), {{"UTF8_STRING", Bytes(60'000, 'x')}, {"text/html", Bytes(60'000, 'h')}},
                   [](auto&, int) { return OddOwner::Answer::Serve; });
    auto s = (*clip)->read_snapshot();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "clipboard data larger than the limit of 100000 bytes");
}

TEST_F(LocalClipboardX11, ImageFromFileRules) {
    td_test::TempDir dir;
    auto file = [&](const std::string& name, std::size_t size) {
        const auto p = dir / name;
        td_test::write_file(p, std::string(size, 'x'));
        return p.string();
    };
    const std::string small = file("a b.png", 1000);
    const std::string big = file("big.png", 300'000);
    const std::string empty = file("empty.png", 0);
    const std::string huge = file("huge.png", 30 * 1024 * 1024);
    const std::string jpeg = file("IMG.JPEG", 10);
    const std::string targz = file("archive.tar.gz", 10);
    const std::string hidden = file(".png", 10);
    const std::string small_url = "file://" + dir.path().string() + "/a%20b.png";
    auto url = [](const std::string& p) { return "file://" + p; };
    struct Case {
        std::vector<std::string> urls;
        std::optional<Rep> want;  // the image-from-file representation
    } cases[] = {
        {{small_url}, Rep{"image-from-file", "image/png", std::string(1000, 'x')}},
        {{url(big), small_url}, std::nullopt},  // the loop stops at the large file
        {{url(empty), small_url}, Rep{"image-from-file", "image/png", std::string(1000, 'x')}},
        {{url(huge), small_url}, Rep{"image-from-file", "image/png", std::string(1000, 'x')}},
        {{url(jpeg)}, Rep{"image-from-file", "image/jpeg", std::string(10, 'x')}},
        {{url(targz), url(hidden)}, std::nullopt},
        {{url(dir.path().string() + "/missing.png"), small_url}, Rep{"image-from-file", "image/png", std::string(1000, 'x')}},
    };
    for (const auto& c : cases) {
        std::string list;
        for (const auto& u : c.urls) list += u + "\n";
        copy(list, "text/uri-list");
        const auto reps = read();
        ASSERT_GE(reps.size(), 2u);
        EXPECT_EQ(reps[0].format, "files");
        if (c.want) {
            ASSERT_EQ(reps.size(), 3u) << list;
            EXPECT_EQ(reps[1], *c.want) << list;
        } else {
            EXPECT_EQ(reps.size(), 2u) << list;
        }
    }
    // The URL of the copied file is percent-encoded again.
    copy(small_url + "\n", "text/uri-list");
    EXPECT_EQ(read()[0].data, small_url);
}

TEST_F(LocalClipboardX11, OddOwners) {
    {
        // Only STRING: no text representation, only the raw target.
        OddOwner owner(display(), {{"STRING", bytes("latin")}}, [](auto&, int) { return OddOwner::Answer::Serve; });
        EXPECT_EQ(read(), (std::vector<Rep>{{"STRING", "-", "latin"}}));
    }
    {
        // A refused and an unanswered raw target are left out; no retry for them.
        OddOwner owner(display(), {{"UTF8_STRING", bytes("t")}, {"x-refused", bytes("r")}, {"x-silent", bytes("s")}},
                       [](const std::string& t, int) {
                           if (t == "x-refused") return OddOwner::Answer::Refuse;
                           if (t == "x-silent") return OddOwner::Answer::Ignore;
                           return OddOwner::Answer::Serve;
                       });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(read(), (std::vector<Rep>{{"text", "text/plain", "t"}, {"UTF8_STRING", "-", "t"}}));
        // Waited out the silent one.
        EXPECT_GE(std::chrono::steady_clock::now() - start, x11_test::kTestAnswerTimeout - std::chrono::milliseconds(50));
        EXPECT_EQ(owner.requests("x-refused"), 1);
        EXPECT_EQ(owner.requests("x-silent"), 1);
    }
}

// Holds an owner's answer until the test lets it go.
class Held {
public:
    void wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return open_; });
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // The policy of an owner that answers its text only once released.
    OddOwner::Policy answering_once_released() {
        return [this](const std::string& target, int) {
            if (target == "UTF8_STRING") wait();
            return OddOwner::Answer::Serve;
        };
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Another client's view of the properties of a window.
class PropertyWatch {
public:
    PropertyWatch(const std::string& display, xcb_window_t window) : c_(xcb_connect(display.c_str(), nullptr)), w_(window) {
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, w_, XCB_CW_EVENT_MASK, &mask);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // in effect from here
    }
    ~PropertyWatch() { xcb_disconnect(c_); }
    PropertyWatch(const PropertyWatch&) = delete;
    PropertyWatch& operator=(const PropertyWatch&) = delete;
    // Waits for a property of the window to be given a value and then deleted (read by the
    // window's client, or thrown away).
    bool next_value_gone(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        xcb_atom_t given = XCB_NONE;
        while (std::chrono::steady_clock::now() < deadline) {
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
                const bool property = (ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
                const xcb_atom_t atom = e->atom;
                const auto state = e->state;
                std::free(ev);
                if (!property) continue;
                if (given == XCB_NONE && state == XCB_PROPERTY_NEW_VALUE) given = atom;
                if (given != XCB_NONE && atom == given && state == XCB_PROPERTY_DELETE) return true;
            }
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&fd, 1, 20);
        }
        return false;
    }
    // Whether a property of the window holds these bytes.
    bool holds(std::string_view bytes) {
        auto* list = xcb_list_properties_reply(c_, xcb_list_properties(c_, w_), nullptr);
        if (list == nullptr) return false;
        bool found = false;
        const xcb_atom_t* atoms = xcb_list_properties_atoms(list);
        for (int i = 0; i < xcb_list_properties_atoms_length(list) && !found; ++i) {
            auto* p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w_, atoms[i], XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
                                             nullptr);
            if (p == nullptr) continue;
            const auto* v = static_cast<const char*>(xcb_get_property_value(p));
            found = std::string_view(v, static_cast<std::size_t>(xcb_get_property_value_length(p))) == bytes;
            std::free(p);
        }
        std::free(list);
        return found;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t w_;
};

// An owner given up on (replaced, and silent past the time a replaced owner is given) that answers
// later, while the read of the next owner waits for the same target: its answer is not taken for
// that read's, and is deleted unread.
TEST_F(LocalClipboardX11, ALateAnswerOfAnOwnerGivenUpOnIsNotTakenForALaterReadsAnswer) {
    using namespace std::chrono_literals;
    auto clip = LocalClipboard::create({.display = display().c_str(), .answer_timeout = 20s, .replaced_answer_timeout = 200ms});
    ASSERT_TRUE(clip) << clip.error();
    Held late, next;
    std::optional<OddOwner> given_up, next_owner;
    // Let go on every way out, before the owners end: an owner's thread held in its answer never would.
    struct Release {
        Held& a;
        Held& b;
        ~Release() {
            a.release();
            b.release();
        }
    } release{late, next};
    using Targets = std::vector<std::pair<std::string, Bytes>>;
    given_up.emplace(display(), Targets{{"UTF8_STRING", bytes("the late answer")}}, late.answering_once_released());
    auto first = std::async(std::launch::async, [&] { return (*clip)->read_change(given_up->window()); });
    ASSERT_TRUE(td_test::eventually([&] { return given_up->requests("UTF8_STRING") == 1; }, 10s));
    next_owner.emplace(display(), Targets{{"UTF8_STRING", bytes("the next copy")}}, next.answering_once_released());
    const auto gave_up = first.get();
    ASSERT_TRUE(gave_up) << gave_up.error().message;
    EXPECT_EQ(first_text(*gave_up), "<nothing>");

    auto second = std::async(std::launch::async, [&] { return (*clip)->read_change(next_owner->window()); });
    ASSERT_TRUE(td_test::eventually([&] { return next_owner->requests("UTF8_STRING") == 1; }, 10s));
    PropertyWatch ours(display(), *(*clip)->writer_window());
    late.release();
    // Its answer has come and gone (taken, or thrown away) before the next owner answers.
    ASSERT_TRUE(ours.next_value_gone(10s)) << "the late answer never came";
    next.release();
    const auto read = second.get();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(first_text(*read), "the next copy");
    EXPECT_TRUE(td_test::eventually([&] { return !ours.holds("the late answer"); }, 5s));
}

// A loaded desktop can take more than a second to answer each conversion, or to serve each chunk
// of a large copy, and can stop for seconds between two chunks: the copy is read whole at the
// daemon's own timings, as long as the owner answers and the transfer keeps moving.
TEST_F(LocalClipboardX11, SlowAnswersAndSlowIncrChunksAreWaitedFor) {
    using namespace std::chrono_literals;
    auto clip = td_platform::clipboard::LocalClipboard::create({display().c_str()});
    ASSERT_TRUE(clip) << clip.error();
    Bytes data(3 * 1000, 'x');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>('a' + i % 26);
    const struct {
        const char* name;
        OddOwner::Answer answer;
        std::chrono::milliseconds answer_pause, incr_pause, incr_stall;
    } rows[] = {
        {"slow answers", OddOwner::Answer::Slow, 1200ms, 0ms, 0ms},
        {"slow INCR chunks", OddOwner::Answer::SlowIncr, 0ms, 1200ms, 0ms},
        {"an INCR owner stopping for 6 s between two chunks", OddOwner::Answer::SlowIncr, 0ms, 0ms, 6000ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OddOwner owner(display(), {{"UTF8_STRING", data}}, [&row](const std::string& t, int) {
            return t == "TARGETS" && row.answer == OddOwner::Answer::SlowIncr ? OddOwner::Answer::Serve : row.answer;
        });
        owner.incr_chunk = 1000;
        owner.answer_pause = row.answer_pause;
        owner.incr_pause = row.incr_pause;
        owner.incr_stall = row.incr_stall;
        auto s = (*clip)->read_snapshot();
        ASSERT_TRUE(s) << s.error().message;
        const auto reps = summary(*s);
        ASSERT_FALSE(reps.empty());
        EXPECT_EQ(reps[0].format, "text");
        EXPECT_EQ(reps[0].data, text(data));
    }
}

// An application on a loaded desktop can stop for seconds between two chunks of a large paste
// from us: it still gets the whole copy.
TEST_F(LocalClipboardX11, APasteThatStopsForSecondsBetweenTwoChunksGetsTheWholeCopy) {
    using namespace std::chrono_literals;
    std::string big(4'500'000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(clip_->write_snapshot(snap({rep("text", big, "text/plain")})));
    bool incremental = false;
    const auto pasted = x11_test::paste_pausing(display(), "UTF8_STRING", 6s, 20s, &incremental);
    ASSERT_TRUE(pasted) << "the paste ended without the copy";
    EXPECT_TRUE(incremental);
    EXPECT_EQ(pasted->size(), big.size());
    EXPECT_TRUE(text(*pasted) == big);
}

TEST_F(LocalClipboardX11, RetriesDeclaredButUnreadableText) {
    // While refused, each reading asks for UTF8_STRING twice (as text, then raw).
    struct Case {
        int refusals;
        std::vector<std::string> logged, not_logged;
        bool has_text;
    } cases[] = {
        {4, {"attempt=1", "attempt=2", "Clipboard retry succeeded attempt=3"}, {}, true},
        {1000, {"attempt=1", "attempt=2"}, {"Clipboard retry succeeded"}, false},
    };
    for (const auto& c : cases) {
        OddOwner owner(display(), {{"UTF8_STRING", bytes("late")}}, [&](const std::string& t, int earlier) {
            return t != "TARGETS" && earlier < c.refusals ? OddOwner::Answer::Refuse : OddOwner::Answer::Serve;
        });
        std::optional<decltype(clip_->read_snapshot())> read;
        const std::string log = td_test::logged_while([&] { read.emplace(clip_->read_snapshot()); });
        const auto& s = *read;
        ASSERT_TRUE(s);
        const auto reps = summary(*s);
        EXPECT_EQ(!reps.empty() && reps[0].format == "text", c.has_text) << c.refusals;
        for (const auto& l : c.logged) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
        for (const auto& l : c.not_logged) EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
        EXPECT_NE(log.find("Clipboard formats declared but data unreadable (lazy data provider?), retrying after delay"),
                  std::string::npos);
    }
}

TEST_F(LocalClipboardX11, ReadWithoutOwnerFails) {
    auto s = clip_->read_snapshot();
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().message.empty());
}

TEST_F(LocalClipboardX11, WritesEachKindForOtherClients) {
    // Text kinds.
    struct Case {
        ClipboardRepresentation r;
        std::string target, want;
    } cases[] = {
        {rep("text", "plain ü", "text/plain"), "UTF8_STRING", "plain ü"},
        {rep("text", "no mime", std::nullopt), "UTF8_STRING", "no mime"},
        {rep("html", "<i>h</i>", "text/html"), "text/html", "<i>h</i>"},
        {rep("rtf", "{\\rtf1}", std::nullopt), "text/rtf", "{\\rtf1}"},
        {rep("STRING", "raw bytes", std::nullopt), "STRING", "raw bytes"},
        {rep("application/x-thing", std::string_view("\0\1\2", 3), std::nullopt), "application/x-thing", std::string("\0\1\2", 3)},
        {rep("text", "", "text/plain"), "UTF8_STRING", ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(clip_->write_snapshot(snap({c.r}))) << c.target;
        EXPECT_EQ(paste(c.target), c.want) << c.target;
        const std::string targets = paste("TARGETS");
        EXPECT_NE(targets.find(c.target), std::string::npos) << targets;
    }

    // A file list publishes eight targets; its local files go as percent-encoded URIs, and the
    // lines that name no local file (a plain path among them) as they were listed.
    const std::string list = "file:///home/u/a%20b.txt\n/home/u/c.txt\nhttps://a.example/x\n\n# note\n";
    ASSERT_TRUE(clip_->write_snapshot(snap({rep("files", list, "text/uri-list")})));
    const std::string paths = "/home/u/a b.txt\n/home/u/c.txt\nhttps://a.example/x\n# note";
    const std::string uris = "file:///home/u/a%20b.txt\n/home/u/c.txt\nhttps://a.example/x\n# note";
    const auto crlf = [](std::string t) {
        for (std::size_t at = 0; (at = t.find('\n', at)) != std::string::npos; at += 2) t.replace(at, 1, "\r\n");
        return t;
    };
    const std::map<std::string, std::string> want = {
        {"text/plain", crlf(paths)},
        {"text/plain;charset=utf-8", crlf(paths)},
        {"STRING", paths},
        {"TEXT", paths},
        {"UTF8_STRING", paths},
        {"text/uri-list", crlf(uris)},
        {"x-special/gnome-copied-files", "copy\n" + uris},
        {"x-special/nautilus-clipboard", "copy\n" + uris},
    };
    for (const auto& [target, data] : want) EXPECT_EQ(paste(target), data) << target;

    // A list of links, or one kept as copied because it named no local file (bytes that are not
    // UTF-8 among them), goes back as it was, under its own target only.
    for (const std::string verbatim : {"https://a.example/x\r\nhttps://b.example/y?z=1\r\n", "/srv/share/a.txt\nwww.example.org/b\n",
                                       "https://example.com/caf\xe9-1"}) {
        ASSERT_TRUE(clip_->write_snapshot(snap({rep("text/uri-list", verbatim, "text/uri-list")})));
        EXPECT_EQ(paste("text/uri-list"), verbatim);
        EXPECT_EQ(paste("TARGETS").find("UTF8_STRING"), std::string::npos) << paste("TARGETS");
    }
}

TEST_F(LocalClipboardX11, WritesImagesAsPngIncludingThroughIncr) {
    // A BMP goes out as PNG of the same pixels.
    tdlib::image::Image img;
    img.width = 2;
    img.height = 1;
    img.color_type = tdlib::image::ColorType::Rgb;
    img.pixels = {1, 2, 3, 4, 5, 6};
    const Bytes png_small = *tdlib::image::encode_png(img);
    ASSERT_TRUE(clip_->write_snapshot(snap({rep("public.png", text(png_small), std::nullopt)})));
    auto back = tdlib::image::decode(bytes(paste("image/png")));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels, img.pixels);

    const Bytes big = noise_png(1400, 1200);
    ASSERT_GT(big.size(), 4'500'000u);  // above a quarter of the largest request: served through INCR
    ASSERT_TRUE(clip_->write_snapshot(snap({rep("image", text(big), "image/png")})));
    EXPECT_EQ(bytes(paste("image/png")), big);  // our encoding of our own decoding is the same bytes
}

TEST_F(LocalClipboardX11, WriteFailuresKeepThePreviousOwner) {
    copy("before");
    struct Case {
        ClipboardSnapshot s;
        std::string error_start;
    } cases[] = {
        {snap({}), "platform::write expects at least ONE representation, got 0"},
        {snap({rep("text", "", "text/plain"), rep("html", "", "text/html")}),
         "representation policy failed: no usable representations in snapshot"},
        {snap({rep("text", "bad \xff", "text/plain")}), ""},
        {snap({rep("image", "not an image", "image/gif")}), "unsupported image format"},
    };
    for (const auto& c : cases) {
        auto r = clip_->write_snapshot(c.s);
        ASSERT_FALSE(r) << c.error_start;
        EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << r.error().message;
        EXPECT_FALSE(r.error().message.empty());
        EXPECT_EQ(paste("UTF8_STRING"), "before");
    }
}

TEST_F(LocalClipboardX11, MultiRepresentationWritePublishesThePastePick) {
    bool written = false;
    const std::string log = td_test::logged_while([&] {
        written = clip_->write_snapshot(snap({rep("text", "0123456789", "text/plain"), rep("html", std::string(400, 'h'), "text/html"),
                                              rep("image-from-file", std::string(100'000, 'p'), "image/png")}))
                      .has_value();
    });
    ASSERT_TRUE(written);
    EXPECT_NE(log.find("rep_count=3"), std::string::npos) << log;
    EXPECT_EQ(paste("text/html"), std::string(400, 'h'));
    const std::string targets = paste("TARGETS");
    EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
    EXPECT_EQ(targets.find("image/png"), std::string::npos) << targets;
}

TEST_F(LocalClipboardX11, ReadsItsOwnSelectionWithoutDeadlock) {
    ASSERT_TRUE(clip_->write_snapshot(snap({rep("text", "mine", "text/plain")})));
    EXPECT_EQ(read(), (std::vector<Rep>{{"text", "text/plain", "mine"}, {"UTF8_STRING", "-", "mine"}}));

    const Bytes big = noise_png(1400, 1200);
    ASSERT_TRUE(clip_->write_snapshot(snap({rep("image", text(big), "image/png")})));
    auto s = clip_->read_snapshot();
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_EQ(s->representations.size(), 2u);
    EXPECT_EQ(s->representations[0].bytes(), big);
    EXPECT_EQ(s->representations[1].bytes(), big);
}

TEST(LocalClipboard, ADisplayThatAcceptsButNeverAnswersFailsAtItsDeadline) {
    // An X server on a loopback port that takes connections into its backlog and says nothing.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    int display = -1;
    for (int n = 150; n < 250 && display < 0; ++n) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
        if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) display = n;
    }
    ASSERT_GE(display, 0) << "no free port for a display";
    ASSERT_EQ(::listen(listener, 8), 0);
    const std::string name = fmt::format("127.0.0.1:{}", display);
    auto opening = std::async(std::launch::async, [&] {
        return LocalClipboard::create({.display = name.c_str(), .connect_timeout = std::chrono::milliseconds(300)});
    });
    // Far past the deadline: the opening must have given up by itself.
    const bool ended = opening.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::close(listener);  // lets a connection that never gave up fail
    ASSERT_TRUE(ended) << "the opening waited for the display without a limit";
    auto opened = opening.get();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Failed to create clipboard context: the X display " + name + " did not answer within 300 ms");
}

// An X server on a local display of its own (the abstract unix socket X clients try first, so no
// file is made) that completes the connection set-up of every client (one screen) and then
// answers no request.
class SetUpThenSilentServer {
public:
    SetUpThenSilentServer() {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        for (int n = 150; n < 250 && display_.empty() && listener_ >= 0; ++n) {
            sockaddr_un at{};
            at.sun_family = AF_UNIX;
            const std::string name = fmt::format("/tmp/.X11-unix/X{}", n);
            std::memcpy(at.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
            const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), len) == 0) display_ = fmt::format(":{}", n);
        }
        if (display_.empty() || ::listen(listener_, 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no free local display to listen on";
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~SetUpThenSilentServer() {
        if (thread_.joinable()) {
            (void)::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    const std::string& display() const { return display_; }
    int set_ups_answered() const { return answered_; }

private:
    static bool read_all(int fd, void* to, std::size_t n) {
        auto* p = static_cast<char*>(to);
        while (n > 0) {
            const ssize_t got = ::read(fd, p, n);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    // A success reply in the client's (this machine's) byte order: no formats, one 640x480 screen.
    static std::vector<char> success_reply() {
        const std::string vendor = "silent";
        const std::size_t vendor_padded = (vendor.size() + 3) & ~std::size_t{3};
        xcb_setup_t setup{};
        xcb_screen_t screen{};
        setup.status = 1;
        setup.protocol_major_version = 11;
        setup.release_number = 1;
        setup.resource_id_base = 0x00200000;
        setup.resource_id_mask = 0x001fffff;
        setup.vendor_len = static_cast<std::uint16_t>(vendor.size());
        setup.maximum_request_length = 0xffff;
        setup.roots_len = 1;
        setup.bitmap_format_scanline_unit = 32;
        setup.bitmap_format_scanline_pad = 32;
        setup.min_keycode = 8;
        setup.max_keycode = 255;
        screen.root = 0x100;
        screen.root_visual = 0x21;
        screen.root_depth = 24;
        screen.width_in_pixels = 640;
        screen.height_in_pixels = 480;
        const std::size_t total = sizeof setup + vendor_padded + sizeof screen;
        setup.length = static_cast<std::uint16_t>((total - 8) / 4);
        std::vector<char> out(total, 0);
        std::memcpy(out.data(), &setup, sizeof setup);
        std::memcpy(out.data() + sizeof setup, vendor.data(), vendor.size());
        std::memcpy(out.data() + sizeof setup + vendor_padded, &screen, sizeof screen);
        return out;
    }
    void serve() {
        std::vector<int> clients;
        for (bool running = true; running;) {
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (int c : clients) fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) running = false;
            if (running && fds[1].revents != 0) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                // The set-up request: 12 bytes naming the lengths of the authorization that follows.
                unsigned char head[12];
                if (c >= 0 && read_all(c, head, sizeof head)) {
                    std::uint16_t name_len = 0, data_len = 0;
                    std::memcpy(&name_len, head + 6, 2);
                    std::memcpy(&data_len, head + 8, 2);
                    std::vector<char> auth(((name_len + 3u) & ~3u) + ((data_len + 3u) & ~3u));
                    const auto reply = success_reply();
                    if (read_all(c, auth.data(), auth.size()) &&
                        ::write(c, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()))
                        ++answered_;
                }
                if (c >= 0) clients.push_back(c);
            }
            // Whatever a client asks is read and left unanswered; a client that closes is let go.
            for (std::size_t i = 2; running && i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                char sink[4096];
                if (::read(fds[i].fd, sink, sizeof sink) <= 0) {
                    ::close(fds[i].fd);
                    std::erase(clients, fds[i].fd);
                }
            }
        }
        for (int c : clients) ::close(c);
    }

    std::string display_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

TEST(LocalClipboard, ADisplayThatCompletesTheSetUpAndThenAnswersNothingFailsAtItsDeadline) {
    std::optional<SetUpThenSilentServer> server(std::in_place);
    const std::string name = server->display();
    ASSERT_FALSE(name.empty());
    auto opening = std::async(std::launch::async, [&] {
        return LocalClipboard::create({.display = name.c_str(), .connect_timeout = std::chrono::milliseconds(300)});
    });
    // Far past the deadline: the opening must have given up by itself.
    const bool ended = opening.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The connection went past its set-up (late, on a loaded machine, is as good).
    for (int i = 0; i < 1000 && server->set_ups_answered() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(server->set_ups_answered(), 1);
    server.reset();  // lets an opening that never gave up fail
    ASSERT_TRUE(ended) << "the opening waited for a request's answer without a limit";
    auto opened = opening.get();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Failed to create clipboard context: the X display " + name + " did not answer within 300 ms");
}

// Only a change of content is written; a change that a write replaces before it was read keeps
// its content for its report, and the write's own report is what it wrote.
TEST_F(LocalClipboardX11, WritesOnlyAChangeOfContentAndKeepsAChangeItReplaces) {
    auto first = clip_->write_snapshot(snap({rep("text", "same", "text/plain")}));
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->unchanged);
    auto again = clip_->write_snapshot(snap({rep("text", "same", "text/plain")}));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->unchanged);
    // Another program holding it, as plain text under its own targets: no write either.
    copy("held by xclip");
    auto over = clip_->write_snapshot(snap({rep("text", "held by xclip", "text/plain;charset=utf-8")}));
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->unchanged);

    auto user = x11_test::open_clipboard(*xvfb_);  // another program, whose change is not read yet
    ASSERT_TRUE(user->write_snapshot(snap({rep("text", "the user's copy", "text/plain")})));
    auto restore = clip_->write_snapshot(snap({rep("text", "restored", "text/plain")}));
    ASSERT_TRUE(restore);
    EXPECT_FALSE(restore->unchanged);
    EXPECT_EQ(paste("UTF8_STRING"), "restored");
    auto change = clip_->read_change(*user->writer_window());
    ASSERT_TRUE(change) << change.error().message;
    EXPECT_EQ(first_text(*change), "the user's copy");
    // Told again, it holds nothing: what the clipboard holds now is not that program's.
    change = clip_->read_change(*user->writer_window());
    ASSERT_TRUE(change);
    EXPECT_EQ(first_text(*change), "<nothing>");
    // The two writes' own changes, told in their order: each holds what its write offered.
    for (const char* wrote : {"same", "restored"}) {
        auto own = clip_->read_change(*clip_->writer_window());
        ASSERT_TRUE(own);
        EXPECT_EQ(first_text(*own), wrote);
    }
}

// A browser's copy of an image: its <img> HTML and its pixels. The clipboard holds an entry's content
// only when it holds every kind of it: other pixels under the same HTML are other content, and are
// written. So for a restore, which offers one representation and names the entry's whole content.
TEST_F(LocalClipboardX11, AWriteIsSkippedOnlyWhenEveryKindOfTheEntryIsHeld) {
    const std::string html = "<img src=\"https://example.test/a.png\">";
    // As the clipboard reads it back: decoded and encoded again.
    const Bytes shown = *tdlib::image::encode_png(*tdlib::image::decode(noise_png(4, 3, 1)));
    const Bytes other = *tdlib::image::encode_png(*tdlib::image::decode(noise_png(4, 3, 2)));
    // The entry as a write offers it: whole, or as a restore writes it, its HTML alone.
    const auto entry = [&](const Bytes& image, bool restore) {
        auto whole = snap({rep("html", html, "text/html"), rep("image", text(image), "image/png")});
        if (!restore) return whole;
        auto one = snap({whole.representations[0]});
        one.written_content = td_core::clipboard::content_by_kind(whole.representations);
        return one;
    };
    struct Case {
        const char* name;
        const Bytes& entry_image;
        bool restore;
        bool written;
    } cases[] = {
        {"the same html and image", shown, false, false},
        {"the same html, other pixels", other, false, true},
        {"restored: the same html and image", shown, true, false},
        {"restored: the same html, other pixels", other, true, true},
    };
    const auto serve = [](const std::string&, int) { return OddOwner::Answer::Serve; };
    for (const auto& c : cases) {
        OddOwner browser(display(), {{"text/html", bytes(html)}, {"image/png", shown}}, serve);
        auto w = clip_->write_snapshot(entry(c.entry_image, c.restore));
        ASSERT_TRUE(w) << c.name << ": " << w.error().message;
        EXPECT_EQ(w->unchanged, !c.written) << c.name;
        // Whether the browser still holds the clipboard: the write offers no image/png of its own.
        auto now = x11_test::open_clipboard(*xvfb_)->read_snapshot();
        ASSERT_TRUE(now) << c.name;
        const bool browsers = std::ranges::any_of(now->representations, [](const auto& r) { return r.format_id() == "image"; });
        EXPECT_EQ(browsers, !c.written) << c.name;
    }
    // Over the daemon's own restore of one entry, the restore of another with the same HTML and
    // other pixels is written; the same entry again is not.
    auto restored = clip_->write_snapshot(entry(shown, true));
    ASSERT_TRUE(restored) << restored.error().message;
    auto next = clip_->write_snapshot(entry(other, true));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_FALSE(next->unchanged);
    auto again = clip_->write_snapshot(entry(other, true));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->unchanged);
}

// A write that takes the clipboard from another program names what that program offered, read as
// a change of it is read (a clipboard manager keeping its content puts back just that); over the
// daemon's own content it names nothing.
TEST_F(LocalClipboardX11, AWriteNamesTheContentItTookTheClipboardFrom) {
    const auto serve = [](const std::string&, int) { return OddOwner::Answer::Serve; };
    OddOwner manager(display(), {{"text/html", bytes("<b>kept</b>")}, {"UTF8_STRING", bytes("kept")}}, serve);
    auto held = x11_test::open_clipboard(*xvfb_)->read_snapshot();
    ASSERT_TRUE(held) << held.error().message;
    auto over = clip_->write_snapshot(snap({rep("text", "from the other device", "text/plain")}));
    ASSERT_TRUE(over) << over.error().message;
    EXPECT_EQ(over->replaced, held->content());
    // And gives that content itself, to be put back if it is the later copy.
    const auto content = clip_->replaced_by_write(over->since);
    ASSERT_TRUE(content);
    EXPECT_EQ(summary(*content), summary(*held));
    auto again = clip_->write_snapshot(snap({rep("text", "and another", "text/plain")}));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->unchanged);
    EXPECT_EQ(again->replaced, std::nullopt);
    EXPECT_FALSE(clip_->replaced_by_write(again->since));
}

// Changes are told in the order they were made: every change of another program told before a
// write's own change came before that write, whoever holds the clipboard when it is told. The one
// the write read (a clipboard manager's take-over of the user's copy) holds what it held then, an
// earlier one nothing, even when a program has taken the write over with the write's content.
TEST_F(LocalClipboardX11, ChangesToldBeforeAWritesOwnChangeReadAsTheyWere) {
    const auto serve = [](const std::string&, int) { return OddOwner::Answer::Serve; };
    const std::uint32_t own = *clip_->writer_window();
    for (const bool taken_over : {false, true}) {
        SCOPED_TRACE(taken_over ? "the write taken over" : "the write kept");
        auto user = x11_test::open_clipboard(*xvfb_);
        ASSERT_TRUE(user->write_snapshot(snap({rep("text", "the user's copy", "text/plain")})));
        OddOwner manager(display(), {{"text/plain;charset=utf-8", bytes("the user's copy")}, {"UTF8_STRING", bytes("the user's copy")}},
                         serve);
        const std::string restored = taken_over ? "restored, taken over" : "restored, kept";
        ASSERT_TRUE(clip_->write_snapshot(snap({rep("text", restored, "text/plain")})));
        std::optional<OddOwner> taker;
        if (taken_over) taker.emplace(display(), std::vector<std::pair<std::string, Bytes>>{{"UTF8_STRING", bytes(restored)}}, serve);

        const std::vector<std::pair<std::uint32_t, std::string>> told = {
            {*user->writer_window(), "<nothing>"}, {manager.window(), "the user's copy"}, {own, restored}};
        for (const auto& [window, held] : told) {
            auto change = clip_->read_change(window);
            ASSERT_TRUE(change) << change.error().message;
            EXPECT_EQ(first_text(*change), held) << window;
        }
        if (taker) {
            auto change = clip_->read_change(taker->window());
            ASSERT_TRUE(change) << change.error().message;
            EXPECT_EQ(first_text(*change), restored);
        }
    }
    // A reading of what the clipboard holds (a watcher starting) follows every change: a write
    // whose own change was never told leaves no later change unread.
    ASSERT_TRUE(clip_->write_snapshot(snap({rep("text", "never told", "text/plain")})));
    ASSERT_TRUE(clip_->read_snapshot());
    OddOwner later(display(), {{"UTF8_STRING", bytes("a later copy")}}, serve);
    auto change = clip_->read_change(later.window());
    ASSERT_TRUE(change) << change.error().message;
    EXPECT_EQ(first_text(*change), "a later copy");
}

// A copy made while a write reads what the clipboard held (its owner slow to answer): the read may
// get the copy's content, which is kept for the copy's change, not for the owner the write found.
TEST_F(LocalClipboardX11, ACopyMadeWhileAWriteReadsTheClipboardIsKeptForItsChange) {
    OddOwner before(display(), {{"UTF8_STRING", bytes("held before")}}, [](const std::string& t, int earlier) {
        return t == "TARGETS" && earlier > 0 ? OddOwner::Answer::Slow : OddOwner::Answer::Serve;
    });
    before.answer_pause = std::chrono::milliseconds(500);
    auto seen = clip_->read_change(before.window());
    ASSERT_TRUE(seen) << seen.error().message;
    ASSERT_EQ(first_text(*seen), "held before");
    auto write = std::async(std::launch::async, [&] { return clip_->write_snapshot(snap({rep("text", "restored", "text/plain")})); });
    ASSERT_TRUE(td_test::eventually([&] { return before.requests("TARGETS") == 2; }));
    OddOwner user(display(), {{"UTF8_STRING", bytes("the user's copy")}}, [](const std::string&, int) { return OddOwner::Answer::Serve; });
    auto written = write.get();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_FALSE(written->unchanged);
    auto change = clip_->read_change(user.window());
    ASSERT_TRUE(change) << change.error().message;
    EXPECT_EQ(first_text(*change), "the user's copy");
    auto own = clip_->read_change(*clip_->writer_window());
    ASSERT_TRUE(own);
    EXPECT_EQ(first_text(*own), "restored");
}

// A copy made after a write has looked at the clipboard and before it takes it (here while it makes
// the image it offers) is not replaced unread: the write reads it first and keeps it for the
// copy's change, then takes the clipboard. The clipboard then holds what the last change told
// holds.
TEST_F(LocalClipboardX11, ACopyMadeAfterAWriteLookedAtTheClipboardIsReadBeforeItIsReplaced) {
    const auto serve = [](const std::string&, int) { return OddOwner::Answer::Serve; };
    OddOwner before(display(), {{"UTF8_STRING", bytes("held before")}}, serve);
    auto seen = clip_->read_change(before.window());
    ASSERT_TRUE(seen) << seen.error().message;
    ASSERT_EQ(first_text(*seen), "held before");
    const Bytes image = noise_png(1400, 1200);
    auto write = std::async(std::launch::async, [&] { return clip_->write_snapshot(snap({rep("image", text(image), "image/png")})); });
    // The write has read what the clipboard held; it spends a while on the image after that.
    ASSERT_TRUE(td_test::eventually([&] { return before.requests("UTF8_STRING") == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    OddOwner user(display(), {{"UTF8_STRING", bytes("the user's copy")}}, serve);
    auto written = write.get();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_FALSE(written->unchanged);
    auto change = clip_->read_change(user.window());
    ASSERT_TRUE(change) << change.error().message;
    EXPECT_EQ(first_text(*change), "the user's copy");
    EXPECT_EQ(written->replaced, change->content());
    auto own = clip_->read_change(*clip_->writer_window());
    ASSERT_TRUE(own) << own.error().message;
    ASSERT_FALSE(own->representations.empty());
    EXPECT_EQ(bytes(paste("image/png")), own->representations.front().bytes());
}

// Copies the watcher has not told yet, each read by a write at one of its takes (one before the
// write looked, one made while it makes the image it offers, which overtakes its first take): every
// one is kept for its own change, in the order they were made, and none is lost to the next take.
TEST_F(LocalClipboardX11, EveryCopyAWriteReadsBeforeItTakesTheClipboardIsKeptForItsChange) {
    const auto serve = [](const std::string&, int) { return OddOwner::Answer::Serve; };
    OddOwner first(display(), {{"UTF8_STRING", bytes("the first copy")}}, serve);
    const Bytes image = noise_png(1400, 1200);
    auto write = std::async(std::launch::async, [&] { return clip_->write_snapshot(snap({rep("image", text(image), "image/png")})); });
    ASSERT_TRUE(td_test::eventually([&] { return first.requests("UTF8_STRING") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    OddOwner second(display(), {{"UTF8_STRING", bytes("the second copy")}}, serve);
    auto written = write.get();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_FALSE(written->unchanged);
    for (const auto& [owner, copied] : {std::pair{&first, "the first copy"}, std::pair{&second, "the second copy"}}) {
        SCOPED_TRACE(copied);
        auto change = clip_->read_change(owner->window());
        ASSERT_TRUE(change) << change.error().message;
        ASSERT_FALSE(change->representations.empty());
        EXPECT_EQ(first_text(*change), copied);
    }
    auto own = clip_->read_change(*clip_->writer_window());
    ASSERT_TRUE(own) << own.error().message;
    ASSERT_FALSE(own->representations.empty());
    EXPECT_EQ(bytes(paste("image/png")), own->representations.front().bytes());
}

// A program takes the clipboard twice with the same content (a clipboard manager keeping it), and
// the watcher, behind, reads its first change when the second is made already: that read is the
// second's too. A write that then finds that change keeps nothing for it: told before the write's
// own change, the second change holds nothing, and the content is not taken twice.
TEST_F(LocalClipboardX11, AChangeReadAlreadyIsNotKeptAgainByAWriteThatFindsIt) {
    const auto serve = [](const std::string&, int) { return OddOwner::Answer::Serve; };
    OddOwner manager(display(), {{"UTF8_STRING", bytes("kept")}}, serve);
    manager.take_again();
    auto first = clip_->read_change(manager.window());
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first_text(*first), "kept");
    auto written = clip_->write_snapshot(snap({rep("text", "restored", "text/plain")}));
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_FALSE(written->unchanged);
    auto second = clip_->read_change(manager.window());
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(first_text(*second), "<nothing>");
    auto own = clip_->read_change(*clip_->writer_window());
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(first_text(*own), "restored");
}

// A write that gives way to a later copy (a restore, asked for before it) leaves a copy made while it
// makes the image it offers on the clipboard and writes nothing; the copy is read as its change
// comes. The program it looked at taking the same content again meanwhile (a clipboard manager)
// is no copy: the write is made.
TEST_F(LocalClipboardX11, AWriteGivingWayToALaterCopyLeavesACopyMadeAsItWentOn) {
    const auto serve = [](const std::string&, int) { return OddOwner::Answer::Serve; };
    const Bytes image = noise_png(1400, 1200);
    using Offers = std::vector<std::pair<std::string, Bytes>>;
    // What the user's program offers; nothing: the program before takes the same content again.
    const std::pair<const char*, Offers> cases[] = {
        {"another program's copy", {{"UTF8_STRING", bytes("the user's copy")}}},
        {"the same text beside an image: a copy", {{"UTF8_STRING", bytes("held before")}, {"image/png", noise_png(4, 3, 1)}}},
        {"the same content taken again", {}},
    };
    for (const auto& [name, offers] : cases) {
        SCOPED_TRACE(name);
        const bool copy = !offers.empty();
        OddOwner before(display(), {{"UTF8_STRING", bytes("held before")}}, serve);
        auto seen = clip_->read_change(before.window());
        ASSERT_TRUE(seen) << seen.error().message;
        auto restore = snap({rep("image", text(image), "image/png")});
        restore.yields_to_later_copy = true;
        auto write = std::async(std::launch::async, [&] { return clip_->write_snapshot(restore); });
        ASSERT_TRUE(td_test::eventually([&] { return before.requests("UTF8_STRING") == 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::optional<OddOwner> user;
        if (copy) {
            user.emplace(display(), offers, serve);
        } else {
            before.take_again();
        }
        auto written = write.get();
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(written->superseded, copy);
        EXPECT_EQ(written->unchanged, copy);
        EXPECT_EQ(before.clipboard_owner(), copy ? user->window() : *clip_->writer_window());
        if (!copy) continue;
        auto change = clip_->read_change(user->window());
        ASSERT_TRUE(change) << change.error().message;
        EXPECT_TRUE(std::ranges::any_of(change->representations, [&](const auto& r) { return r.bytes() == offers.front().second; }));
    }
}

// A program that takes the clipboard again each time it is read (a clipboard manager keeping its
// content, faster than it can be read) is newer than every change a write has looked at: the write
// still ends on the clipboard, and what it offered is what is read.
TEST_F(LocalClipboardX11, AWriteLandsThoughTheOwnerTakesTheClipboardAgainWheneverItIsRead) {
    OddOwner keeper(display(), {{"UTF8_STRING", bytes("kept")}}, [](const std::string&, int) { return OddOwner::Answer::Serve; });
    keeper.take_again_when_read = true;
    auto written = clip_->write_snapshot(snap({rep("text", "written", "text/plain")}));
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_GE(keeper.requests("UTF8_STRING"), 3) << "the keeper was not read again: nothing was checked";
    EXPECT_EQ(keeper.clipboard_owner(), *clip_->writer_window());
    keeper.take_again_when_read = false;
    auto reader = x11_test::open_clipboard(*xvfb_);
    auto read = reader->read_snapshot();
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_FALSE(read->representations.empty());
    EXPECT_EQ(text(read->representations.front().bytes()), "written");
}

// A clipboard manager that takes a write over before the watcher has read the write's change
// copies what the write offered under all its targets: the write's change holds that same
// content, so that the manager's copy of it is a repeat. A file list shows it best: it is given as
// one list and offered as paths, URIs and file managers' forms.
TEST_F(LocalClipboardX11, AWriteTakenOverBeforeItIsReadHoldsWhatItOffered) {
    td_test::TempDir dir;
    const std::string path = dir.path().string() + "/a b.txt";
    { std::ofstream(path) << "x"; }
    const std::string list = "file://" + path + "\n";
    td_test::ClipboardManager manager(xvfb_->display(), {});
    auto written = clip_->write_snapshot(snap({rep("files", list, "text/uri-list")}));
    ASSERT_TRUE(written);
    ASSERT_TRUE(td_test::eventually([&] { return manager.takeovers() == 1; }, std::chrono::seconds(10)));
    auto own = clip_->read_change(*clip_->writer_window());
    ASSERT_TRUE(own) << own.error().message;
    auto taken = clip_->read_change(x11_test::clipboard_owner(display()));
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(summary(*own), summary(*taken));
    EXPECT_EQ(own->origin_guard_key(), taken->origin_guard_key());
}

// A program that takes the clipboard over just as a write is made, at a time no later than the
// write's (as a clipboard manager copying the write before it does), loses it to the write: the
// server's notice of that earlier loss must not stop the write from being served. Whenever the
// server names us the owner, another program reads what the write offered.
TEST_F(LocalClipboardX11, AWriteThatWinsARaceForTheClipboardIsServed) {
    OddOwner racer(display(), {{"UTF8_STRING", bytes("the racer's")}}, [](const std::string&, int) { return OddOwner::Answer::Serve; });
    auto reader = x11_test::open_clipboard(*xvfb_);
    const std::uint32_t ours = *clip_->writer_window();
    int won = 0;
    for (int i = 0; i < 400 && won < 10; ++i) {
        SCOPED_TRACE(i);
        const std::string content = "write " + std::to_string(i);
        racer.take_at_next_change_of(ours);
        const auto written = clip_->write_snapshot(snap({rep("text", content, "text/plain")}));
        ASSERT_TRUE(td_test::eventually([&] { return !racer.waiting_to_take(); }));
        if (!written || racer.clipboard_owner() != ours) continue;
        ++won;
        auto read = reader->read_snapshot();
        ASSERT_TRUE(read) << read.error().message;
        ASSERT_FALSE(read->representations.empty());
        EXPECT_EQ(text(read->representations.front().bytes()), content);
    }
    EXPECT_GE(won, 1) << "no write won the race: nothing was checked";
}

// A program that has just taken the clipboard may not list its targets yet: its change, the
// user's copy, is read again rather than lost, when the watcher reports it and when a write is
// about to replace it. The clipboard with no owner is read once.
TEST_F(LocalClipboardX11, AChangeWhoseOwnerListsNoTargetsYetIsReadAgain) {
    constexpr std::string_view kAgain = "Clipboard owner listed no targets, reading again";
    std::optional<decltype(clip_->read_change(0))> unowned;
    EXPECT_EQ(td_test::logged_while([&] { unowned.emplace(clip_->read_change(0)); }).find(kAgain), std::string::npos);
    EXPECT_FALSE(*unowned);
    for (const bool by_write : {false, true}) {
        SCOPED_TRACE(by_write ? "before a write" : "reported");
        OddOwner owner(display(), {{"UTF8_STRING", bytes("a late copy")}}, [](const std::string& t, int earlier) {
            return t == "TARGETS" && earlier == 0 ? OddOwner::Answer::Refuse : OddOwner::Answer::Serve;
        });
        std::optional<decltype(clip_->write_snapshot(ClipboardSnapshot{}))> written;
        std::optional<decltype(clip_->read_change(0))> read;
        const std::string log = td_test::logged_while([&] {
            if (by_write) written.emplace(clip_->write_snapshot(snap({rep("text", "restored", "text/plain")})));
            read.emplace(clip_->read_change(owner.window()));
        });
        EXPECT_NE(log.find(kAgain), std::string::npos) << log;
        if (written) {
            ASSERT_TRUE(*written) << (*written).error().message;
            EXPECT_FALSE((*written)->unchanged);
        }
        const auto& got = *read;
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_FALSE(got->representations.empty());
        EXPECT_EQ(text(got->representations.front().bytes()), "a late copy");
        EXPECT_EQ(owner.requests("TARGETS"), 2);
    }
}

// A program pasting: it asks the clipboard's owner for its targets over a connection of its own,
// and can hold the X server for itself a moment before it asks.
class Paster {
public:
    explicit Paster(const std::string& display)
        : c_(xcb_connect(display.c_str(), nullptr)),
          win_(x11_test::new_window(c_)),
          clipboard_(x11_test::intern(c_, "CLIPBOARD")),
          targets_(x11_test::intern(c_, "TARGETS")),
          property_(x11_test::intern(c_, "PASTED")) {}
    ~Paster() { xcb_disconnect(c_); }
    Paster(const Paster&) = delete;
    Paster& operator=(const Paster&) = delete;

    // Until `ask`, the server handles no other program's requests.
    void hold_server() {
        xcb_grab_server(c_);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    // Asks (and lets the server go, if held); whether the owner answered within `limit`.
    bool ask_answered_within(std::chrono::milliseconds limit) {
        xcb_convert_selection(c_, win_, clipboard_, targets_, property_, XCB_CURRENT_TIME);
        xcb_ungrab_server(c_);
        xcb_flush(c_);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                const bool answer = (ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
                std::free(ev);
                if (answer) return true;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

private:
    xcb_connection_t* c_;
    xcb_window_t win_;
    xcb_atom_t clipboard_, targets_, property_;
};

// While the clipboard holds a write, the watcher's reading of its change asks the server who owns
// the clipboard. A program's paste request that reaches us with that answer is answered at once
// all the same: it is not left waiting until something else arrives on our connection (a paste
// that hung for minutes). The server is held while our question waits, so that the request and
// the answer come together.
TEST_F(LocalClipboardX11, APasteArrivingWithTheAnswerToAQuestionOfOursIsAnswered) {
    ASSERT_TRUE(clip_->write_snapshot(snap({rep("text", "written", "text/plain")})));
    const std::uint32_t ours = *clip_->writer_window();
    Paster paster(display());
    for (int attempt = 0; attempt < 40; ++attempt) {
        SCOPED_TRACE(attempt);
        paster.hold_server();
        auto asking = std::async(std::launch::async, [&] { return clip_->read_change(ours); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // our question waits on the server
        const bool answered = paster.ask_answered_within(x11_test::kTestAnswerTimeout);
        EXPECT_TRUE(asking.get());
        ASSERT_TRUE(answered);
    }
}

TEST(NoopSystemClipboard, ReadsEmptyAndDropsWrites) {
    NoopSystemClipboard noop;
    auto s = noop.read_snapshot();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->representations.empty());
    EXPECT_EQ(s->ts_ms, 0);
    EXPECT_TRUE(noop.write_snapshot(snap({rep("text", "x", "text/plain")})));
}

}  // namespace

}  // namespace clipboard_local_clipboard_test
