/*
 * Checks a peer node's life cycle and the membership records beside it: binding with a stored
 * identity and port, building a node with its protocol handlers, shutting it down, and telling
 * which endpoint keys belong to members. The node tests run coroutines through a runtime's
 * block_on and read the outcome from the endpoint, the node's directory and captured log events.
 * The cache and book tests work over a SQLite pool in a temporary directory, where one object
 * writes and a query or a second object reads back. That separates what is held in memory from
 * what is stored.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "db/db_test_support.hpp"
#include "support/peer_nodes.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/db/repositories/member_source_repo.hpp"
#include "td_infra/db/repositories/peer_address_repo.hpp"
#include "td_infra/network/member_keys.hpp"
#include "td_infra/network/member_sources.hpp"
#include "td_infra/network/peer_dial_address.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/runtime.hpp"
#include "td_rendezvous/service.hpp"
#include "tdlib/blobs/protocol.hpp"
#include "tdlib/p2p/relay.hpp"
#include "tdlib/fs/fs.hpp"

namespace network_peer_node_test {

namespace {

namespace pn = td_infra::network::peer_node;
using boost::asio::awaitable;

using Node = td_infra_test::PeerNodeSetup;

// Whether a listener could take the loopback port now (as the endpoint binds it: address reuse on).
bool port_is_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket that cannot be made counts as "not free", so a caller that polls tries again
    // instead of going on.
    if (fd < 0) return false;
    // Without address reuse, connections of the closed listener still in TIME_WAIT could make the
    // bind fail although the endpoint, which sets the option, could take the port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With address reuse on, bind can succeed beside another socket that is bound but not
    // listening, so listen is tried too. The answer holds for this moment only, because the port
    // is given up again below.
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

// The fixed seed gives this endpoint a repeatable key that the build test never adds as a member.
// The loopback address keeps the traffic on this machine.
tdlib::p2p::EndpointConfig stranger_config() {
    tdlib::p2p::EndpointConfig c;
    c.secret_seed.fill(0x5a);
    c.bind_ip = "127.0.0.1";
    return c;
}

// Returns a copy of the first snapshot event of the given stage, or nullopt when there is none.
// The post-bind and post-spawn snapshots share one message, so the stage field is what tells them
// apart.
std::optional<td_test::CapturedEvent> snapshot(const std::vector<td_test::CapturedEvent>& events, std::string_view stage) {
    for (const auto& e : events)
        if (e.message == "endpoint published address snapshot" && e.field("stage") == stage) return e;
    return std::nullopt;
}

// Binds three times over one directory and one set of secrets: fresh, as a restart, and with a
// damaged identity.
TEST(PeerNode, BindLogsItsSnapshotAndKeepsIdAndPortAcrossRestarts) {
    auto& cap = td_test::log_capture();
    tdlib::async::Runtime rt({.worker_threads = 2});
    Node n;
    n.config.disable_relays = true;
    // A relay URL stays configured while relays are disabled, so the relay_url_count of 0 below
    // shows that the switch overrides the list.
    n.config.relay_urls = {"relay://relay.example.invalid"};
    td_infra::network::identity_store::IdentityStore identity(n.secrets, n.fingerprints);

    cap.take();
    auto first = rt.block_on(pn::bind(n.config, identity)).value();
    auto snap = snapshot(cap.take(), "post-bind");
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->field("relay_url_count"), "0");
    EXPECT_EQ(snap->field("ip_addr_count"), "1");
    EXPECT_EQ(snap->field("endpoint_id"), first.endpoint->id().to_hex());
    // This is the port the endpoint really got. The logged address, the peer-port file and the
    // second bind are each compared with it.
    const auto port = first.endpoint->bound_port().port;
    EXPECT_EQ(snap->field("ip_addrs"), "[\"127.0.0.1:" + std::to_string(port) + "\"]");
    // A node that is bound but not spawned offers pairing alone. Its router_builder is still
    // there, which is what allows more handlers to be installed.
    EXPECT_EQ(first.endpoint->alpns(), std::vector<std::string>{"/tandrel/pairing/1"});
    ASSERT_TRUE(first.router_builder.has_value());

    struct stat st {};
    ASSERT_EQ(::stat((n.dir / "peer-port").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tdlib::fs::read_file(n.dir / "peer-port", 64).value(), std::to_string(port) + "\n");
    const auto id = first.endpoint->id();
    first.endpoint->close();
    // The listener closes on the endpoint's own thread; a bind before that would fall back to a
    // new port.
    ASSERT_TRUE(td_test::eventually([&] { return port_is_free(port); }));

    // A restart: a new identity store over the same secrets, the stored port preferred.
    td_infra::network::identity_store::IdentityStore again(n.secrets, n.fingerprints);
    // The store is new, so the id can match only if it was loaded from the secrets, and the port
    // only if the number left by the first bind was used.
    auto second = rt.block_on(pn::bind(n.config, again)).value();
    EXPECT_EQ(second.endpoint->id(), id);
    EXPECT_EQ(second.endpoint->bound_port().port, port);
    // The store's fingerprint must be the one derived from the endpoint's public key, since
    // members are recognised by that fingerprint.
    EXPECT_EQ(rt.block_on(again.get_current_fingerprint()).value(),
              n.fingerprints->derive_fingerprint(id.bytes).value());
    second.endpoint->close();

    // A corrupt identity ends the bind with the identity's own text.
    n.secrets->values.begin()->second.push_back(0);
    // The byte appended above turns the stored 32 bytes into 33, the two numbers in the message.
    // This store object has already served a successful bind, so the failure also shows that the
    // secrets are read again for each of these binds.
    auto failed = rt.block_on(pn::bind(n.config, again));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(),
              "local identity store error: stored node identity is corrupt: expected 32 bytes, found 33");
}

// Fills a blob store on disk, builds the node over it, then dials each protocol as a stranger to
// see what is offered and how far a non-member gets.
TEST(PeerNode, BuildSweepsAutoTagsAndOffersExactlyTheRegisteredProtocols) {
    auto& cap = td_test::log_capture();
    tdlib::async::Runtime rt({.worker_threads = 2});
    Node n;
    {
        // The inner block releases this handle before build_peer_node opens the same directory.
        auto store = tdlib::blobs::Store::open(n.dir / "blob-store").value();
        // The coroutine lambda is called in place. Its closure is a temporary that lasts until
        // block_on returns, so the captured store stays reachable across each co_await.
        rt.block_on([&]() -> awaitable<void> {
            // Two tags start with "auto-" and one does not, so the sweep must report 2 removed and
            // leave entry-1.
            for (std::string tag : {"auto-1", "auto-2", "entry-1"}) {
                auto bytes = std::make_shared<const tdlib::blobs::Bytes>(tag.begin(), tag.end());
                std::optional<std::string> tagged = tag;
                EXPECT_TRUE((co_await store->add_bytes(bytes, std::move(tagged))).has_value());

            }
        }());
    }
    // Drops what was logged while the store was filled, so the events taken after the build are
    // its own.
    cap.take();
    auto built = rt.block_on(pn::build_peer_node(n.config, n.deps())).value();
    auto events = cap.take();
    auto swept = std::find_if(events.begin(), events.end(),
                              [](const auto& e) { return e.message == "swept stale automatic blob tags"; });
    ASSERT_NE(swept, events.end());
    EXPECT_EQ(swept->field("removed"), "2");
    auto installed = std::find_if(events.begin(), events.end(),
                                  [](const auto& e) { return e.message == "blob protocol acceptor installed"; });
    ASSERT_NE(installed, events.end());
    EXPECT_EQ(installed->field("alpn"), "tandrel/blobs/0");
    EXPECT_EQ(installed->field("gc_interval_secs"), "3600");
    // The build both binds and spawns, so a single call leaves a snapshot of each stage.
    EXPECT_TRUE(snapshot(events, "post-bind").has_value());
    EXPECT_TRUE(snapshot(events, "post-spawn").has_value());
    // The rendezvous program's default port, which is not the relay's.
    EXPECT_EQ(built.ports.pairing.rendezvous_base_url, "https://127.0.0.1:" + std::to_string(td_rendezvous::kDefaultPort));
    // Checked at compile time: if the two defaults were equal, the expectation above could not
    // tell the rendezvous port from the relay's.
    static_assert(td_rendezvous::kDefaultPort != tdlib::p2p::kDefaultRelayPort);

    auto tags = rt.block_on(built.ports.blob_store->list_tags()).value();
    // Asserted rather than expected, because tags[0] on an empty list would be undefined
    // behaviour.
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].name, "entry-1");

    auto& node = *built.node;
    // Spawning uses up the builder. From here on install_handler and spawn would be fatal, as
    // OrderErrorsAreFatal shows for a node without one.
    EXPECT_FALSE(node.router_builder.has_value());
    // The vectors are compared whole, so a missing, extra, doubled or reordered protocol fails
    // here.
    EXPECT_EQ(node.endpoint->alpns(),
              (std::vector<std::string>{"/tandrel/pairing/1", "tandrel/blobs/0", "tandrel/clipboard/0",
                                        "tandrel/presence/0", "tandrel/transfer-progress/0"}));
    EXPECT_NE(built.ports.presence, nullptr);
    EXPECT_NE(built.ports.clipboard.dispatch, nullptr);
    EXPECT_NE(built.ports.clipboard.inbound, nullptr);
    EXPECT_NE(built.ports.transfer_progress.reporter, nullptr);
    auto stranger = tdlib::p2p::Endpoint::bind(rt.executor(), stranger_config()).value();
    const auto to = node.endpoint->dial_address();
    // The first five names are the registered protocols and the last is registered by nobody. The
    // branches below say what a stranger gets from each.
    for (std::string alpn : {"tandrel/blobs/0", "/tandrel/pairing/1", "tandrel/presence/0", "tandrel/clipboard/0",
                             "tandrel/transfer-progress/0", "nobody/0"}) {
        auto c = rt.block_on(stranger->connect(to, alpn));
        // The streamed c.error() is evaluated only if the expectation fails, so it is not touched
        // while c holds a connection.
        if (alpn == "tandrel/clipboard/0") {
            // The clipboard receiver answers a stranger with a rejection instead of closing.
            EXPECT_TRUE(c.has_value()) << c.error().to_string();
        } else if (alpn == "tandrel/blobs/0" || alpn == "tandrel/presence/0" || alpn == "tandrel/transfer-progress/0") {
            // The protocol is accepted before the handler looks at who is calling, so connect
            // succeeds and the refusal shows up only through closed(). The assert keeps c from
            // being dereferenced without a connection.
            ASSERT_TRUE(c.has_value()) << c.error().to_string();
            // A stranger is no space member: the provider and the presence and progress handlers close at once.
            auto reason = rt.block_on(c->closed());
            EXPECT_EQ(reason.kind, tdlib::p2p::CloseReason::Kind::ApplicationClosed) << reason.to_string();
        } else if (alpn == "/tandrel/pairing/1") {
            // Anyone may start pairing; the handshake decides.
            EXPECT_TRUE(c.has_value()) << c.error().to_string();
        } else {
            // An unregistered name already fails in connect, so there is no connection to wait on.
            // The error kind separates this from a peer that could not be reached.
            ASSERT_FALSE(c.has_value()) << alpn;
            EXPECT_EQ(c.error().kind, tdlib::p2p::ConnectError::Kind::AlpnRejected) << alpn;
        }
    }
    stranger->close();
    // Shutdown has to close the endpoint as well as stop the router, which the next line confirms.
    rt.block_on(pn::shutdown(node));
    EXPECT_TRUE(node.endpoint->is_closed());
}

TEST(PeerNode, BlobStoreThatCannotBeOpenedEndsTheBuild) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    Node n;
    // A plain file stands where the store wants a directory. The temporary stream is closed at the
    // end of this statement, so the file is on disk before the build starts.
    std::ofstream(n.dir / "blob-store") << "not a directory";
    auto built = rt.block_on(pn::build_peer_node(n.config, n.deps()));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, pn::PeerNodeError::Kind::BlobStore);
    // The text after the prefix is the store's own, so only the prefix is compared.
    EXPECT_TRUE(built.error().to_string().starts_with("initialising the blob store failed: ")) << built.error().to_string();
}

// A handler whose shutdown never returns.
struct Hanging final : pn::PeerProtocolHandler {
    std::string debug_name() const override { return "Hanging"; }
    // No connection is made to this handler in these tests; its shutdown is what matters.
    awaitable<void> accept(tdlib::p2p::Connection) override { co_return; }
    awaitable<void> shutdown() override {
        // The coroutine suspends instead of blocking a worker thread, so the runtime stays free to
        // run the timeout that gives up on it. The loop means it never finishes by itself.
        for (;;) co_await tdlib::async::sleep(std::chrono::hours(1));
    }
};

// Calls bind, install_handler and spawn by hand, in the order the node requires, so that the
// hanging handler ends up in the running router.
TEST(PeerNode, ShutdownAbandonsARouterThatHangsAfterItsBudget) {
    auto& cap = td_test::log_capture();
    tdlib::async::Runtime rt({.worker_threads = 2});
    Node n;
    td_infra::network::identity_store::IdentityStore identity(n.secrets, n.fingerprints);
    auto node = rt.block_on(pn::bind(n.config, identity)).value();
    pn::install_handler(node, "test/hang/0", std::make_shared<Hanging>());
    pn::spawn(node);
    cap.take();
    // A steady clock, so a change of the system time during the wait cannot spoil the measurement.
    const auto started = std::chrono::steady_clock::now();
    rt.block_on(pn::shutdown(node));
    const auto took = std::chrono::steady_clock::now() - started;
    // The budget is 2000 ms, and the bound sits 100 ms below it to allow for timer rounding.
    // Having waited this long shows that the handler was given its time and not dropped at once.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    auto warned = cap.find("router shutdown timed out; abandoning it");
    ASSERT_TRUE(warned.has_value());
    EXPECT_EQ(warned->field("budget_ms"), "2000");
    // The closing event is logged after a timeout too, so an abandoned router does not cut the
    // rest of the shutdown short.
    EXPECT_TRUE(cap.find("peer node shut down").has_value());
}

TEST(PeerNode, OrderErrorsAreFatal) {
    // The threadsafe style runs the test binary anew for each death test. A plain fork would copy
    // only the calling thread, and locks held by other threads would stay locked in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A default-made PeerNode has no router_builder, the state a spawned node is in, so neither
    // case needs a real bind. The expected text is a regular expression, hence the escaped
    // asterisk.
    EXPECT_DEATH(
        {
            pn::PeerNode node;
            pn::install_handler(node, "x/0", std::make_shared<Hanging>());
        },
        "router_builder missing — install_\\* called after spawn");
    EXPECT_DEATH(
        {
            pn::PeerNode node;
            pn::spawn(node);
        },
        "router_builder missing — spawn called twice");
}

TEST(PeerNode, MemberCheckMatchesFingerprintsAndRefusesOnLookupFailure) {
    tdlib::async::Runtime rt({.worker_threads = 1});
    Node n;
    tdlib::p2p::EndpointId member, stranger;
    // The array holds 1 in its first byte and zeros after it. Seeds 1 and 2 thus give two
    // different keys that are the same on each run.
    member.bytes = tdlib::p2p::public_key_of(std::array<std::uint8_t, 32>{1}).bytes;
    stranger.bytes = tdlib::p2p::public_key_of(std::array<std::uint8_t, 32>{2}).bytes;
    // The check is given nothing but an endpoint key, so this row can match only through the
    // fingerprint derived from that key.
    n.members->rows.push_back(td_core::SpaceMember{
        .device_id = td_core::DeviceId("0b5e0c6c-2d4e-4c57-9a53-6f0f3a1d2e11"),
        .device_name = "Laptop",
        .identity_fingerprint = n.fingerprints->derive_fingerprint(member.bytes).value(),
        .joined_at = {},
        .sync_preferences = {},
    });
    auto check = pn::space_member_check(n.members, n.fingerprints);
    EXPECT_TRUE(rt.block_on(check(member)));
    EXPECT_FALSE(rt.block_on(check(stranger)));
    // The member's row is still there, but the lookup now fails. The check answers false instead
    // of passing an error on, so a broken database shuts members out and does not let strangers
    // in.
    n.members->fail = true;
    EXPECT_FALSE(rt.block_on(check(member)));
}

// The same number gives the same key each time, so a test can speak of "key 1" or "key 2".
tdlib::p2p::EndpointId key(std::uint8_t n) { return tdlib::p2p::public_key_of(std::array<std::uint8_t, 32>{n}); }

// Only the device and the key vary. The same device with another n is a member whose key changed,
// and equal arguments give equal records, which lets a stored row be compared whole.
td_core::SpaceMember member_with_key(td_core::IdentityFingerprintPort& fingerprints, const char* device, std::uint8_t n) {
    return td_core::SpaceMember{.device_id = td_core::DeviceId(device),
                                .device_name = "Peer",
                                .identity_fingerprint = fingerprints.derive_fingerprint(key(n).bytes).value(),
                                .joined_at = {},
                                .sync_preferences = {}};
}

// The endpoint asks who is a member at admission, where it cannot wait for the database: the
// cache answers from memory and follows every write made through it.
TEST(MemberKeyCache, FollowsEveryWriteThroughItWithoutWaiting) {
    tdlib::async::Runtime rt({.worker_threads = 1});
    td_test::TempDir dir;
    // The directory is declared before the pool, so it is destroyed after it and outlives the open
    // database.
    auto pool = td_infra::db::init_db_pool((dir / "tandrel.db").string(), td_infra::db::testing::fast_options()).value();
    auto repo = std::make_shared<td_infra::db::repositories::SqliteSpaceMemberRepository>(pool);
    std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints =
        std::make_shared<td_infra::security::identity_fingerprint::IdentityFingerprintAdapter>();
    auto member = [&](const char* device, std::uint8_t n) { return member_with_key(*fingerprints, device, n); };
    const char* laptop = "0b5e0c6c-2d4e-4c57-9a53-6f0f3a1d2e11";
    const char* desk = "1c6f1d7d-3e5f-4d68-8b64-7a1a4b2e3f22";
    // Written straight to the repository before the cache exists, so only refresh() can bring this
    // member into memory.
    ASSERT_TRUE(rt.block_on(repo->upsert(member(laptop, 1))));

    td_infra::network::MemberKeyCache cache(repo, fingerprints);
    // contains() is a plain call and cannot await a query. Until refresh() has run, even a stored
    // member is refused.
    EXPECT_FALSE(cache.contains(key(1))) << "nothing is known before the first load";
    ASSERT_TRUE(rt.block_on(cache.refresh()));
    EXPECT_TRUE(cache.contains(key(1)));
    EXPECT_FALSE(cache.contains(key(2)));

    // No refresh() follows this write or the later ones, so the cache has to update its memory as
    // part of the write.
    ASSERT_TRUE(rt.block_on(cache.upsert(member(desk, 2))));
    EXPECT_TRUE(cache.contains(key(2)));
    // A member whose key changed: the old key is no longer one.
    ASSERT_TRUE(rt.block_on(cache.upsert(member(desk, 3))));
    // The device went from key 2 to key 3. If the cache only added keys, the replaced one would
    // still be admitted.
    EXPECT_FALSE(cache.contains(key(2)));
    EXPECT_TRUE(cache.contains(key(3)));
    // The cache is given a device id, not a key, so it must know which key that device held in
    // order to forget it.
    EXPECT_TRUE(rt.block_on(cache.remove(td_core::DeviceId(laptop))).value());
    EXPECT_FALSE(cache.contains(key(1)));
    // The rows are the repository's.
    const auto rows = rt.block_on(repo->list()).value();
    ASSERT_EQ(rows.size(), 1u);
    // Four writes leave one row: the laptop was added and removed, and the desk's key 2 was
    // replaced by key 3.
    EXPECT_EQ(rows[0], member(desk, 3));
}

// The relays are told the keys of members only: a stored address counts where its key is the one
// its device is a member with, at start and again after each address written or removed.
TEST(MemberEndpointBook, ListsTheKeysOfMembersByTheirStoredAddresses) {
    tdlib::async::Runtime rt({.worker_threads = 1});
    td_test::TempDir dir;
    auto pool = td_infra::db::init_db_pool((dir / "tandrel.db").string(), td_infra::db::testing::fast_options()).value();
    std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints =
        std::make_shared<td_infra::security::identity_fingerprint::IdentityFingerprintAdapter>();
    // The cache starts empty and is never refreshed here. It knows the members because they are
    // written through it below.
    auto keys = std::make_shared<td_infra::network::MemberKeyCache>(
        std::make_shared<td_infra::db::repositories::SqliteSpaceMemberRepository>(pool), fingerprints);
    auto addresses = std::make_shared<td_infra::db::repositories::SqlitePeerAddressRepository>(pool);
    auto member = [&](const char* device, std::uint8_t n) { return member_with_key(*fingerprints, device, n); };
    auto address = [&](const char* device, std::uint8_t n) {
        // Only the id is filled in: the book is asked for keys, so the address needs no sockets.
        td_infra::network::PeerDialAddress dial;
        dial.id.bytes = key(n).bytes;
        return td_core::PeerAddressRecord{
            .device_id = td_core::DeviceId(device), .addr_blob = td_infra::network::encode(dial), .observed_at = {}};
    };
    const char* laptop = "0b5e0c6c-2d4e-4c57-9a53-6f0f3a1d2e11";
    const char* desk = "1c6f1d7d-3e5f-4d68-8b64-7a1a4b2e3f22";
    const char* stranger = "2d7a2e8e-4f6a-4e79-9c75-8b2b5c3f4a33";
    ASSERT_TRUE(rt.block_on(keys->upsert(member(laptop, 1))));
    ASSERT_TRUE(rt.block_on(keys->upsert(member(desk, 4))));  // its key changed since its address (key 3) was stored
    ASSERT_TRUE(rt.block_on(addresses->upsert(address(laptop, 1))));
    ASSERT_TRUE(rt.block_on(addresses->upsert(address(desk, 3))));
    ASSERT_TRUE(rt.block_on(addresses->upsert(address(stranger, 2))));  // no member's

    td_infra::network::MemberEndpointBook book(addresses, keys);
    using Ids = std::vector<tdlib::p2p::EndpointId>;
    // Of three stored addresses one counts. The laptop's holds key 1 and its member has key 1; the
    // desk's holds key 3 but its member has key 4; the third device is no member.
    EXPECT_EQ(rt.block_on(book.current()), Ids{key(1)});

    using Told = std::set<tdlib::p2p::EndpointId>;  // the rows come in no set order
    std::vector<Told> told;
    // The list is compared below without waiting, so the listener has to have been called by the
    // time each write returns.
    book.listen([&](Ids ids) { told.emplace_back(ids.begin(), ids.end()); });
    ASSERT_TRUE(rt.block_on(book.upsert(address(desk, 4))));
    ASSERT_TRUE(rt.block_on(book.remove(td_core::DeviceId(laptop))));
    // Storing the desk's address with key 4 makes both devices match. Removing the laptop's
    // address then leaves key 4 alone, although the laptop is still a member.
    EXPECT_EQ(told, (std::vector<Told>{{key(1), key(4)}, {key(4)}}));
}

// Where members' connections came from is kept for the next start: a member's address is written
// as it is seen (a key that is no member's is not), and a new book (the next start) reads it back.
TEST(MemberSourceBook, KeepsMembersAddressesForTheNextStart) {
    tdlib::async::Runtime rt({.worker_threads = 1});
    td_test::TempDir dir;
    auto pool = td_infra::db::init_db_pool((dir / "tandrel.db").string(), td_infra::db::testing::fast_options()).value();
    auto repo = std::make_shared<td_infra::db::repositories::SqliteSpaceMemberRepository>(pool);
    auto sources = std::make_shared<td_infra::db::repositories::SqliteMemberSourceRepository>(pool);
    std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints =
        std::make_shared<td_infra::security::identity_fingerprint::IdentityFingerprintAdapter>();
    auto keys = std::make_shared<td_infra::network::MemberKeyCache>(repo, fingerprints);
    auto key = [](std::uint8_t n) { return tdlib::p2p::public_key_of(std::array<std::uint8_t, 32>{n}); };
    const char* laptop = "0b5e0c6c-2d4e-4c57-9a53-6f0f3a1d2e11";
    ASSERT_TRUE(rt.block_on(keys->upsert(td_core::SpaceMember{.device_id = td_core::DeviceId(laptop),
                                                               .device_name = "Peer",
                                                               .identity_fingerprint =
                                                                   fingerprints->derive_fingerprint(key(1).bytes).value(),
                                                               .joined_at = {},
                                                               .sync_preferences = {}})));
    auto clock = std::make_shared<tdlib::async::SystemClock>();
    // Queries the table directly, past the book. group_concat yields NULL over no rows, which
    // ifnull turns into empty text so that the poll below can test for it.
    auto rows = [&] {
        auto c = pool.get().value();
        return td_infra::db::testing::text(*c, "SELECT ifnull(group_concat(device_id || ' ' || address, ', '), '') FROM member_source");
    };

    auto book = std::make_shared<td_infra::network::MemberSourceBook>(sources, keys, clock);
    EXPECT_TRUE(rt.block_on(book->load()).empty());
    // The non-member is reported first, so a row wrongly written for it has a chance to show in
    // the text compared below.
    book->seen(key(2), boost::asio::ip::make_address("192.0.2.8"));
    book->seen(key(1), boost::asio::ip::make_address("2001:db8::7"));
    // seen() hands back nothing to await, so the row may appear a little later and is polled for.
    ASSERT_TRUE(td_test::eventually([&] { return !rows().empty(); }));
    EXPECT_EQ(rows(), std::string(laptop) + " 2001:db8::7");

    // This book shares the table and the key cache with the first one but none of its memory, so
    // the address can only come from the stored row.
    auto next_start = std::make_shared<td_infra::network::MemberSourceBook>(sources, keys, clock);
    EXPECT_EQ(rt.block_on(next_start->load()), std::vector{boost::asio::ip::make_address("2001:db8::7")});
}

}  // namespace

}  // namespace network_peer_node_test
