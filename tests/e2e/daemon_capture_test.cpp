// The real daemon under a private X server, on a profile with a space: copies made with xclip
// become encrypted history (inline sealed text, TDBL blob files, thumbnails), the spool is
// emptied, and a restart keeps the device, the schema and the history and repairs a crafted spool.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"  // the image library's test encoders
#include "td_core/ids.hpp"
#include "td_infra/blob/filesystem_store.hpp"
#include "td_infra/fs/key_slot_store.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/encrypted_blob_store.hpp"
#include "td_infra/security/key_material.hpp"
#include "td_infra/security/space_access_adapter.hpp"
#include "td_platform/capability.hpp"
#include "td_platform/secure_storage/secure_storage.hpp"
#include "td_test/child_process.hpp"
#include "td_test/eventually.hpp"
#include "td_test/http_client.hpp"
#include "td_test/ws_client.hpp"
#include "td_test/http_receiver.hpp"
#include "td_test/proc_status.hpp"
#include "td_test/profile.hpp"
#include "td_test/temp_dir.hpp"
#include "td_test/xvfb.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/image/image.hpp"

namespace e2e_daemon_capture_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::string trim_nl(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Under AddressSanitizer freed blocks wait in its quarantine and shadow memory is resident too
// (under ThreadSanitizer the shadow alone): the resident size then says nothing about what the
// daemon itself keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeIsTheDaemons = false;
#else
constexpr bool kResidentSizeIsTheDaemons = true;
#endif

// A stop that is not clean shows what the daemon wrote on standard error (a sanitizer report).
void expect_clean_stop(td_test::Child& daemon) {
    const auto r = daemon.wait(30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Deterministic RGB noise, so images do not compress below the inline bound.
Bytes noise_rgb(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes px(static_cast<std::size_t>(w) * h * 3);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    return px;
}

Bytes opaque_rgba(const Bytes& rgb) {
    Bytes px;
    px.reserve(rgb.size() / 3 * 4);
    for (std::size_t i = 0; i < rgb.size(); i += 3) px.insert(px.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    return px;
}

Bytes png_of(const Bytes& rgba, std::uint32_t w, std::uint32_t h) {
    auto img = tdlib::image::from_rgba8(rgba, w, h).value();
    return tdlib::image::encode_png(img).value();
}

Bytes rgba_pixels(const Bytes& encoded) { return tdlib::image::decode_rgba8(encoded).value().pixels; }

// A profile under a private home, with its own X server; the daemon and the space tool both run
// without a session bus, so the file secret store serves both.
class Profile {
public:
    Profile() {
        // The test reads the key material itself, through the same selection.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    fs::path root() const { return home_ / "data" / td_test::app_dir_name(home_); }
    fs::path db() const { return root() / "tandrel.db"; }
    fs::path spool() const { return home_ / "cache" / td_test::app_dir_name(home_) / "spool"; }
    const std::string& display() const { return x_.display(); }

    td_test::ChildOptions opts(std::vector<std::string> argv) const {
        td_test::ChildOptions o;
        o.argv = std::move(argv);
        td_test::use_private_profile(o, home_, x_.display());
        return o;
    }

    void init_space() const {
        auto r = td_test::run_child(
            opts({TD_INIT_SPACE_EXE, "--passphrase", "e2e passphrase", "--device-name", "e2e", "--cheap-kdf"}), 60s);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // Started up to the platform watcher's thread.
    std::unique_ptr<td_test::Child> start(std::map<std::string, std::optional<std::string>> env = {}) const {
        auto o = opts({TD_DAEMON_EXE});
        for (auto& [k, v] : env) o.env[k] = v;
        auto d = std::make_unique<td_test::Child>(o);
        EXPECT_TRUE(d->wait_for_out("clipboard watcher thread started", 60s)) << d->out_so_far() << d->err_so_far();
        return d;
    }

    std::string sql(const std::string& query) const {
        td_test::ChildOptions o;
        o.argv = {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", db().string(), query};
        auto r = td_test::run_child(o, 30s);
        EXPECT_EQ(r.exit_code, 0) << query << ": " << r.err;
        return trim_nl(r.out);
    }

    // Polls `query` until it returns `expected`.
    bool wait_sql(const std::string& query, const std::string& expected, std::chrono::seconds timeout = 60s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (sql(query) == expected) return true;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << query << " gave " << sql(query) << ", expected " << expected;
        return false;
    }

    void copy(const std::string& data, const std::string& target = "") const { td_test::xclip_copy(display(), data, target); }

    // Whether the watcher of the daemon's latest start listens for changes: what the clipboard holds
    // before then is what it held at the start, no copy, and the same content copied again after is
    // no change of content either.
    bool watcher_listening() const {
        std::size_t starting = 0, listening = 0;
        for (const auto& r : log_records()) {
            const auto message = r.value("message", "");
            if (message == "clipboard watcher starting") ++starting;
            if (message == "clipboard watcher listening for selection changes") ++listening;
        }
        return starting > 0 && listening >= starting;
    }

    // The first copy is made once the watcher listens, and repeated until it is stored (a repeat of
    // content the watcher has seen is dropped, so nothing is stored twice).
    bool first_copy(const std::string& data) const {
        for (const auto end = std::chrono::steady_clock::now() + 60s; !watcher_listening();) {
            if (std::chrono::steady_clock::now() >= end) {
                ADD_FAILURE() << "the clipboard watcher never said it listens";
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        for (int attempt = 0; attempt < 20; ++attempt) {
            copy(data);
            const auto end = std::chrono::steady_clock::now() + 3s;
            while (std::chrono::steady_clock::now() < end) {
                if (sql("SELECT count(*) FROM clipboard_entry") == "1") return true;
                std::this_thread::sleep_for(100ms);
            }
        }
        std::string said;
        for (const auto& r : log_records())
            if (r.value("level", "") != "DEBUG" && r.value("level", "") != "TRACE") said += r.dump() + "\n";
        ADD_FAILURE() << "the first copy was never stored; the daemon said:\n" << said;
        return false;
    }

    std::uint16_t api_port() const { return td_test::profile_api_port(td_test::private_profile(home_)); }

    // A session token for the local API, asked with the local token of the profile.
    std::string session_token(td_test::http::Client& c) const {
        const std::string local = td_test::read_file(root() / ".daemon-token");
        auto r = c.send("POST", "/auth/connect", "pid=4242&clientType=gui&token=" + local,
                        {{"Content-Type", "application/x-www-form-urlencoded"}});
        EXPECT_EQ(r.result_int(), 200u) << r.body();
        return r.result_int() == 200 ? nlohmann::json::parse(r.body())["sessionToken"].get<std::string>() : "";
    }

    // The daemon's log records (every run so far), read from its JSON log files.
    std::vector<nlohmann::json> log_records() const {
        std::vector<nlohmann::json> out;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(root() / "logs", ec)) {
            std::istringstream in(td_test::read_file(f.path()));
            // The last line may be still being written.
            for (std::string line; std::getline(in, line);) {
                auto record = nlohmann::json::parse(line, nullptr, false);
                if (!record.is_discarded()) out.push_back(std::move(record));
            }
        }
        return out;
    }

    std::vector<std::string> spool_files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(spool()))
            if (e.is_regular_file()) names.push_back(e.path().filename().string());
        return names;
    }

    // The plaintext of a stored blob, opened with the space key from the profile's secret store.
    Bytes open_blob(const std::string& blob_id) const {
        setenv_for_profile();
        const auto vault = root() / "vault";
        auto storage = td_platform::secure_storage::create_secure_storage(
                           td_platform::capability::detect_secure_storage_capability(), root())
                           .value();
        auto km = std::make_shared<td_infra::security::key_material::KeyMaterialService>(
            storage, std::make_shared<td_infra::fs::key_slot_store::FileKeySlotStore>(
                         td_infra::fs::key_slot_store::FileKeySlotStore::path_for_vault(vault)));
        td_infra::security::session::EncryptionSession session;
        td_infra::security::space_access_adapter::SpaceAccessAdapter access(
            km, std::make_shared<td_infra::security::default_current_profile::DefaultCurrentProfile>(), session);
        tdlib::async::Runtime rt;
        auto resumed = rt.block_on(access.try_resume_session(td_core::SpaceId(std::string("space"))));
        EXPECT_TRUE(resumed && *resumed) << "no session to resume";
        td_infra::security::encrypted_blob_store::EncryptedBlobStore store(
            std::make_shared<td_infra::blob::filesystem_store::FilesystemBlobStore>(vault / "blobs"), session);
        auto bytes = rt.block_on(store.get(td_core::BlobId(blob_id)));
        EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().to_string());
        return bytes ? *bytes : Bytes{};
    }

private:
    void setenv_for_profile() const {
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
        ::setenv("TD_PROFILE", td_test::private_profile(home_).c_str(), 1);
    }

    td_test::TempDir home_;
    td_test::Xvfb x_;
};

std::string text_of(std::size_t size, const std::string& marker) {
    std::string s = marker;
    while (s.size() < size) s += " lorem ipsum dolor sit amet " + std::to_string(s.size());
    s.resize(size);
    return s;
}

std::string read_all(const fs::path& p) {
    if (!fs::exists(p)) return {};
    return td_test::read_file(p);
}

TEST(DaemonCapture, CopiesBecomeEncryptedHistoryThatARestartKeeps) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    const std::string device_id = td_test::read_file(p.root() / "vault" / "device_id.txt");
    auto daemon = p.start();
    ASSERT_TRUE(daemon->running()) << daemon->err_so_far();
    EXPECT_NE(daemon->out_so_far().find("Encryption session recovered from disk"), std::string::npos);

    const std::string entries = "SELECT count(*) FROM clipboard_entry";
    // A, B, A: three entries; text is inline and sealed.
    const std::string marker = "td-e2e-secret-7f3a9c";
    const std::string a = text_of(1024, marker + "-A");
    ASSERT_TRUE(p.first_copy(a));
    p.copy(text_of(1024, marker + "-B"));
    ASSERT_TRUE(p.wait_sql(entries, "2"));
    p.copy(a);
    ASSERT_TRUE(p.wait_sql(entries, "3"));
    EXPECT_EQ(p.sql("SELECT count(*) FROM clipboard_snapshot_representation WHERE format_id = 'text' AND "
                    "payload_state = 'Inline' AND substr(CAST(inline_data AS TEXT), 1, 1) = '{'"),
              "3");

    // 1 MiB of text: staged, then one blob shared by "text" and the raw UTF8_STRING.
    const std::string big = text_of(1 << 20, marker + "-big");
    p.copy(big);
    ASSERT_TRUE(p.wait_sql(entries, "4"));
    const std::string big_event = p.sql("SELECT event_id FROM clipboard_entry ORDER BY created_at_ms DESC LIMIT 1");
    const std::string staged_left = "SELECT count(*) FROM clipboard_snapshot_representation WHERE payload_state IN "
                                    "('Staged', 'Processing')";
    ASSERT_TRUE(p.wait_sql(staged_left, "0"));
    EXPECT_EQ(p.sql("SELECT count(DISTINCT blob_id) || '/' || count(*) FROM clipboard_snapshot_representation WHERE "
                    "event_id = '" + big_event + "' AND format_id IN ('text', 'UTF8_STRING') AND payload_state = "
                    "'BlobReady'"),
              "1/2");
    const std::string big_blob = p.sql("SELECT blob_id FROM clipboard_snapshot_representation WHERE event_id = '" +
                                       big_event + "' AND format_id = 'text'");
    EXPECT_EQ(as_string(p.open_blob(big_blob)), big);

    // An image over the inline bound: the raw PNG is stored as copied, the "image"
    // representation is the same picture re-encoded, and a WebP thumbnail is made.
    const Bytes rgba = opaque_rgba(noise_rgb(200, 200, 1));
    const Bytes png = png_of(rgba, 200, 200);
    ASSERT_GT(png.size(), 16384u);
    p.copy(as_string(png), "image/png");
    ASSERT_TRUE(p.wait_sql(entries, "5"));
    ASSERT_TRUE(p.wait_sql(staged_left, "0"));
    const std::string img_event = p.sql("SELECT event_id FROM clipboard_entry ORDER BY created_at_ms DESC LIMIT 1");
    auto blob_of = [&](const std::string& event, const std::string& format) {
        return p.sql("SELECT blob_id FROM clipboard_snapshot_representation WHERE event_id = '" + event +
                     "' AND format_id = '" + format + "' AND payload_state = 'BlobReady'");
    };
    const std::string raw_png_blob = blob_of(img_event, "image/png");
    ASSERT_FALSE(raw_png_blob.empty()) << p.sql("SELECT format_id, payload_state FROM clipboard_snapshot_representation "
                                                "WHERE event_id = '" + img_event + "'");
    EXPECT_EQ(p.open_blob(raw_png_blob), png);
    const std::string image_blob = blob_of(img_event, "image");
    ASSERT_FALSE(image_blob.empty());
    EXPECT_EQ(rgba_pixels(p.open_blob(image_blob)), rgba);
    EXPECT_TRUE(p.wait_sql("SELECT count(*) > 0 FROM clipboard_representation_thumbnail t JOIN "
                           "clipboard_snapshot_representation r ON r.id = t.representation_id WHERE r.event_id = '" +
                               img_event + "' AND t.thumbnail_mime_type = 'image/webp'",
                           "1"));

    // A JPEG copied as a file is kept as PNG.
    const Bytes jpeg = fixtures::jpeg(180, 180, 3, noise_rgb(180, 180, 2), 95);
    ASSERT_GE(jpeg.size(), 16385u);
    ASSERT_LE(jpeg.size(), 262144u);
    const fs::path jpg_path = p.root().parent_path() / "photo.jpg";
    td_test::write_file(jpg_path, as_string(jpeg));
    p.copy("file://" + jpg_path.string() + "\n", "text/uri-list");
    ASSERT_TRUE(p.wait_sql(entries, "6"));
    ASSERT_TRUE(p.wait_sql(staged_left, "0"));
    const std::string file_event = p.sql("SELECT event_id FROM clipboard_entry ORDER BY created_at_ms DESC LIMIT 1");
    const std::string file_image = p.sql("SELECT blob_id || '|' || mime_type FROM clipboard_snapshot_representation "
                                         "WHERE event_id = '" + file_event + "' AND format_id = 'image-from-file'");
    ASSERT_NE(file_image.find("|image/png"), std::string::npos) << file_image;
    const Bytes stored = p.open_blob(file_image.substr(0, file_image.find('|')));
    EXPECT_EQ(tdlib::image::detect_format(stored), tdlib::image::Format::Png);
    EXPECT_EQ(rgba_pixels(stored), rgba_pixels(jpeg));

    // Every blob file is a TDBL file; the spool is empty; the text is nowhere in clear.
    const std::string paths = p.sql("SELECT storage_path FROM blob");
    std::size_t blob_files = 0;
    for (std::size_t at = 0; at < paths.size();) {
        auto nl = paths.find('\n', at);
        const std::string path = paths.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? paths.size() : nl + 1;
        const fs::path file = fs::path(path).is_absolute() ? fs::path(path) : p.root() / "vault" / "blobs" / path;
        EXPECT_EQ(read_all(file).substr(0, 4), "TDBL") << file;
        ++blob_files;
    }
    EXPECT_GE(blob_files, 4u);
    EXPECT_TRUE(p.spool_files().empty());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(read_all(p.db().string() + suffix).find(marker), std::string::npos) << suffix;
    }

    daemon->signal(SIGTERM);
    auto first = daemon->wait(30s);
    EXPECT_EQ(first.exit_code, 0) << first.err;

    // A crafted spool: a file of an unknown representation and one of a stored blob go, a
    // directory stays, and a representation put back to Staged with its bytes is stored again.
    const std::string migrations = p.sql("SELECT group_concat(version || run_on) FROM __td_schema_migrations");
    const std::string big_rep = p.sql("SELECT id FROM clipboard_snapshot_representation WHERE event_id = '" +
                                      big_event + "' AND format_id = 'text'");
    const std::string png_rep = p.sql("SELECT id FROM clipboard_snapshot_representation WHERE event_id = '" +
                                      img_event + "' AND format_id = 'image/png'");
    p.sql("UPDATE clipboard_snapshot_representation SET payload_state = 'Staged', blob_id = NULL WHERE id = '" +
          big_rep + "'");
    td_test::write_file(p.spool() / big_rep, big);
    td_test::write_file(p.spool() / "no-such-representation", "stale");
    td_test::write_file(p.spool() / png_rep, "already stored");
    fs::create_directory(p.spool() / "subdir");

    auto again = p.start();
    EXPECT_TRUE(again->wait_for_out("Recovered 1 representations from spool", 30s)) << again->out_so_far();
    EXPECT_TRUE(p.wait_sql("SELECT payload_state || '|' || (blob_id = '" + big_blob +
                               "') FROM clipboard_snapshot_representation WHERE id = '" + big_rep + "'",
                           "BlobReady|1"));
    EXPECT_TRUE(p.spool_files().empty());
    EXPECT_TRUE(fs::is_directory(p.spool() / "subdir"));
    EXPECT_EQ(p.sql(entries), "6");
    EXPECT_EQ(p.sql("SELECT group_concat(version || run_on) FROM __td_schema_migrations"), migrations);
    EXPECT_EQ(td_test::read_file(p.root() / "vault" / "device_id.txt"), device_id);
    // The history is still readable with the resumed session.
    EXPECT_EQ(as_string(p.open_blob(big_blob)), big);

    again->signal(SIGTERM);
    auto second = again->wait(30s);
    EXPECT_EQ(second.exit_code, 0) << second.err;
}

// A copy reaches a WebSocket client subscribed to "clipboard" through the real watcher and hub,
// and not one subscribed only to "status"; the first ping comes without waiting for an interval.
TEST(DaemonCapture, CopiesReachWebSocketClientsOfTheClipboardTopic) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    auto daemon = p.start();
    auto c = td_test::http::connect_when_listening(p.api_port());
    ASSERT_TRUE(c.has_value());
    const std::string target = "/ws?auth=Session%20" + p.session_token(*c);
    td_test::ws::Client clip(p.api_port(), target);
    td_test::ws::Client status(p.api_port(), target);
    std::atomic<bool> pinged = false;
    clip.on_control([&](auto kind) { pinged = pinged || kind == td_test::ws::Control::ping; });
    clip.send_text(R"({"action":"subscribe","topics":["clipboard"]})");
    status.send_text(R"({"action":"subscribe","topics":["status"]})");
    ASSERT_EQ(nlohmann::json::parse(status.read().value_or("{}"))["type"], "status.snapshot");
    ASSERT_TRUE(p.first_copy("to the websocket"));
    auto frame = nlohmann::json::parse(clip.read().value_or("{}"));
    EXPECT_EQ(frame["topic"], "clipboard");
    EXPECT_EQ(frame["type"], "clipboard.new_content");
    EXPECT_EQ(frame["payload"]["origin"], "local");
    EXPECT_EQ(frame["payload"]["entryId"], p.sql("SELECT entry_id FROM clipboard_entry"));
    EXPECT_TRUE(pinged);  // read before the copy's event, 30 s intervals notwithstanding
    // The status client got nothing: its next frame is the snapshot it asks for now.
    status.send_text(R"({"action":"subscribe","topics":["status"]})");
    EXPECT_EQ(nlohmann::json::parse(status.read().value_or("{}"))["type"], "status.snapshot");
}

// A copy above the largest payload kept is refused without the daemon taking its bytes in (xclip
// announces no size, so the reader counts rather than keeps); a large copy that is stored leaves
// no plaintext copy in memory once it is a blob.
TEST(DaemonCapture, LargeCopiesAreRefusedOrLeaveNoCopyInMemory) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    // The live index's outcome for each entry, logged at debug: until then it may hold the copy.
    auto daemon = p.start({{"TD_LOG", "info,td_desktop::daemon::workers::clipboard_watcher=debug"}});
    ASSERT_TRUE(p.first_copy("warm-up"));
    const std::string entries = "SELECT count(*) FROM clipboard_entry";
    const int pid = daemon->pid();
    auto index_outcomes = [&] {
        std::size_t n = 0;
        std::istringstream out(daemon->out_so_far());
        for (std::string line; std::getline(out, line);)
            for (const char* outcome : {"search: indexed captured entry", "search: skipped live index", "search: live index failed"})
                n += line.find(outcome) != std::string::npos;
        return n;
    };
    const double base = td_test::status_mib(pid, "VmRSS");
    const double base_peak = td_test::status_mib(pid, "VmHWM");

    p.copy(std::string((500u << 20) + 1, 'z'));
    EXPECT_TRUE(daemon->wait_for_out("Clipboard copy refused: larger than the largest payload kept", 120s))
        << daemon->out_so_far().substr(0, 4000);
    EXPECT_EQ(p.sql(entries), "1");
    if (kResidentSizeIsTheDaemons) {
        EXPECT_LT(td_test::status_mib(pid, "VmHWM"), std::max(base_peak, base + 100))
            << "the refused copy was taken into memory (" << base << " MiB resident, " << base_peak << " MiB peak before)";
    }

    // 50 MiB of text, held by the text representation and its raw target: once both are blobs,
    // resident memory comes back down.
    p.copy("td-e2e-large " + std::string(50u << 20, 'y'));
    ASSERT_TRUE(p.wait_sql(entries, "2", 120s));
    ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM clipboard_snapshot_representation WHERE payload_state IN "
                           "('Staged', 'Processing')",
                           "0", 120s));
    // Indexed (or not) as well: a loaded machine may still be indexing it.
    ASSERT_TRUE(td_test::eventually([&] { return index_outcomes() >= 2; }, 300s)) << daemon->out_so_far().substr(0, 4000);
    if (kResidentSizeIsTheDaemons) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (td_test::status_mib(pid, "VmRSS") > base + 40 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
        EXPECT_LT(td_test::status_mib(pid, "VmRSS"), base + 40) << "a copy of the 50 MiB text stayed resident (" << base << " MiB before)";
    }

    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

// A stored entry put back on the system clipboard through the local API: the X selection holds it
// again; an unknown entry is a 404 logged as a warning only; a request without a session never
// reaches the handler; in passive mode the write is refused and the reason logged.
TEST(DaemonRestore, PutsAStoredEntryBackOnTheClipboardThroughTheApi) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    const std::string entries = "SELECT count(*) FROM clipboard_entry";
    std::string stored;
    {
        auto daemon = p.start();
        ASSERT_TRUE(p.first_copy("restore me"));
        stored = p.sql("SELECT entry_id FROM clipboard_entry");
        p.copy("copied later");
        ASSERT_TRUE(p.wait_sql(entries, "2"));

        auto c = td_test::http::connect_when_listening(p.api_port());
        ASSERT_TRUE(c.has_value());
        const std::string session = "Session " + p.session_token(*c);
        auto restored = c->send("POST", "/clipboard/restore/" + stored, "", {{"Authorization", session}});
        EXPECT_EQ(restored.result_int(), 200u);
        EXPECT_EQ(nlohmann::json::parse(restored.body()), nlohmann::json({{"success", true}}));
        EXPECT_EQ(restored["Content-Type"], "application/json");
        int code = -1;
        EXPECT_EQ(td_test::xclip_paste(p.display(), "UTF8_STRING", &code), "restore me");
        EXPECT_EQ(code, 0);

        auto unknown = c->send("POST", "/clipboard/restore/no-such-entry", "", {{"Authorization", session}});
        EXPECT_EQ(unknown.result_int(), 404u);
        EXPECT_EQ(unknown.body(), R"({"error":"not_found"})");
        EXPECT_EQ(c->send("POST", "/clipboard/restore/" + stored + "-anonymous").result_int(), 401u);

        daemon->signal(SIGTERM);
        expect_clean_stop(*daemon);
    }
    {
        auto daemon = p.start({{"TD_CLIPBOARD_MODE", "passive"}});
        p.copy("copied in passive mode");  // still captured: passive mode only never writes
        ASSERT_TRUE(p.wait_sql(entries, "3"));
        auto c = td_test::http::connect_when_listening(p.api_port());
        ASSERT_TRUE(c.has_value());
        auto refused = c->send("POST", "/clipboard/restore/" + stored, "", {{"Authorization", "Session " + p.session_token(*c)}});
        EXPECT_EQ(refused.result_int(), 500u);
        EXPECT_EQ(refused.body(), R"({"error":"internal_error"})");
        EXPECT_EQ(td_test::xclip_paste(p.display(), "UTF8_STRING"), "copied in passive mode");
        daemon->signal(SIGTERM);
        expect_clean_stop(*daemon);
    }

    // The handler's lines, in order: received and succeeded for the entry; received and the warning
    // for the unknown one; received, the warning and the error in passive mode.
    std::vector<std::string> lines;
    for (const auto& r : p.log_records()) {
        if (r.value("target", "") != "td_webserver::api::routes") continue;
        std::string line = r["level"].get<std::string>() + " " + r["message"].get<std::string>();
        if (r.contains("entry_id")) line += " " + r["entry_id"].get<std::string>();
        if (r.contains("error")) line += " | " + r["error"].get<std::string>();
        lines.push_back(line);
    }
    const std::string passive = "System clipboard writes disabled (TD_CLIPBOARD_MODE=passive)";
    ASSERT_EQ(lines.size(), 7u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(lines[0], "INFO daemon restore request received " + stored);
    EXPECT_EQ(lines[1], "INFO daemon restore request succeeded " + stored);
    EXPECT_EQ(lines[2], "INFO daemon restore request received no-such-entry");
    EXPECT_EQ(lines[3], "WARN daemon restore request failed no-such-entry | clipboard entry not found");
    EXPECT_EQ(lines[4], "INFO daemon restore request received " + stored);
    EXPECT_EQ(lines[5].find("WARN daemon restore request failed " + stored + " | "), 0u) << lines[5];
    EXPECT_NE(lines[5].find(passive), std::string::npos) << lines[5];
    EXPECT_EQ(lines[6].find("ERROR daemon API request failed | "), 0u) << lines[6];
    EXPECT_NE(lines[6].find(passive), std::string::npos) << lines[6];
}

// A 16-bit TIFF named on the clipboard is kept as a PNG of the same depth and samples.
// Lists of links copied as "text/uri-list" (no local file in them): each is an entry of its own,
// found by a word of its links, and restored as the same list under the same target.
TEST(DaemonCapture, LinkListsAreEntriesOfTheirOwnFoundAndRestoredAsTheyWere) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    auto daemon = p.start();
    ASSERT_TRUE(p.first_copy("before the links"));
    const std::vector<std::string> words = {"apricot", "bramble", "cobalt", "dahlia", "ember",
                                            "fjord",   "garnet",  "harbor", "indigo", "juniper"};
    std::vector<std::string> lists;
    for (std::size_t i = 0; i < words.size(); ++i) {
        lists.push_back("https://" + words[i] + ".example.org/page\r\nhttps://links.example.net/" + words[i] +
                        "?n=" + std::to_string(i) + "\r\n");
        // One after another, as a user would copy them: each is stored before the next.
        p.copy(lists.back(), "text/uri-list");
        ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM clipboard_entry", std::to_string(i + 2))) << daemon->out_so_far();
    }

    auto c = td_test::http::connect_when_listening(p.api_port());
    ASSERT_TRUE(c.has_value());
    const std::string session = "Session " + p.session_token(*c);
    // Indexed as they came in (the waits read the database: the API allows few requests a minute).
    ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM search_document", std::to_string(words.size() + 1), 120s));
    for (std::size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(words[i]);
        // Found by a word that only its links hold.
        auto r = c->send("GET", "/search/query?query=" + words[i], "", {{"Authorization", session}});
        ASSERT_EQ(r.result_int(), 200u) << r.body();
        const auto found = nlohmann::json::parse(r.body())["data"];
        ASSERT_EQ(found.size(), 1u) << found.dump();
        const std::string id = found[0]["entryId"];

        auto restored = c->send("POST", "/clipboard/restore/" + id, "", {{"Authorization", session}});
        ASSERT_EQ(restored.result_int(), 200u) << restored.body();
        int code = 0;
        EXPECT_EQ(td_test::xclip_paste(p.display(), "text/uri-list", &code), lists[i]);
        EXPECT_EQ(code, 0);
    }
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

TEST(DaemonCapture, SixteenBitTiffKeepsItsDepth) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    auto daemon = p.start();
    ASSERT_TRUE(p.first_copy("warm-up"));
    const std::uint32_t w = 100, h = 80;  // above the inline bound, below the image-from-file cap
    std::vector<std::uint16_t> samples(std::size_t{w} * h * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i * 7919 + 13);
    const Bytes tiff = fixtures::tiff16(w, h, 3, samples);
    ASSERT_GT(tiff.size(), 16384u);
    ASSERT_LE(tiff.size(), 262144u);
    const fs::path file = p.root().parent_path() / "deep.tif";
    td_test::write_file(file, as_string(tiff));
    p.copy("file://" + file.string() + "\n", "text/uri-list");
    ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM clipboard_entry", "2"));
    const std::string query = "SELECT blob_id || '|' || mime_type FROM clipboard_snapshot_representation WHERE "
                              "format_id = 'image-from-file' AND payload_state = 'BlobReady'";
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::string stored = p.sql(query);
    while (stored.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        stored = p.sql(query);
    }
    ASSERT_NE(stored.find("|image/png"), std::string::npos) << stored;
    const auto png = tdlib::image::decode(p.open_blob(stored.substr(0, stored.find('|'))));
    ASSERT_TRUE(png) << png.error().to_string();
    EXPECT_EQ(png->bit_depth, 16);
    EXPECT_EQ(*png, *tdlib::image::decode(tiff));

    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

// A start after a crash: more leftovers in the spool than the worker's queue holds are all stored,
// the temporaries of interrupted writes go and their rows are Lost; the capture runs in its spans,
// which reach the trace export; a clean stop leaves no WAL behind.
TEST(DaemonCapture, StartAfterACrashStoresEveryLeftoverAndDropsInterruptedWrites) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    {
        auto first = p.start();
        first->signal(SIGTERM);
        EXPECT_EQ(first->wait(30s).exit_code, 0);
    }
    constexpr int kLeftovers = 150;
    p.sql("INSERT INTO clipboard_event VALUES ('ev-left', 1000, 'dev', 'hash');"
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kLeftovers - 1) +
          ") INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, mime_type, size_bytes, "
          "payload_state) SELECT 'left-' || i, 'ev-left', 'text', 'text/plain', 12, 'Staged' FROM n;"
          "INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, mime_type, size_bytes, payload_state) "
          "VALUES ('cut-1', 'ev-left', 'text', 'text/plain', 300000000, 'Staged'), "
          "('cut-2', 'ev-left', 'text', 'text/plain', 300000000, 'Processing');");
    fs::create_directories(p.spool() / ".tmp");
    for (int i = 0; i < kLeftovers; ++i) {
        char body[16];
        std::snprintf(body, sizeof body, "leftover-%03d", i);
        td_test::write_file(p.spool() / ("left-" + std::to_string(i)), body);
    }
    for (const char* tmp : {"cut-1.0011223344556677", "cut-2.8899aabbccddeeff", "left-7.0123456789abcdef"}) {
        td_test::write_file(p.spool() / ".tmp" / tmp, "partial bytes");
    }

    td_test::HttpReceiver collector(200);
    auto daemon = p.start({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.url()}, {"OTEL_BSP_SCHEDULE_DELAY", "50"}});
    EXPECT_TRUE(daemon->wait_for_out("Recovered " + std::to_string(kLeftovers) + " representations from spool", 60s))
        << daemon->out_so_far();
    EXPECT_TRUE(p.wait_sql("SELECT count(*) FROM clipboard_snapshot_representation WHERE id LIKE 'left-%' AND "
                           "payload_state = 'BlobReady'",
                           std::to_string(kLeftovers), 180s));
    EXPECT_EQ(p.sql("SELECT group_concat(id || '|' || payload_state || '|' || last_error, ';') FROM "
                    "clipboard_snapshot_representation WHERE id LIKE 'cut-%' ORDER BY id"),
              "cut-1|Lost|staged bytes were lost: the spool write was interrupted;"
              "cut-2|Lost|staged bytes were lost: the spool write was interrupted");
    EXPECT_TRUE(fs::is_empty(p.spool() / ".tmp"));
    EXPECT_TRUE(p.spool_files().empty());

    ASSERT_TRUE(p.first_copy(text_of(64, "traced copy")));
    auto traced = [&] {
        std::string all;
        for (const auto& r : collector.requests())
            if (r.target == "/v1/traces") all += r.body;
        return all;
    };
    const std::vector<std::string> spans = {
        "daemon.on_clipboard_changed", "clipboard.flow",        "clipboard.snapshot_hash", "clipboard.normalize",
        "clipboard.persist_event",     "clipboard.select_policy", "clipboard.persist_entry", "search.live_index",
        "infra.background_blob_worker"};
    std::string seen;
    for (int i = 0; i < 200; ++i) {
        seen = traced();
        if (std::all_of(spans.begin(), spans.end(), [&](const auto& s) { return seen.find(s) != std::string::npos; })) break;
        std::this_thread::sleep_for(50ms);
    }
    for (const auto& s : spans) EXPECT_NE(seen.find(s), std::string::npos) << s;

    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
    EXPECT_FALSE(fs::exists(p.db().string() + "-wal"));
    EXPECT_FALSE(fs::exists(p.db().string() + "-shm"));
}

// A daemon killed right after a copy over the inline bound is stored (held there by the test-only
// hook): its bytes are on disk already, and the next start stores them as a blob.
TEST(DaemonCapture, ACopyKilledRightAfterItIsStoredKeepsItsBytes) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    const std::string text = text_of(27'000, "td-e2e-killed-after-copy");
    {
        auto held = p.start({{"TD_TEST_STOP_AT", "capture.entry_saved"}});
        ASSERT_TRUE(p.first_copy(text));
        ASSERT_TRUE(held->wait_for_out("test stop point reached", 60s)) << held->out_so_far();
        held->signal(SIGKILL);
        held->wait(30s);
    }
    const std::string staged = "SELECT count(*) FROM clipboard_snapshot_representation WHERE payload_state = 'Staged'";
    ASSERT_NE(p.sql(staged), "0");

    auto daemon = p.start();
    ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM clipboard_snapshot_representation WHERE payload_state IN "
                           "('Staged', 'Processing')",
                           "0"));
    ASSERT_EQ(p.sql("SELECT group_concat(DISTINCT payload_state) FROM clipboard_snapshot_representation WHERE "
                    "format_id = 'text'"),
              "BlobReady");
    EXPECT_EQ(as_string(p.open_blob(p.sql("SELECT blob_id FROM clipboard_snapshot_representation WHERE "
                                          "format_id = 'text'"))),
              text);
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

// Everything the daemon and the space set-up create in the data and cache roots is owner-only
// from the start, whatever the umask: a first run before any space exists, the space set-up,
// then a run that captures text and an image.
TEST(DaemonFiles, EveryDirectoryIsPrivateAndEveryFileOwnerOnlyWhateverTheUmask) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
        SCOPED_TRACE(fmt::format("umask {:03o}", mask));
        const mode_t saved = ::umask(mask);  // the children inherit it
        Profile p;
        {
            td_test::Child first(p.opts({TD_DAEMON_EXE}));
            ASSERT_TRUE(first.wait_for_out("tandrel-daemon running", 60s)) << first.err_so_far();
            first.signal(SIGTERM);
            EXPECT_EQ(first.wait(30s).exit_code, 0);
        }
        ASSERT_NO_FATAL_FAILURE(p.init_space());
        auto daemon = p.start();
        ASSERT_TRUE(p.first_copy(text_of(1024, "private modes")));
        const Bytes png = png_of(opaque_rgba(noise_rgb(200, 200, 5)), 200, 200);
        p.copy(as_string(png), "image/png");
        ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM clipboard_entry", "2"));
        ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM clipboard_snapshot_representation WHERE payload_state IN "
                               "('Staged', 'Processing')",
                               "0"));
        daemon->signal(SIGTERM);
        expect_clean_stop(*daemon);
        ::umask(saved);

        std::size_t files = 0;
        for (const fs::path& root : {p.root(), p.spool().parent_path()}) {
            ASSERT_TRUE(fs::is_directory(root)) << root;
            EXPECT_EQ(td_test::file_mode(root), 0700u) << root;
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                const auto mode = td_test::file_mode(e.path());
                if (e.is_symlink()) continue;
                if (e.is_directory()) {
                    EXPECT_EQ(mode, 0700u) << e.path();
                } else {
                    EXPECT_EQ(mode, 0600u) << e.path();
                    ++files;
                }
            }
        }
        EXPECT_TRUE(fs::exists(p.db())) << "the walk saw the database";
        EXPECT_GE(files, 5u);
    }
}

// Every connect call of a daemon run with no telemetry settings: local sockets and loopback only.
TEST(DaemonNetwork, ConnectsToNothingButLoopbackAndLocalSockets) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("strace") || !td_test::have_tool("xclip")) GTEST_SKIP() << "strace or xclip missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    const fs::path trace = p.root().parent_path() / "connect.trace";
    auto o = p.opts({"/usr/bin/strace", "-f", "-e", "trace=connect", "-o", trace.string(), TD_DAEMON_EXE});
    for (const char* v : {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                          "OTEL_EXPORTER_OTLP_HEADERS", "SENTRY_DSN", "TD_SEQ_URL", "NO_PROXY", "no_proxy"}) {
        o.env[v] = std::nullopt;
    }
    // Proxy variables point at a listener of our own: the loopback collector must never be
    // reached through it. The "dev" profile exports whatever the telemetry switch says, and a
    // short export delay makes the run export at least once.
    o.env["TD_LOG_PROFILE"] = "dev";
    td_test::HttpReceiver proxy(200);
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        o.env[v] = proxy.url();
    }
    o.env["OTEL_BLRP_SCHEDULE_DELAY"] = "100";
    o.env["OTEL_BSP_SCHEDULE_DELAY"] = "100";
    // The leak checker cannot run in a process being traced: a sanitizer build of the daemon
    // leaves it out here only.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
    td_test::Child traced(o);
    ASSERT_TRUE(traced.wait_for_out("clipboard watcher thread started", 60s)) << traced.out_so_far() << traced.err_so_far();
    ASSERT_TRUE(p.first_copy(text_of(64 * 1024, "network check")));
    std::this_thread::sleep_for(1s);
    const auto pid = std::stoi(td_test::read_file(p.root() / ".daemon-pid"));
    ::kill(pid, SIGTERM);
    auto r = traced.wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    const std::string calls = td_test::read_file(trace);
    std::size_t seen = 0;
    for (std::size_t at = 0; at < calls.size();) {
        auto nl = calls.find('\n', at);
        const std::string line = calls.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? calls.size() : nl + 1;
        if (line.find("connect(") == std::string::npos) continue;
        ++seen;
        const bool local = line.find("AF_UNIX") != std::string::npos || line.find("AF_UNSPEC") != std::string::npos ||
                           line.find("AF_NETLINK") != std::string::npos ||
                           (line.find("AF_INET,") != std::string::npos && line.find("inet_addr(\"127.") != std::string::npos) ||
                           (line.find("AF_INET6") != std::string::npos && line.find("\"::1\"") != std::string::npos);
        EXPECT_TRUE(local) << line;
    }
    EXPECT_GT(seen, 0u) << "the X connection at least";
    EXPECT_EQ(calls.find("sin_port=htons(" + std::to_string(proxy.port()) + ")"), std::string::npos) << calls;
    EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace

namespace {

// History captured before a start is indexed once the daemon is ready; copies made while it runs
// are indexed as they are captured; a start on a current index rebuilds nothing.
TEST(DaemonSearch, HistoryIsIndexedAtStartAndCopiesAsTheyComeIn) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    const std::string marker = "srchmarker";
    {
        auto daemon = p.start();
        ASSERT_TRUE(p.first_copy(marker + " alpha words"));
        p.copy(marker + " beta words");
        ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM clipboard_entry", "2"));
        daemon->signal(SIGTERM);
        expect_clean_stop(*daemon);
    }
    // An index that never completed a rebuild, over a history that exists.
    p.sql("DELETE FROM search_posting; DELETE FROM search_document; "
          "UPDATE search_index_meta SET last_rebuild_completed_at_ms = NULL");

    auto daemon = p.start();
    EXPECT_TRUE(daemon->wait_for_out("search coordinator: rebuild completed successfully", 60s)) << daemon->out_so_far();
    EXPECT_EQ(p.sql("SELECT count(*) FROM search_document"), "2");
    EXPECT_EQ(p.sql("SELECT count(DISTINCT entry_id) FROM search_posting"), "2");
    EXPECT_EQ(p.sql("SELECT count(*) FROM search_document WHERE entry_id NOT IN (SELECT entry_id FROM clipboard_entry)"), "0");
    // Previews are stored sealed: present, and never the copied text.
    EXPECT_EQ(p.sql("SELECT count(*) FROM search_document WHERE text_preview IS NOT NULL AND instr(text_preview, '" + marker +
                    "') = 0"),
              "2");
    EXPECT_EQ(p.sql("SELECT index_version || '|' || search_blocked || '|' || (last_rebuild_completed_at_ms > 0) FROM "
                    "search_index_meta"),
              "search-v7|0|1");

    p.copy(marker + " gamma words");
    ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM clipboard_entry", "3"));
    EXPECT_TRUE(p.wait_sql("SELECT count(*) FROM search_document WHERE entry_id = (SELECT entry_id FROM clipboard_entry "
                           "ORDER BY active_time_ms DESC LIMIT 1)",
                           "1", 120s));
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);

    auto again = p.start();
    EXPECT_TRUE(again->wait_for_out("search coordinator: index is ready", 60s)) << again->out_so_far();
    EXPECT_EQ(again->out_so_far().find("search coordinator: starting rebuild"), std::string::npos);
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait(30s).exit_code, 0);
}

}  // namespace

namespace {

std::string percent_encoded(const std::string& query) {
    std::string encoded;
    for (unsigned char ch : query) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') encoded += static_cast<char>(ch);
        else encoded += fmt::format("%{:02X}", ch);
    }
    return encoded;
}

// The entry ids a search through the local API finds, joined by ","; the status and body when it
// fails.
std::string api_search(const Profile& p, const std::string& query) {
    auto c = td_test::http::connect_when_listening(p.api_port());
    if (!c) return "no connection";
    auto r = c->send("GET", "/search/query?query=" + percent_encoded(query), "",
                     {{"Authorization", "Session " + p.session_token(*c)}});
    if (r.result_int() != 200) return std::to_string(r.result_int()) + " " + r.body();
    const auto body = nlohmann::json::parse(r.body());
    std::string ids;
    for (const auto& hit : body["data"]) ids += (ids.empty() ? "" : ",") + hit["entryId"].get<std::string>();
    return ids;
}

// An index of the previous version is rebuilt once at start, and then a word copied inside a
// sentence finds its entry. A copy stored but missing from the index (its index commit lost with
// the power, or the daemon stopped before indexing it) is indexed at the next start, without a
// rebuild.
TEST(DaemonSearch, AnOlderIndexIsRebuiltOnceAndCopiesMissingFromItAreIndexedAtStart) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    const auto nth_stored = [&p](int n) {
        return p.sql("SELECT entry_id FROM clipboard_entry ORDER BY active_time_ms LIMIT 1 OFFSET " + std::to_string(n));
    };
    {
        auto daemon = p.start();
        ASSERT_TRUE(p.first_copy("see example.com for details"));
        p.copy("getUserName from the server");
        ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM search_document", "2", 120s));
        daemon->signal(SIGTERM);
        expect_clean_stop(*daemon);
    }
    const std::string sentence = nth_stored(0), camel = nth_stored(1);
    p.sql("UPDATE search_index_meta SET index_version = 'search-v2'");

    std::string late;
    {
        auto daemon = p.start();
        ASSERT_TRUE(daemon->wait_for_out("search coordinator: rebuild completed successfully", 60s)) << daemon->out_so_far();
        const std::string out = daemon->out_so_far();
        EXPECT_NE(out.find("search coordinator: index version mismatch, triggering rebuild"), std::string::npos);
        EXPECT_EQ(out.find("search coordinator: starting rebuild"), out.rfind("search coordinator: starting rebuild"));
        for (const char* q : {"example.com", "example", "com", "see example.com for details"}) EXPECT_EQ(api_search(p, q), sentence) << q;
        for (const char* q : {"getUserName", "name", "User", "getUserName from"}) EXPECT_EQ(api_search(p, q), camel) << q;

        p.copy("report-final.pdf attached");
        ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM search_document", "3", 120s));
        late = nth_stored(2);
        daemon->signal(SIGTERM);
        expect_clean_stop(*daemon);
    }
    // The last capture's index rows are gone, as after a power cut that loses the index's last commit.
    p.sql("DELETE FROM search_posting WHERE entry_id = '" + late + "'; DELETE FROM search_document WHERE entry_id = '" + late + "'");

    auto daemon = p.start();
    ASSERT_TRUE(daemon->wait_for_out("search coordinator: index is ready", 60s)) << daemon->out_so_far();
    EXPECT_EQ(daemon->out_so_far().find("search coordinator: starting rebuild"), std::string::npos);
    for (const char* q : {"report-final.pdf", "final.pdf", "pdf", "attached"}) EXPECT_EQ(api_search(p, q), late) << q;
    EXPECT_EQ(api_search(p, "example.com"), sentence);
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

// The entry ids each query finds through the local API, under one session token: the API allows
// a hundred requests a minute.
std::map<std::string, std::string> api_search_all(const Profile& p, const std::vector<std::string>& queries) {
    std::map<std::string, std::string> out;
    std::string session;
    for (const auto& q : queries) {
        auto c = td_test::http::connect_when_listening(p.api_port());
        if (!c) {
            out[q] = "no connection";
            continue;
        }
        if (session.empty()) session = "Session " + p.session_token(*c);
        auto r = c->send("GET", "/search/query?query=" + percent_encoded(q), "", {{"Authorization", session}});
        if (r.result_int() != 200) {
            out[q] = std::to_string(r.result_int()) + " " + r.body();
            continue;
        }
        std::vector<std::string> ids;
        const auto body = nlohmann::json::parse(r.body());
        for (const auto& hit : body["data"]) ids.push_back(hit["entryId"].get<std::string>());
        std::sort(ids.begin(), ids.end());
        out[q] = "";
        for (const auto& id : ids) out[q] += (out[q].empty() ? "" : ",") + id;
    }
    return out;
}

// A copy made for a search test, and the queries that should find it.
struct SearchedCopy {
    std::string data;
    std::string target;  // the selection target; empty: text
    std::vector<std::string> queries;
};

// Copies each of `copies` in order on the started daemon, each stored before the next, and waits
// until all of them are indexed. Returns their entry ids in the order of the copies, or nothing
// when a wait failed (a failure is added then).
std::vector<std::string> copy_and_index(const Profile& p, td_test::Child& daemon, const std::vector<SearchedCopy>& copies) {
    if (!p.first_copy(copies[0].data)) return {};
    for (std::size_t i = 1; i < copies.size(); ++i) {
        p.copy(copies[i].data, copies[i].target);
        if (!p.wait_sql("SELECT count(*) FROM clipboard_entry", std::to_string(i + 1))) {
            ADD_FAILURE() << daemon.out_so_far();
            return {};
        }
    }
    if (!p.wait_sql("SELECT count(*) FROM search_document", std::to_string(copies.size()), 120s)) return {};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < copies.size(); ++i)
        ids.push_back(p.sql("SELECT entry_id FROM clipboard_entry ORDER BY rowid LIMIT 1 OFFSET " + std::to_string(i)));
    return ids;
}

// The queries of `copies` in order, and for each the copy it should find.
struct Queries {
    std::vector<std::string> asked;
    std::map<std::string, std::size_t> copy_of;
};

Queries queries_of(const std::vector<SearchedCopy>& copies) {
    Queries out;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        for (const auto& q : copies[i].queries) {
            out.asked.push_back(q);
            out.copy_of[q] = i;
        }
    }
    return out;
}

// Copied texts are found by their two-character Korean and Japanese words and by a run of the
// pieces inside a longer word, as text and as links.
TEST(DaemonSearch, KoreanAndJapaneseWordsAndRunsInsideLongerWordsAreFound) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    const std::vector<SearchedCopy> copies = {
        {"안녕하세요 세계", "", {"안녕", "세계"}},
        {"한국 사람 한국어", "", {"한국", "사람"}},
        {"학생", "", {"학생"}},
        {"ペン と データ", "", {"ペン"}},
        {"visit www.example.com today", "", {}},
        {"https://www.shop.org/cart\r\nhttps://docs.example.com/start\r\n", "text/uri-list", {"shop.org"}},
        {"github.com/acme/widget-tools", "", {"widget-tools"}},
        {"report-final.pdf", "", {"report-final"}},
        {"CamelCaseWord.method_name()", "", {"method_name"}},
        {"/usr/local/bin/tool", "", {"/usr/local"}},
        {"v1.2.3", "", {"1.2.3"}},
    };
    auto daemon = p.start();
    const auto ids = copy_and_index(p, *daemon, copies);
    ASSERT_EQ(ids.size(), copies.size());
    auto queries = queries_of(copies);
    // In a sentence and in a link list alike.
    queries.asked.push_back("example.com");
    const auto found = api_search_all(p, queries.asked);
    for (const auto& [q, i] : queries.copy_of) EXPECT_EQ(found.at(q), ids[i]) << q;
    EXPECT_EQ(found.at("example.com"), std::min(ids[4], ids[5]) + "," + std::max(ids[4], ids[5]));
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

// The words a user sees in ordinary copies find them through the local API: next to any
// punctuation, glued to Korean particles, inside Chinese and Japanese without spaces, in a link
// list and a file list by their own address, typed with punctuation around them; "and" alone is
// a word, not an operator over nothing.
TEST(DaemonSearch, EveryWordAUserSeesInACopyFindsIt) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    const fs::path file = p.root().parent_path() / "my-project" / "src" / "main.rs";
    fs::create_directories(file.parent_path());
    td_test::write_file(file, "fn main() {}\n");
    const std::vector<SearchedCopy> copies = {
        {"clone github.com/acme/widget-tools, then build", "", {"widget-tools", "acme/widget-tools"}},
        {"we sent (report-final), then left", "", {"report-final"}},
        {"run `make-install` now; key=foo-bar;", "", {"make-install", "foo-bar"}},
        {"write to name@corp-mail.com or see /var/log/syslog,", "", {"corp-mail.com", "log/syslog"}},
        {"[docs](https://example.com/docs/intro) then https://shop.example/s?q=red-shoes", "", {"docs/intro", "red-shoes"}},
        {"请下载my-app.tar.gz文件", "", {"my-app.tar.gz"}},
        {"github.com/acme/widget-toolsを使う", "", {"使う"}},
        {"GitHub에서 받은 파일 Python으로 iPhone을 2026년 이 책은 정말 좋다", "", {"GitHub", "python", "iphone", "2026", "책"}},
        {"https://github.com/acme/widget-tools?tab=readme#install\r\n", "text/uri-list",
         {"https://github.com/acme/widget-tools?tab=readme#install", "github.com/acme"}},
        {"file://" + file.string() + "\n", "text/uri-list", {"src/main.rs", "my-project/src/main.rs"}},
        {"/usr/local/bin/tool /etc/hosts ~/.bashrc --verbose=true", "", {"/usr", "/bin", "/etc", ".bashrc", "--verbose"}},
        {"the quick brown fox jumps over the lazy dog", "", {"quick?", "(lazy)", "fox.", "\"quick brown\""}},
        {"C'est l'été à l'hôpital, Straße İSTANBUL ＡＢＣ１２３ 🎉", "", {"été", "hôpital", "STRASSE", "istanbul", "123", "🎉"}},
        {"std::vector<int> getUser_name", "", {"std::vector", "user_name"}},
        {"salt and pepper", "", {"and"}},
    };
    auto daemon = p.start();
    const auto ids = copy_and_index(p, *daemon, copies);
    ASSERT_EQ(ids.size(), copies.size());
    const auto queries = queries_of(copies);
    const auto found = api_search_all(p, queries.asked);
    for (const auto& [q, i] : queries.copy_of) {
        const std::string& got = found.at(q);
        EXPECT_NE(("," + got + ",").find("," + ids[i] + ","), std::string::npos) << q << ": " << got;
    }
    // "and" finds the copy that holds it, not every entry.
    EXPECT_EQ(found.at("and"), ids[queries.copy_of.at("and")]);
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

// Asks for a rebuild through the local API; true when it was accepted.
bool api_rebuild(const Profile& p) {
    auto c = td_test::http::connect_when_listening(p.api_port());
    if (!c) return false;
    auto r = c->send("POST", "/search/rebuild", "", {{"Authorization", "Session " + p.session_token(*c)}});
    EXPECT_EQ(r.result_int(), 202u) << r.body();
    return r.result_int() == 202;
}

// Copies over 16 KiB are stored as blob files; each is found live, after the start-up walk puts
// back what the index lost, after a rebuild asked through the API and after a start that rebuilds
// for another index version: a list by a word at its start and one past its first 16 KiB, a text
// by a word at its start (only its first 1,000 characters are indexed).
TEST(DaemonSearch, CopiesStoredAsBlobsAreFoundLiveAndAfterEveryRebuild) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    const fs::path dir = p.root().parent_path() / "many-files";
    fs::create_directories(dir);
    std::string files;
    for (int i = 0; i < 400; ++i) {
        const std::string name = i == 0     ? "openingfile.txt"
                                 : i == 399 ? "closingfile.txt"
                                            : fmt::format("file{:03}-quarterly-summary-document.txt", i);
        td_test::write_file(dir / name, "x");
        files += "file://" + (dir / name).string() + "\r\n";
    }
    std::string links = "https://openinglink.example.org/start\r\n";
    for (int i = 1; i < 299; ++i) links += fmt::format("https://host-{0}.example.org/section/page-{0}-with-a-longer-name\r\n", i);
    links += "https://closinglink.example.org/end\r\n";
    const std::string text = text_of(20'000, "openingword") + " closingword";
    ASSERT_GT(files.find("closingfile"), 16'384u);
    ASSERT_GT(links.find("closinglink"), 16'384u);

    {
        // The first start builds the index from the seed; the copies after it are indexed live.
        auto daemon = p.start();
        ASSERT_TRUE(p.first_copy("seed words"));
        daemon->signal(SIGTERM);
        expect_clean_stop(*daemon);
    }
    std::vector<std::string> ids;
    const auto expect_found = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto found = api_search_all(p, {"openingword", "openingfile", "closingfile", "openinglink", "closinglink", "closingword"});
        EXPECT_EQ(found.at("openingword"), ids[0]);
        EXPECT_EQ(found.at("openingfile"), ids[1]);
        EXPECT_EQ(found.at("closingfile"), ids[1]);
        EXPECT_EQ(found.at("openinglink"), ids[2]);
        EXPECT_EQ(found.at("closinglink"), ids[2]);
        EXPECT_EQ(found.at("closingword"), "");
    };
    {
        auto daemon = p.start();
        ASSERT_TRUE(daemon->wait_for_out("search coordinator: rebuild completed successfully", 60s)) << daemon->out_so_far();
        p.copy(text);
        ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM clipboard_entry", "2"));
        p.copy(files, "text/uri-list");
        ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM clipboard_entry", "3"));
        p.copy(links, "text/uri-list");
        ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM clipboard_entry", "4"));
        ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM search_document", "4", 120s));
        for (int i = 1; i < 4; ++i)
            ids.push_back(p.sql("SELECT entry_id FROM clipboard_entry ORDER BY rowid LIMIT 1 OFFSET " + std::to_string(i)));
        expect_found("live");
        // Each of them is a blob file by now.
        ASSERT_TRUE(p.wait_sql("SELECT count(DISTINCT r.event_id) FROM clipboard_snapshot_representation r JOIN clipboard_entry e ON "
                               "e.event_id = r.event_id WHERE r.payload_state = 'BlobReady'",
                               "3"));
        daemon->signal(SIGTERM);
        expect_clean_stop(*daemon);
    }
    // Their index rows are lost, as after a power cut.
    for (const auto& id : ids)
        p.sql("DELETE FROM search_posting WHERE entry_id = '" + id + "'; DELETE FROM search_document WHERE entry_id = '" + id + "'");
    {
        auto daemon = p.start();
        ASSERT_TRUE(daemon->wait_for_out("search coordinator: index is ready", 60s)) << daemon->out_so_far();
        EXPECT_EQ(daemon->out_so_far().find("search coordinator: starting rebuild"), std::string::npos);
        expect_found("after the start-up walk");
        ASSERT_TRUE(api_rebuild(p));
        ASSERT_TRUE(daemon->wait_for_out("search coordinator: rebuild completed successfully", 60s)) << daemon->out_so_far();
        expect_found("after a rebuild through the API");
        daemon->signal(SIGTERM);
        expect_clean_stop(*daemon);
    }
    p.sql("UPDATE search_index_meta SET index_version = 'search-v5'");
    auto daemon = p.start();
    ASSERT_TRUE(daemon->wait_for_out("search coordinator: rebuild completed successfully", 60s)) << daemon->out_so_far();
    expect_found("after a start that rebuilds");
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

// The clock steps back between two copies, and the daemon stops before the second one's index
// write reaches the disk: the next start indexes it, though it is older than the entry the index
// holds, without a rebuild; and a start after that walks no entry again.
TEST(DaemonSearch, ACopyStoredAfterTheClockSteppedBackIsIndexedAtTheNextStart) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    Profile p;
    ASSERT_NO_FATAL_FAILURE(p.init_space());
    std::string first, second;
    {
        auto daemon = p.start();
        ASSERT_TRUE(p.first_copy("harbor lights before"));
        daemon->signal(SIGTERM);
        expect_clean_stop(*daemon);
    }
    {
        // The first index is built from the history at this start; the next copy is indexed live.
        auto daemon = p.start();
        ASSERT_TRUE(daemon->wait_for_out("search coordinator: rebuild completed successfully", 60s)) << daemon->out_so_far();
        p.copy("lantern glow after");
        ASSERT_TRUE(p.wait_sql("SELECT count(*) FROM search_document", "2", 120s));
        daemon->signal(SIGKILL);
        daemon->wait(30s);
    }
    first = p.sql("SELECT entry_id FROM clipboard_entry ORDER BY rowid LIMIT 1");
    second = p.sql("SELECT entry_id FROM clipboard_entry ORDER BY rowid LIMIT 1 OFFSET 1");
    // The second copy was stored an hour "before" the first, by a clock set back, and its index
    // rows were lost with the crash.
    p.sql("UPDATE clipboard_entry SET active_time_ms = (SELECT active_time_ms FROM clipboard_entry WHERE entry_id = '" +
          first + "') - 3600000 WHERE entry_id = '" + second + "'; DELETE FROM search_posting WHERE entry_id = '" + second +
          "'; DELETE FROM search_document WHERE entry_id = '" + second + "'");

    auto daemon = p.start();
    ASSERT_TRUE(daemon->wait_for_out("search coordinator: index is ready", 60s)) << daemon->out_so_far();
    EXPECT_EQ(daemon->out_so_far().find("search coordinator: starting rebuild"), std::string::npos);
    EXPECT_EQ(api_search_all(p, {"lantern", "harbor"}),
              (std::map<std::string, std::string>{{"lantern", second}, {"harbor", first}}));
    EXPECT_EQ(p.sql("SELECT caught_up_entry_rowid = (SELECT max(rowid) FROM clipboard_entry) FROM search_index_meta"), "1");
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

}  // namespace

}  // namespace e2e_daemon_capture_test
