// The real daemon with its peer node: the start-up snapshot lines, the identity and listen port
// kept across restarts, the protocols offered, the blob store sweep and failure, the move of a
// first-build profile's stand-in fingerprint, and no secret-key byte outside the secret store.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon_options.hpp"
#include "td_infra/network/identity_store.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "td_platform/secure_storage/secure_storage.hpp"
#include "td_test/child_process.hpp"
#include "td_test/profile.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/blobs/store.hpp"
#include "tdlib/p2p/endpoint.hpp"

namespace e2e_daemon_peer_node_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using td_e2e::daemon_opts;
using td_e2e::log_events;
using td_e2e::to_hex;

fs::path data_root(const td_test::TempDir& home) { return home / "data" / td_test::app_dir_name(home); }

// The node's blob store directory carries the profile's name.
fs::path blob_store(const td_test::TempDir& home) { return data_root(home) / ("node-blobs_" + td_test::private_profile(home)); }

// The node's id in hex and the one address it listens on, with the port; the tests compare both
// across restarts and dial with them.
struct Snapshot {
    std::string endpoint_id;
    std::string address;
};

// The post-bind and post-spawn snapshots of the latest start.
Snapshot latest_snapshot(const td_test::TempDir& home) {
    auto events = log_events(home, "endpoint published address snapshot");
    // The log files may hold earlier starts too, so only the last two events are taken. After two
    // starts there are four, and those at 2 and 3 belong to the latest.
    EXPECT_GE(events.size(), 2u);
    if (events.size() < 2) return {};
    const auto& bind = events[events.size() - 2];
    const auto& spawn = events.back();
    EXPECT_EQ(bind["stage"], "post-bind");
    EXPECT_EQ(spawn["stage"], "post-spawn");
    EXPECT_EQ(spawn["relay_url_count"], 0);
    EXPECT_EQ(spawn["ip_addr_count"], 1);
    // The log field is a string that itself holds a JSON array, so it is parsed a second time.
    auto addrs = nlohmann::json::parse(spawn["ip_addrs"].get<std::string>());
    return {spawn["endpoint_id"], addrs.at(0)};
}

// Waits until the process has ended, which a test needs before it starts another daemon on the
// same profile or opens its stores itself.
void stop(td_test::Child& daemon) {
    daemon.signal(SIGTERM);
    auto r = daemon.wait(20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Written without the closing "=" signs, so that a search for the result finds the padded and the
// unpadded form alike. A key of 32 bytes gives ten full groups and two bytes over: 40 + 3 = 43
// characters.
std::string to_base64(std::span<const std::uint8_t> b, bool url) {
    const char* t = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    std::size_t i = 0;
    for (; i + 2 < b.size(); i += 3) {
        // Three bytes make 24 bits, cut into four groups of six from the top.
        const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        s += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // One byte left over gives two characters, two bytes give three; the missing low bits are
    // zero.
    if (i + 1 == b.size()) {
        const unsigned v = b[i] << 16;
        s += {t[v >> 18], t[(v >> 12) & 63]};
    } else if (i + 2 == b.size()) {
        const unsigned v = (b[i] << 16) | (b[i + 1] << 8);
        s += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63]};
    }
    return s;
}

}  // namespace

TEST(DaemonPeerNode, StartsTheNodeKeepsIdentityAndPortAndOffersOnlyWhatIsInstalled) {
    td_test::TempDir home;
    Snapshot first;
    {
        // The block ends the first daemon's life before the second one starts on the same home.
        td_test::Child daemon(daemon_opts(home));
        ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();
        first = latest_snapshot(home);
        // Fatal, because the id is decoded and dereferenced below without another check.
        ASSERT_EQ(first.endpoint_id.size(), 64u);
        EXPECT_TRUE(first.address.starts_with("127.0.0.1:")) << first.address;

        // One dial per protocol: the blob store's, pairing, presence, clipboard and transfer progress are served.
        tdlib::async::Runtime rt({.worker_threads = 1});
        tdlib::p2p::EndpointConfig cfg;
        cfg.secret_seed.fill(0x42);
        cfg.bind_ip = "127.0.0.1";
        auto dialler = tdlib::p2p::Endpoint::bind(rt.executor(), cfg).value();
        // The target is built only from what the daemon logged, so the dials also show that the
        // logged id and address lead to the node.
        tdlib::p2p::DialAddress to{*tdlib::p2p::EndpointId::from_hex(first.endpoint_id), {},
                                   {*tdlib::p2p::SocketAddr::parse(first.address)}};
        for (std::string alpn : {"tandrel/blobs/0", "/tandrel/pairing/1", "tandrel/presence/0", "tandrel/clipboard/0",
                                 "tandrel/transfer-progress/0", "unknown/0"}) {
            auto c = rt.block_on(dialler->connect(to, alpn));
            if (alpn != "unknown/0") {
                EXPECT_TRUE(c.has_value()) << c.error().to_string();
            } else {
                ASSERT_FALSE(c.has_value()) << alpn;
                // The refusal must be about the protocol; a timeout or another connection error
                // would not show that the node turned it down.
                EXPECT_EQ(c.error().kind, tdlib::p2p::ConnectError::Kind::AlpnRejected) << alpn;
            }
        }
        dialler->close();
        stop(daemon);
    }
    td_test::Child again(daemon_opts(home));
    ASSERT_TRUE(again.wait_for_out("tandrel-daemon running", 60s)) << again.err_so_far();
    const auto second = latest_snapshot(home);
    EXPECT_EQ(second.endpoint_id, first.endpoint_id);
    // The address includes the port, so this also shows that the second start took the same port
    // again.
    EXPECT_EQ(second.address, first.address);
    stop(again);

    // The key is in the secret store and in no other file of the profile, in no log line.
    auto secrets = td_platform::secure_storage::FileSecureStorage::open(data_root(home) / "keyring").value();
    auto key = secrets->get(td_infra::network::identity_store::kIdentityKey).value();
    ASSERT_TRUE(key.has_value());
    ASSERT_EQ(key->size(), 32u);
    // The key could leak as text as well as raw, so it is sought as lower-case hex, in both base64
    // alphabets and, in the loop, as plain bytes.
    const std::vector<std::string> forms = {to_hex(*key), to_base64(*key, false), to_base64(*key, true)};
    std::size_t scanned = 0;
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
        if (!e.is_regular_file()) continue;
        // Exempts only files directly inside the keyring directory; anything in a directory below
        // it would still be scanned.
        if (e.path().parent_path() == data_root(home) / "keyring") continue;
        const auto bytes = td_test::read_file(e.path());
        ++scanned;
        for (const auto& f : forms) EXPECT_EQ(bytes.find(f), std::string::npos) << e.path();
        EXPECT_EQ(bytes.find(std::string(key->begin(), key->end())), std::string::npos) << e.path();
    }
    // Guards against a search that passes because it found nothing to read: at least four files
    // must have been scanned.
    EXPECT_GT(scanned, 3u);
}

TEST(DaemonPeerNode, StartSweepsAutomaticBlobTagsAndAnUnopenableStoreEndsIt) {
    td_test::TempDir home;
    // No daemon has run on this home yet, so the test has to create the directory that will hold
    // the store.
    fs::create_directories(data_root(home));
    {
        // The test fills the store itself. The block closes it again before the daemon opens the
        // same directory.
        tdlib::async::Runtime rt({.worker_threads = 1});
        auto store = tdlib::blobs::Store::open(blob_store(home)).value();
        // The closure is a temporary that the coroutine uses through its captures. It lives until
        // the end of this statement, and block_on returns before that.
        rt.block_on([&]() -> boost::asio::awaitable<void> {
            for (std::string tag : {"auto-a", "auto-b", "entry-1"}) {
                // Each blob holds the name of its own tag, so the three contents differ.
                auto bytes = std::make_shared<const tdlib::blobs::Bytes>(tag.begin(), tag.end());
                std::optional<std::string> tagged = tag;
                EXPECT_TRUE((co_await store->add_bytes(bytes, std::move(tagged))).has_value());

            }
        }());
    }
    {
        td_test::Child daemon(daemon_opts(home));
        ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();
        auto swept = log_events(home, "swept stale automatic blob tags");
        ASSERT_EQ(swept.size(), 1u);
        // The two tags that begin with "auto-" are removed; "entry-1" has to stay, which the
        // reopened store confirms below.
        EXPECT_EQ(swept[0]["removed"], 2);
        stop(daemon);
    }
    {
        tdlib::async::Runtime rt({.worker_threads = 1});
        auto store = tdlib::blobs::Store::open(blob_store(home)).value();
        auto tags = rt.block_on(store->list_tags()).value();
        ASSERT_EQ(tags.size(), 1u);
        EXPECT_EQ(tags[0].name, "entry-1");
    }

    fs::remove_all(blob_store(home));
    // A regular file now stands where the store's directory should be, so the store can't be
    // opened.
    std::ofstream(blob_store(home)) << "in the way";
    td_test::Child failing(daemon_opts(home));
    // No signal is sent: the daemon has to end by itself, and with a failure code.
    auto r = failing.wait(30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
    // Both output streams are searched together, so the test doesn't depend on which one carries
    // the message.
    EXPECT_NE((r.out + r.err).find("Slice 1+ assembly build failed: initialising the blob store failed: "),
              std::string::npos)
        << r.out << r.err;
}

TEST(DaemonPeerNode, AFirstBuildProfileGetsItsOwnerRowMovedToTheNodeIdentity) {
    td_test::TempDir home;
    td_test::ChildOptions init;
    init.argv = {TD_INIT_SPACE_EXE, "--passphrase", "pw", "--device-name", "Box", "--cheap-kdf", "--legacy-identity"};
    td_test::use_private_profile(init, home);
    auto made = td_test::run_child(init, 60s);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const auto legacy_file = data_root(home) / "vault" / "local_identity_fingerprint.txt";
    // Shows that the profile really starts in the old state; without this the check at the end
    // that the file is gone would prove nothing.
    ASSERT_TRUE(fs::exists(legacy_file));
    // Runs one query with the command-line tool and cuts the trailing newline, so the results can
    // be compared directly. It is used only before the daemon starts and after it has stopped.
    auto sql = [&](const std::string& q) {
        auto r = td_test::run_child({.argv = {"/usr/bin/sqlite3", (data_root(home) / "tandrel.db").string(), q}}, 20s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    };
    const auto legacy_fp = sql("SELECT identity_fingerprint FROM space_member");
    // The move may change only the fingerprint, so the id and name are kept here and compared at
    // the end.
    const auto device = sql("SELECT device_id || '|' || device_name FROM space_member");

    td_test::Child daemon(daemon_opts(home));
    ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();
    const auto snap = latest_snapshot(home);
    stop(daemon);

    auto id = tdlib::p2p::EndpointId::from_hex(snap.endpoint_id).value();
    // The expected fingerprint is worked out from the endpoint id in the log, independently of
    // what the daemon wrote to the database.
    const auto real = td_infra::security::identity_fingerprint::IdentityFingerprintAdapter().derive_fingerprint(id.bytes).value();
    const auto now = sql("SELECT identity_fingerprint FROM space_member");
    // Differing from the old value is not enough; the next check requires that it belongs to this
    // node's identity.
    EXPECT_NE(now, legacy_fp);
    EXPECT_TRUE(td_core::IdentityFingerprint::matches(now, real.as_str())) << now << " vs " << real.as_str();
    EXPECT_EQ(sql("SELECT device_id || '|' || device_name FROM space_member"), device);
    EXPECT_FALSE(fs::exists(legacy_file));
}

}  // namespace e2e_daemon_peer_node_test
