// Two real daemons paired into one space through their local APIs, as their shells pair them:
// they find their node identities and each other, B is reached again at its stable port after a
// restart, a wrong passphrase admits nobody, copies made on A reach B's clipboard, history, search
// and shell (text, a large image, files), a copy made while B is away is not sent later, and a node
// outside the space can neither send to B nor fetch A's blobs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "td_infra/network/clipboard_wire.hpp"
#include "td_test/images.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/endpoint.hpp"
#include "two_daemons.hpp"

namespace two_devices_two_devices_test {

using namespace std::chrono_literals;

namespace {

using td_e2e::DeviceUnderTest;
using td_e2e::TwoDevices;

// A member list (GET /paired-devices) as device id -> device name.
using Names = std::map<std::string, std::string>;
Names names_of(const nlohmann::json& members) {
    Names out;
    if (members.is_array())
        for (const auto& m : members) out[m.value("peerId", "")] = m.value("deviceName", "");
    return out;
}

// The entry of `peers` (GET /peers or /paired-devices) for `device_id`, or null.
nlohmann::json entry_for(const nlohmann::json& peers, const std::string& device_id) {
    if (peers.is_array())
        for (const auto& p : peers)
            if (p.value("peerId", "") == device_id) return p;
    return nullptr;
}

// Asks `from` to probe its peers now, and waits until its roster shows `to` as `connected`.
bool shows_connected(DeviceUnderTest& from, DeviceUnderTest& to, bool connected) {
    return td_e2e::poll_until(
        [&] {
            (void)from.api().call("POST", "/presence/refresh");
            auto peer = entry_for(from.api().get_json("/peers"), to.device_id());
            return peer.is_object() && peer.value("connected", !connected) == connected;
        },
        30s, 200ms);
}

// The `data` of a local API answer.
nlohmann::json data_of(const td_test::http::Reply& r) {
    EXPECT_EQ(r.result_int(), 200u) << r.body();
    auto j = nlohmann::json::parse(r.body(), nullptr, false);
    return j.is_object() && j.contains("data") ? j["data"] : nlohmann::json();
}

// Waits until B's clipboard gives `bytes` as `target`.
bool reaches_clipboard(DeviceUnderTest& d, const std::string& bytes, const std::string& target = "",
                       std::chrono::milliseconds limit = 30s) {
    return td_e2e::poll_until([&] { return td_test::xclip_paste(d.display(), target) == bytes; }, limit, 100ms);
}

std::string fingerprint_of(const tdlib::p2p::EndpointId& id) {
    return td_infra::security::identity_fingerprint::IdentityFingerprintAdapter().derive_fingerprint(id.bytes).value().ungrouped();
}

}  // namespace

TEST(TwoDevices, PairThroughTheirLocalApisAndReachEachOtherAgainAfterBRestarts) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    auto redeemed = t.pair_and_start();
    ASSERT_TRUE(redeemed);
    const std::string a_id = data_of(t.a.api().call("GET", "/device/me"))["peerId"];
    const std::string b_id = data_of(t.b.api().call("GET", "/device/me"))["peerId"];
    EXPECT_EQ(a_id, t.a.device_id());
    EXPECT_EQ(b_id, t.b.device_id());
    EXPECT_EQ(redeemed->answer["sponsorDeviceId"], a_id);
    EXPECT_EQ(redeemed->answer["selfDeviceId"], b_id);

    // A's shell hears that B was admitted.
    auto completed = t.a.events().wait_for("setup.pairingCompleted");
    ASSERT_TRUE(completed);
    EXPECT_EQ((*completed)["topic"], "setup");
    const td_e2e::Event admitted = {{"joinerDeviceId", b_id}, {"reason", nullptr}, {"sponsorDeviceId", a_id}, {"success", true}};
    EXPECT_EQ((*completed)["payload"].dump(), admitted.dump());

    // Each lists the other under its device name; both are set up, and A's invitation was taken.
    EXPECT_EQ(names_of(t.a.api().get_json("/paired-devices")), (Names{{b_id, "B"}}));
    EXPECT_EQ(names_of(t.b.api().get_json("/paired-devices")), (Names{{a_id, "A"}}));
    const auto a_state = t.a.api().get_json("/v2/setup/state");
    EXPECT_EQ(a_state["hasCompleted"], true);
    EXPECT_TRUE(a_state.contains("currentInvitation") && a_state["currentInvitation"].is_null()) << a_state.dump();
    EXPECT_EQ(t.b.api().get_json("/v2/setup/state")["hasCompleted"], true);
    EXPECT_TRUE(shows_connected(t.a, t.b, true));
    EXPECT_TRUE(shows_connected(t.b, t.a, true));

    // Each daemon runs under the node identity it paired with, found in its own secret store.
    const auto a_at = t.a.dial_address();
    const auto b_at = t.b.dial_address();
    ASSERT_TRUE(a_at && b_at);
    EXPECT_EQ(t.b.sql("SELECT identity_fingerprint FROM space_member WHERE device_id = '" + a_id + "'"),
              fingerprint_of(a_at->id));
    EXPECT_EQ(t.a.sql("SELECT identity_fingerprint FROM space_member WHERE device_id = '" + b_id + "'"),
              fingerprint_of(b_at->id));
    EXPECT_NE(a_at->id, b_at->id);

    // B goes away: A finds it offline. B comes back on its profile: same identity, same port, and A,
    // which only knows the address stored at pairing, reaches it again.
    t.b.stop();
    EXPECT_TRUE(shows_connected(t.a, t.b, false));
    t.b.start();
    const auto b_again = t.b.dial_address();
    ASSERT_TRUE(b_again);
    EXPECT_EQ(b_again->id, b_at->id);
    EXPECT_EQ(b_again->direct, b_at->direct);
    EXPECT_TRUE(shows_connected(t.a, t.b, true));
}

// A device that redeems with the wrong passphrase joins nothing, and nobody's roster changes.
TEST(TwoDevices, AThirdDeviceRedeemingWithAWrongPassphraseIsRefused) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    DeviceUnderTest c("C");
    t.start(c);
    const auto on_a = names_of(t.a.api().get_json("/paired-devices"));
    const auto on_c = names_of(c.api().get_json("/paired-devices"));

    const auto refused = t.pair_through_api(t.a, c, "not the passphrase");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.answer, (nlohmann::json{{"code", "bad_request"}, {"message", "wrong passphrase"}}));
    EXPECT_EQ(names_of(t.a.api().get_json("/paired-devices")), on_a);
    EXPECT_EQ(names_of(c.api().get_json("/paired-devices")), on_c);
    EXPECT_EQ(c.api().get_json("/v2/setup/state")["hasCompleted"], false);
}

// B's shell sees the copy arrive and can read it from its history and find it by a word of it,
// through the entry's own index document: no rebuild runs for it.
TEST(TwoDevices, TextCopiedOnAIsOnBsClipboardInItsHistoryAndSearchable) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    t.b.extra_env["TD_LOG"] = "info,td_desktop::daemon::workers::inbound_clipboard_sync=debug";
    ASSERT_TRUE(t.pair_and_start());
    nlohmann::json status_before;
    ASSERT_TRUE(td_e2e::poll_until(
        [&] {
            status_before = data_of(t.b.api().call("GET", "/search/status"));
            return status_before.value("state", "") == "ready";
        },
        30s, 100ms))
        << status_before.dump();

    const std::string word = "quokka" + std::to_string(::getpid());
    const std::string text = "copied on A, pasted on B: " + word + " " + t.a.profile();
    ASSERT_EQ(t.a.copy(text), 1);
    EXPECT_TRUE(reaches_clipboard(t.b, text));

    // B stored it as an entry from another device, once: its own watcher does not capture the
    // write again, and B sends nothing on.
    auto applied = t.b.wait_for_log("inbound clipboard applied; broadcasting WS event");
    ASSERT_EQ(applied.size(), 1u);
    const std::string entry_id = applied[0].value("entry_id", "");
    const auto listed = data_of(t.b.api().call("GET", "/clipboard/entries"));
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], entry_id);
    EXPECT_EQ(listed[0]["contentType"], "text/plain");
    EXPECT_EQ(data_of(t.b.api().call("GET", "/clipboard/entries/" + entry_id))["content"], text);
    EXPECT_TRUE(t.b.logs("outbound: dispatch_capture completed").empty());
    EXPECT_EQ(t.a.entry_count(), 1);
    auto sent = t.a.wait_for_log("outbound: dispatch_capture completed");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["accepted"], 1);
    EXPECT_EQ(sent[0]["offline"], 0);

    // The shells: B's hears of the entry while it is on its way, then as remote content; A's of its
    // own copy as local content.
    const auto is_entry = [&](const td_e2e::Event& p) { return p.value("entryId", "") == entry_id; };
    ASSERT_TRUE(t.b.events().wait_for("clipboard.new_content", is_entry));
    std::vector<std::string> on_b;
    for (const auto& e : t.b.events().all())
        if (e.value("topic", "") == "clipboard" && is_entry(e["payload"])) on_b.push_back(e.value("type", ""));
    EXPECT_EQ(on_b, (std::vector<std::string>{"clipboard.incoming_pending", "clipboard.new_content"}));
    EXPECT_EQ(t.b.events().of_type("clipboard.new_content").back()["payload"]["origin"], "remote");
    auto on_a = t.a.events().wait_for("clipboard.new_content");
    ASSERT_TRUE(on_a);
    EXPECT_EQ((*on_a)["payload"]["origin"], "local");
    EXPECT_EQ((*on_a)["payload"]["entryId"], t.a.sql("SELECT entry_id FROM clipboard_entry"));

    nlohmann::json found;
    EXPECT_TRUE(td_e2e::poll_until(
        [&] {
            found = data_of(t.b.api().call("GET", "/search/query?query=" + word));
            return found.is_array() && !found.empty();
        },
        30s, 200ms))
        << found.dump();
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["entryId"], entry_id);
    EXPECT_EQ(data_of(t.b.api().call("GET", "/search/status")), status_before);
    const auto indexed = t.b.wait_for_log("search: indexed captured entry");
    ASSERT_EQ(indexed.size(), 1u);
    EXPECT_EQ(indexed[0]["entry_id"], entry_id);
}

TEST(TwoDevices, ACopyMadeWhileBIsAwayIsNotSentWhenItComesBack) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    t.b.stop();
    const std::string missed = "copied while B was away";
    ASSERT_EQ(t.a.copy(missed), 1);
    auto reports = t.a.wait_for_log("outbound: dispatch_capture completed");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["offline"], 1);
    EXPECT_EQ(reports[0]["accepted"], 0);

    // Back on its profile, B gets the next copy and never the one it missed.
    t.b.start();
    const std::string next = "copied once B was back";
    ASSERT_EQ(t.a.copy(next), 2);
    EXPECT_TRUE(reaches_clipboard(t.b, next));
    reports = t.a.wait_for_log("outbound: dispatch_capture completed", 2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1]["accepted"], 1);
    ASSERT_EQ(t.b.wait_for_log("inbound clipboard applied; broadcasting WS event").size(), 1u);
    const auto listed = data_of(t.b.api().call("GET", "/clipboard/entries"));
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["preview"], next);
}

// The last event of a device's log files.
nlohmann::json last_log_event(const DeviceUnderTest& d) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(d.data_root() / "logs", ec)) files.push_back(f.path());
    std::sort(files.begin(), files.end());
    nlohmann::json last;
    for (const auto& f : files) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) last = std::move(j);
        }
    }
    return last;
}

// A daemon stopped while its peer node, its keep-alive timers and its presence watchdogs are busy
// logs nothing after "tandrel-daemon stopped": B while A is connected to it, then A with B gone.
TEST(TwoDevices, EachDaemonStoppedWithItsPeersActiveLogsItsStopLast) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    for (auto* d : {&t.a, &t.b}) {
        d->extra_env["TD_LOG"] = "debug";
        d->extra_env["TD_PEER_KEEPALIVE_MS"] = "100";
    }
    ASSERT_TRUE(t.pair_and_start());
    ASSERT_EQ(t.a.copy("copied before the stops"), 1);
    EXPECT_TRUE(reaches_clipboard(t.b, "copied before the stops"));
    EXPECT_TRUE(shows_connected(t.a, t.b, true));
    for (auto* d : {&t.b, &t.a}) {
        SCOPED_TRACE(d->name());
        d->stop();
        const auto last = last_log_event(*d);
        EXPECT_EQ(last.value("message", ""), "tandrel-daemon stopped") << last.dump();
    }
}

// Large images and files travel as blobs that B fetches from A.
TEST(TwoDevices, A2MiBImageCopiedOnAIsOnBsClipboardAndInItsHistory) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    const auto png = td_test::noise_png(836, 836, 7);
    const std::string bytes(png.begin(), png.end());
    ASSERT_GT(bytes.size(), 2'000'000u);
    ASSERT_EQ(t.a.copy(bytes, "image/png"), 1);
    EXPECT_TRUE(reaches_clipboard(t.b, bytes, "image/png", 60s));

    // B lists it with a thumbnail once its blob worker made one, and serves A's bytes.
    nlohmann::json listed;
    ASSERT_TRUE(td_e2e::poll_until(
        [&] {
            listed = data_of(t.b.api().call("GET", "/clipboard/entries"));
            return listed.size() == 1 && listed[0].contains("thumbnailUrl");
        },
        60s, 200ms))
        << listed.dump();
    EXPECT_EQ(listed[0]["contentType"], "image/png");
    EXPECT_EQ(t.b.api().call("GET", listed[0]["thumbnailUrl"]).result_int(), 200u);
    const auto blob_of = [](DeviceUnderTest& d, const std::string& entry_id) {
        std::string url;
        EXPECT_TRUE(td_e2e::poll_until(
            [&] {
                const auto resource = data_of(d.api().call("GET", "/clipboard/entries/" + entry_id + "/resource"));
                url = resource.value("url", nlohmann::json()).is_string() ? resource["url"].get<std::string>() : "";
                return !url.empty();
            },
            60s, 200ms))
            << d.name() << " stored no blob for " << entry_id;
        return url.empty() ? std::string() : d.api().call("GET", url).body();
    };
    const auto on_b = blob_of(t.b, listed[0]["id"]);
    EXPECT_TRUE(on_b == bytes) << "B serves " << on_b.size() << " bytes, not the image copied on A";
    EXPECT_TRUE(on_b == blob_of(t.a, t.a.sql("SELECT entry_id FROM clipboard_entry")));
}

TEST(TwoDevices, TwoFilesCopiedOnAAreInBsFileCache) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    std::map<std::string, std::string> files = {{"notes.txt", std::string(100'000, 'n')}, {"data.bin", {}}};
    for (int i = 0; i < 300'000; ++i) files["data.bin"] += static_cast<char>((i * 131 + i / 7) & 0xff);
    std::string list;
    for (const auto& [name, content] : files) {
        const auto path = t.a.home() / name;
        std::ofstream(path, std::ios::binary) << content;
        list += "file://" + path.string() + "\n";
    }
    ASSERT_EQ(t.a.copy(list, "text/uri-list"), 1);

    // B's clipboard names its own copies, in its file cache, with A's bytes.
    std::string on_b;
    ASSERT_TRUE(td_e2e::poll_until(
        [&] {
            on_b = td_test::xclip_paste(t.b.display(), "text/uri-list");
            return on_b.find("file://") != std::string::npos && on_b != list;
        },
        60s, 100ms))
        << on_b;
    std::map<std::string, std::string> received;
    std::istringstream lines(on_b);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.starts_with("file://")) continue;
        const std::filesystem::path path = line.substr(7);
        const auto relative = std::filesystem::relative(path, t.b.file_cache());
        EXPECT_FALSE(relative.empty() || relative.string().starts_with("..")) << path << " is outside B's file cache";
        received[path.filename().string()] = td_test::read_file(path);
    }
    EXPECT_EQ(received, files);
}

TEST(TwoDevices, AStrangerCanNeitherSendToBNorFetchFromA) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    const auto a_at = t.a.dial_address();
    const auto b_at = t.b.dial_address();
    ASSERT_TRUE(a_at && b_at);
    const auto entries_before = t.b.sql("SELECT count(*) FROM clipboard_entry");

    tdlib::async::Runtime rt({.worker_threads = 2});
    tdlib::p2p::EndpointConfig config;
    config.bind_ip = "127.0.0.1";
    auto stranger = tdlib::p2p::Endpoint::bind(rt.executor(), config).value();

    // A well-formed clipboard frame that claims to come from A.
    namespace cw = td_infra::network::clipboard_wire;
    const auto frame = cw::encode_frame(td_core::ports::ClipboardWireHeader{1, "h", 0, t.a.device_id(), "A", 3},
                                        td_core::Bytes(64, 7))
                           .value();
    // It is closed before anything it sent is read, with no answer.
    auto ended = rt.block_on([](tdlib::p2p::Endpoint& ep, tdlib::p2p::DialAddress to,
                                td_core::Bytes bytes) -> boost::asio::awaitable<std::optional<tdlib::p2p::CloseReason>> {
        std::string alpn = "tandrel/clipboard/0";
        auto conn = co_await ep.connect(to, std::move(alpn));

        if (!conn) co_return std::nullopt;
        auto streams = co_await conn->open_bi();
        if (!streams) co_return conn->close_reason();
        auto& [send, recv] = *streams;
        (void)co_await send.write_all(bytes);
        (void)send.finish();
        std::array<std::uint8_t, 1> answer{};
        if (co_await recv.read_exact(answer)) co_return std::nullopt;
        co_return co_await conn->closed();
    }(*stranger, *b_at, frame));
    ASSERT_TRUE(ended.has_value()) << "answered";
    EXPECT_EQ(ended->reason, "not a space member") << ended->to_string();
    auto refused = t.b.wait_for_log("clipboard receiver: connection from a peer that is not a space member; closing it");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().value("remote", ""), stranger->id().to_hex());
    EXPECT_EQ(t.b.sql("SELECT count(*) FROM clipboard_entry"), entries_before);

    // A's blob provider closes a stranger's connection before serving anything.
    auto blobs = rt.block_on(stranger->connect(*a_at, "tandrel/blobs/0"));
    ASSERT_TRUE(blobs.has_value()) << blobs.error().to_string();
    const auto reason = rt.block_on(blobs->closed());
    EXPECT_EQ(reason.kind, tdlib::p2p::CloseReason::Kind::ApplicationClosed) << reason.to_string();
    stranger->close();
}

namespace {

// Two network namespaces of this test's own, A and B, joined by a veth pair. Removed, with all they
// hold, when the object goes.
class Namespaces {
public:
    static constexpr const char* kAddrA = "10.233.0.1";
    static constexpr const char* kAddrB = "10.233.0.2";

    Namespaces() : tag_("td2d" + std::to_string(::getpid())) {}
    ~Namespaces() {
        for (const auto& ns : made_) (void)ip({"netns", "del", ns});
    }
    struct Made {
        std::string skip;  // why namespaces cannot be made or entered here at all
        std::string fail;  // why the pair or its addresses could not be set up where they can
    };
    // Both empty on success.
    Made make() {
        auto first = ip({"netns", "add", a()});
        if (first.exit_code != 0) return {.skip = first.err.empty() ? first.out : first.err};
        made_.push_back(a());
        // Where the root is not a mount point (a chroot), namespaces can be made but not entered.
        if (auto enter = ip({"netns", "exec", a(), "true"}); enter.exit_code != 0)
            return {.skip = enter.err.empty() ? enter.out : enter.err};
        if (auto second = ip({"netns", "add", b()}); second.exit_code != 0) return {.fail = "ip netns add: " + second.err};
        made_.push_back(b());
        const std::vector<std::vector<std::string>> steps = {
            {"link", "add", tag_ + "x", "netns", a(), "type", "veth", "peer", "name", tag_ + "y", "netns", b()},
            {"-n", a(), "addr", "add", std::string(kAddrA) + "/24", "dev", tag_ + "x"},
            {"-n", b(), "addr", "add", std::string(kAddrB) + "/24", "dev", tag_ + "y"},
            {"-n", a(), "link", "set", "lo", "up"},
            {"-n", b(), "link", "set", "lo", "up"},
            {"-n", a(), "link", "set", tag_ + "x", "up"},
            {"-n", b(), "link", "set", tag_ + "y", "up"},
        };
        for (const auto& s : steps) {
            auto r = ip(s);
            if (r.exit_code != 0) return {.fail = "ip " + s[0] + " " + s[1] + " " + s[2] + ": " + r.err};
        }
        return {};
    }
    std::string a() const { return tag_ + "a"; }
    std::string b() const { return tag_ + "b"; }

private:
    static td_test::ChildResult ip(std::vector<std::string> args) {
        td_test::ChildOptions o;
        o.argv = {"/usr/sbin/ip"};
        for (auto& a : args) o.argv.push_back(std::move(a));
        return td_test::run_child(o, 20s);
    }
    std::string tag_;
    std::vector<std::string> made_;
};

}  // namespace

// Each daemon's local API listens on the loopback of its own namespace, where the test's clients
// reach it; the rendezvous stand-in is reached through a bridge on each of those loopbacks.
TEST(TwoDevicesInNamespaces, PairThroughTheirLocalApisAndReachEachOtherOverAVethPair) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    if (!td_test::have_tool("ip")) GTEST_SKIP() << "ip (iproute2) is not installed";
    Namespaces ns;
    const auto made = ns.make();
    if (!made.skip.empty()) GTEST_SKIP() << "cannot create network namespaces here: " << made.skip;
    ASSERT_TRUE(made.fail.empty()) << "network namespaces made, but not the veth pair between them: " << made.fail;

    TwoDevices t;
    t.a.netns = ns.a();
    t.a.bind_addr = Namespaces::kAddrA;
    t.b.netns = ns.b();
    t.b.bind_addr = Namespaces::kAddrB;
    for (auto* d : {&t.a, &t.b}) {
        d->extra_env["TD_PEER_KEEPALIVE_MS"] = "500";
        d->extra_env["TD_LOG"] = "info,td_desktop::daemon::workers::peer_keepalive=debug";
    }
    auto redeemed = t.pair_and_start();
    ASSERT_TRUE(redeemed);
    EXPECT_EQ(redeemed->answer["sponsorDeviceId"], t.a.device_id());
    EXPECT_EQ(redeemed->answer["selfDeviceId"], t.b.device_id());

    // Each listens on its own side of the pair, and each one's keep-alive finds the other online.
    const auto a_at = t.a.dial_address();
    const auto b_at = t.b.dial_address();
    ASSERT_TRUE(a_at && b_at);
    ASSERT_EQ(a_at->direct.size(), 1u);
    EXPECT_EQ(a_at->direct[0].to_string().rfind(std::string(Namespaces::kAddrA) + ":", 0), 0u) << a_at->direct[0].to_string();
    ASSERT_EQ(b_at->direct.size(), 1u);
    EXPECT_EQ(b_at->direct[0].to_string().rfind(std::string(Namespaces::kAddrB) + ":", 0), 0u) << b_at->direct[0].to_string();
    for (auto* d : {&t.a, &t.b}) {
        SCOPED_TRACE(d->name());
        EXPECT_TRUE(td_e2e::poll_until(
            [&] {
                auto ticks = d->logs("peer keepalive tick");
                return !ticks.empty() && ticks.back().value("online", 0) == 1;
            },
            60s, 200ms));
    }

    // A copy on A crosses the pair to B's clipboard, and B's shell hears of it.
    const std::string text = "across the veth pair";
    ASSERT_EQ(t.a.copy(text), 1);
    EXPECT_TRUE(reaches_clipboard(t.b, text));
    auto arrived = t.b.events().wait_for("clipboard.new_content");
    ASSERT_TRUE(arrived);
    EXPECT_EQ((*arrived)["payload"]["origin"], "remote");
}

}  // namespace two_devices_two_devices_test
