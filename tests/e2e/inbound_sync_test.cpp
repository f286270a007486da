// An entry copied on one device reaching another: two real peer nodes on loopback, each with its
// own database, blob store and file cache; the sender's outbound dispatch, the receiver's ingest
// loop, inbound sync worker, apply use case and materializer, and its X clipboard under Xvfb.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "db/db_test_support.hpp"
#include "support/peer_nodes.hpp"
#include "td_application/clipboard_capture/usecase.hpp"
#include "td_application/clipboard_write/coordinator.hpp"
#include "td_application/facade/blob_transfer/facade.hpp"
#include "td_application/facade/clipboard_outbound/facade.hpp"
#include "td_application/usecases/clipboard_sync/apply_inbound/materializer.hpp"
#include "td_application/usecases/clipboard_sync/apply_inbound/usecase.hpp"
#include "td_bootstrap/space_setup.hpp"
#include "td_desktop/daemon/workers/inbound_clipboard_sync.hpp"
#include "td_infra/blob/plaintext_hasher.hpp"
#include "td_infra/clipboard/change_origin.hpp"
#include "td_infra/clipboard/chunked_transfer.hpp"
#include "td_infra/clipboard/durable_spool_queue.hpp"
#include "td_infra/clipboard/normalizer.hpp"
#include "td_infra/clipboard/representation_cache.hpp"
#include "td_infra/clipboard/spool_manager.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/blob_reference_repo.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/decrypting_representation_repo.hpp"
#include "td_infra/security/encrypting_clipboard_event_writer.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"
#include "td_platform/clipboard/local_clipboard.hpp"
#include "td_platform/clipboard/selection_policy.hpp"
#include "td_test/eventually.hpp"
#include "td_test/fixed_device.hpp"
#include "td_test/images.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/xvfb.hpp"
#include "tdlib/async/runtime.hpp"

namespace e2e_inbound_sync_test {

namespace {

namespace pn = td_infra::network::peer_node;
namespace ai = td_application::usecases::clipboard_sync::apply_inbound;
namespace de = td_application::usecases::clipboard_sync::dispatch_entry;
namespace ii = td_application::usecases::clipboard_sync::ingest_inbound;
namespace bt = td_application::facade::blob_transfer;
namespace sync_worker = td_desktop::daemon::workers::inbound_clipboard_sync;
namespace fs = std::filesystem;
using namespace td_infra;
using boost::asio::awaitable;
using td_core::Bytes;
using td_core::clipboard::ClipboardChangeOrigin;
using td_core::clipboard::ClipboardRepresentation;
using td_core::clipboard::ClipboardSnapshot;
using Ms = std::chrono::milliseconds;

// Each call makes a fresh random id, so two representations with equal bytes still count as
// separate ones.
ClipboardRepresentation rep(std::string format, std::span<const std::uint8_t> data, std::optional<std::string> mime = std::nullopt) {
    return ClipboardRepresentation(td_core::RepresentationId(td_core::new_random_id()), std::move(format),
                                   Bytes(data.begin(), data.end()), std::move(mime));
}
// Views the characters as bytes and hands them to the overload above, which copies them; the text
// need not outlive the call.
ClipboardRepresentation rep(std::string format, std::string_view text, std::optional<std::string> mime = std::nullopt) {
    return rep(std::move(format), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), std::move(mime));
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a missing copy fails a comparison with real content.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Gives the dispatch use case a fixed device id, so that each of the two devices in one process
// can report its own.
struct Self final : td_core::clipboard::DeviceIdentityPort {
    std::string id;
    explicit Self(std::string i) : id(std::move(i)) {}
    td_core::DeviceId current_device_id() const override { return td_core::DeviceId(id); }
};

// Loading gives default settings each time; saving succeeds but keeps nothing.
struct DefaultSettings final : td_core::SettingsPort {
    awaitable<std::expected<td_core::Settings, tdlib::error::Error>> load() override { co_return td_core::Settings{}; }
    awaitable<std::expected<void, tdlib::error::Error>> save(const td_core::Settings&) override {
        co_return std::expected<void, tdlib::error::Error>{};
    }
};

// Every host event a device emitted; `of<T>()` picks one kind, in order.
struct Events final : td_core::HostEventEmitterPort {
    // Events are emitted from runtime threads while the test thread reads them, so each access to
    // `all` takes this lock.
    std::mutex mu;
    std::vector<td_core::HostEvent> all;
    std::expected<void, td_core::HostEventError> emit(const td_core::HostEvent& e) override {
        std::lock_guard lk(mu);
        all.push_back(e);
        return {};
    }
    // Returns copies, so the caller can walk the result without the lock while more events arrive.
    template <class T>
    std::vector<T> of() {
        std::lock_guard lk(mu);
        std::vector<T> out;
        for (const auto& e : all)
            if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
        return out;
    }
};

// Records what each apply gave back.
struct RecordedApply final : ai::ApplyInboundPort {
    // Set at the end of Device's constructor, once the services it needs exist. It must be set
    // before the worker's first `execute`.
    std::shared_ptr<ai::ApplyInboundPort> inner;
    std::mutex mu;
    std::vector<std::expected<ai::ApplyInboundOutcome, std::string>> outcomes;
    awaitable<std::expected<ai::ApplyInboundOutcome, std::string>> execute(ai::ApplyInboundRequest r) override {
        auto running = inner->execute(std::move(r));
        auto out = co_await std::move(running);
        // Locked after the await, so the mutex is never held while the coroutine is suspended and
        // may resume on another thread.
        std::lock_guard lk(mu);
        // Recorded before the worker sees the result, in the order the applies finish; the tests
        // number outcomes by this order.
        outcomes.push_back(out);
        co_return out;
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return outcomes.size();
    }
};

class TickingClock final : public tdlib::async::ClockPort {
public:
    // Each reading is one millisecond later than the last, starting at 1'760'000'000'001, so no
    // two readings of one clock are equal. Separate clocks start from the same value, and their
    // times say nothing about order between them.
    std::int64_t now_ms() const override { return ++now_; }

private:
    // Atomic because runtime threads may read the clock at the same time, mutable because the
    // port's method is const.
    mutable std::atomic<std::int64_t> now_{1'760'000'000'000};
};

// One device as the daemon assembles it for sync.
struct Device {
    std::string id;
    // Comes before the pool and the file cache, whose paths are taken from its directory while the
    // members are initialised.
    td_infra_test::PeerNodeSetup setup;
    // Starts empty. The fixture fills it in after both nodes are built, as a port is known only
    // once its endpoint is bound.
    std::shared_ptr<td_infra_test::Addresses> addresses = std::make_shared<td_infra_test::Addresses>();
    security::session::EncryptionSession session;
    db::DbPool pool = db::init_db_pool((setup.dir / "tandrel.db").string(), db::testing::fast_options()).value();
    fs::path file_cache = setup.dir / "file-cache";
    pn::BuiltPeerNode built;
    std::shared_ptr<td_application::facade::clipboard_sync::ClipboardSyncFacade> sync;
    std::shared_ptr<bt::BlobTransferFacade> blobs;
    std::shared_ptr<td_application::facade::clipboard_outbound::ClipboardOutboundFacade> outbound;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    // The facades and the apply use case emit through this slot, which passes the events on to
    // `events`, where the test reads them.
    std::shared_ptr<td_core::HostEventEmitterSlot> slot = std::make_shared<td_core::HostEventEmitterSlot>(events);
    // The receiving side.
    std::shared_ptr<td_core::BlobCipherPort> blob_cipher = std::make_shared<security::blob_cipher_adapter::BlobCipherAdapter>(session);
    std::shared_ptr<clipboard::representation_cache::RepresentationCache> cache =
        std::make_shared<clipboard::representation_cache::RepresentationCache>(1000, 104'857'600);
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries =
        std::make_shared<security::encrypting_entry_repository::EncryptingEntryRepository>(
            std::make_shared<db::repositories::SqliteClipboardEntryRepository>(pool), blob_cipher);
    // Sits between the worker and the real use case, so a test can wait for an apply and look at
    // its result.
    std::shared_ptr<RecordedApply> apply = std::make_shared<RecordedApply>();
    std::mutex ws_mu;
    std::vector<std::string> ws_events;

    Device(tdlib::async::Runtime& rt, std::string device_id, std::shared_ptr<td_core::clipboard::SystemClipboardPort> clipboard)
        : id(std::move(device_id)) {
        // Both devices get the same key bytes, so content that A encrypts can be opened by B.
        session.set_master_key(td_core::MasterKey(std::array<std::uint8_t, 32>{7}));
        // The node wants its readiness callback before the sync facade exists, and the facade
        // needs the node's ports. This shared cell breaks the circle: it is empty now and filled
        // in below. A weak pointer keeps the node from holding the facade alive.
        auto sync_cell = std::make_shared<std::weak_ptr<td_application::facade::clipboard_sync::ClipboardSyncFacade>>();
        auto deps = setup.deps();
        deps.peer_address_repository = addresses;
        // Ready takes three things: an unlocked session, a facade that exists, and a subscriber to
        // take what arrives. Before the cell is filled, `lock()` gives null and the answer is no.
        deps.clipboard_readiness = [sync_cell, s = session] {
            auto f = sync_cell->lock();
            return s.is_ready() && f && f->has_inbound_subscriber();
        };
        // Blocks until the node is up. The ports used in the rest of this constructor come from
        // `built`, so nothing that needs them can move above this line.
        built = rt.block_on(pn::build_peer_node(setup.config, deps)).value();

        auto cipher = std::make_shared<clipboard::chunked_transfer::ChunkedTransferCipher>(session);
        auto settings = std::make_shared<DefaultSettings>();
        // The sending path: dispatch looks up the peer's address, encrypts with the session key
        // and hands the result to the node. Its identity is this device's own id.
        auto dispatch = std::make_shared<de::DispatchEntryUseCase>(de::DispatchEntryPorts{
            addresses, cipher, built.ports.clipboard.dispatch, std::make_shared<Self>(id), built.ports.identity, settings,
            std::make_shared<TickingClock>()});
        auto ingest = ii::IngestInboundUseCase::create(built.ports.clipboard.inbound, cipher);
        (void)ii::IngestInboundUseCase::start(ingest, rt.executor());
        sync = std::make_shared<td_application::facade::clipboard_sync::ClipboardSyncFacade>(dispatch, ingest, rt.executor());
        *sync_cell = sync;

        auto hasher = std::make_shared<blob::Blake3PlaintextHasher>();
        auto references = std::make_shared<db::repositories::SqliteBlobReferenceRepository>(pool, std::make_shared<TickingClock>());
        namespace pb = td_application::usecases::blob_transfer::publish_blob;
        namespace fb = td_application::usecases::blob_transfer::fetch_blob;
        // Publishing and fetching share one hasher, one transfer port and one reference table, so
        // either side of a transfer works on the same records.
        blobs = std::make_shared<bt::BlobTransferFacade>(bt::BlobTransferFacadeParts{
            .publish = std::make_shared<pb::PublishBlobUseCase>(pb::PublishBlobPorts{hasher, built.ports.blob_transfer, references}),
            .fetch = std::make_shared<fb::FetchBlobUseCase>(fb::FetchBlobPorts{hasher, built.ports.blob_transfer, references}),
            .emitter = slot,
            .reporter = built.ports.transfer_progress.reporter,
        });
        outbound = std::make_shared<td_application::facade::clipboard_outbound::ClipboardOutboundFacade>(settings, sync, blobs);
        // This device's outgoing transfers, as its peers report them.
        (void)tdlib::async::spawn(rt.executor(), td_bootstrap::space_setup::run_outbound_progress_translator(
                                                     std::move(*built.ports.transfer_progress.progress), slot));

        // Storing and writing what arrives, as the daemon does.
        auto representations = std::make_shared<security::decrypting_representation_repo::DecryptingRepresentationRepository>(
            std::make_shared<db::repositories::SqliteRepresentationRepository>(pool), blob_cipher);
        // The spool directory is created before the manager that is given its path.
        fs::create_directories(setup.dir / "spool");
        auto spool = std::make_shared<clipboard::spool_manager::SpoolManager>(setup.dir / "spool", 1'000'000'000);
        // Only the sending end is used, and no blob worker runs for this device. That is why the
        // image check below looks in the cache and not in a blob.
        auto jobs = tdlib::async::mpsc::channel<td_core::RepresentationId>(clipboard::kBlobWorkerChannelCapacity);
        // Incoming entries go through the same capture use case as local copies, so they get the
        // same normalising, encryption and storage.
        auto capture = std::make_shared<td_application::clipboard_capture::ClipboardCaptureFacade>(
            std::make_shared<td_application::clipboard_capture::CaptureClipboardUseCase>(td_application::clipboard_capture::CaptureServices{
                entries,
                std::make_shared<security::encrypting_clipboard_event_writer::EncryptingClipboardEventWriter>(
                    std::make_shared<db::repositories::SqliteClipboardEventRepository>(pool), blob_cipher),
                std::make_shared<td_platform::clipboard::SelectRepresentationPolicyV1>(),
                std::make_shared<clipboard::normalizer::ClipboardNormalizer>(
                    std::make_shared<td_core::clipboard::ClipboardStorageConfig>()),
                std::make_shared<td_test::FixedDevice>(id), cache,
                std::make_shared<clipboard::durable_spool_queue::DurableSpoolQueue>(spool, jobs.first, cache, representations),
                std::make_shared<TickingClock>()}));
        // Ties the receiving side together: the materializer fetches blobs into `file_cache`,
        // capture stores the entry and the coordinator writes the clipboard. The recorder has been
        // shared since the members were initialised, so just its inner part is set here.
        apply->inner = std::make_shared<ai::ApplyInboundUseCase>(ai::ApplyInboundServices{
            .entries = entries,
            .capture = capture,
            .clipboard = std::make_shared<td_application::clipboard_write::ClipboardWriteCoordinator>(
                std::move(clipboard), std::make_shared<clipboard::change_origin::ChangeOriginTracker>()),
            .materializer = std::make_shared<ai::InboundBlobMaterializer>(file_cache, blobs),
            .events = slot,
            .clock = std::make_shared<tdlib::async::SystemClock>(),
        });
    }

    // Loopback with the port the endpoint really bound, so two nodes can run side by side without
    // fixed ports.
    td_infra::network::PeerDialAddress address() const {
        td_infra::network::PeerDialAddress a;
        a.id.bytes = built.node->endpoint->id().bytes;
        a.addrs.insert(td_infra::network::SocketAddress::v4({127, 0, 0, 1}, built.node->endpoint->bound_port().port));
        return a;
    }
    // The event callback holds `this`, so the Device must outlive the worker. It keeps the payload
    // text alone and always reports success.
    std::shared_ptr<sync_worker::InboundClipboardSyncWorker> worker() {
        auto ports = std::make_shared<sync_worker::InboundClipboardSyncPorts>();
        ports->sync = sync;
        ports->apply = apply;
        ports->events = [this](td_webserver::api::DaemonWsEvent e) -> std::expected<void, std::string> {
            std::lock_guard lk(ws_mu);
            ws_events.push_back(e.payload.dump());
            return {};
        };
        ports->clock = std::make_shared<TickingClock>();
        return std::make_shared<sync_worker::InboundClipboardSyncWorker>(ports);
    }
    std::int64_t count(const std::string& sql) {
        auto c = pool.get().value();
        return db::testing::scalar(*c, sql);
    }
    std::string text(const std::string& sql) {
        auto c = pool.get().value();
        return db::testing::text(*c, sql);
    }
};

// Members are destroyed in reverse order: the devices before the runtime their tasks run on, and
// the runtime before the X server. The parts that SetUp creates are optional, so a skipped test
// can leave them empty.
struct InboundSync : ::testing::Test {
    std::optional<td_test::Xvfb> xvfb;
    tdlib::async::Runtime rt{{.worker_threads = 3}};
    std::optional<Device> a;
    std::optional<Device> b;
    tdlib::async::CancellationToken stop;
    std::shared_ptr<sync_worker::InboundClipboardSyncWorker> worker;
    std::optional<tdlib::async::JoinHandle<std::expected<void, td_desktop::daemon::WorkerError>>> running;
    // The member id under which each side knows the other.
    std::string a_at_b;

    void SetUp() override {
        // Skips the test when there is no Xvfb. gtest still calls TearDown after that, which is
        // why it checks each optional first.
        TD_SKIP_WITHOUT_XVFB();
        xvfb.emplace();
        td_platform::clipboard::LocalClipboardOptions options;
        options.display = xvfb->display().c_str();
        auto clipboard = td_platform::clipboard::LocalClipboard::create(options);
        ASSERT_TRUE(clipboard.has_value()) << clipboard.error();
        a.emplace(rt, td_core::new_random_id(), *clipboard);  // A never writes it
        b.emplace(rt, td_core::new_random_id(), *clipboard);
        // Paired both ways: each admits the other's node key and knows its address.
        a->setup.admit(b->built.node->endpoint->id().bytes);
        // Each side must admit the other before the next lines, which read the peer's id from the
        // first member row.
        b->setup.admit(a->built.node->endpoint->id().bytes);
        // An address is filed under the id that the member row gives the peer, which is the id
        // dispatch will look up.
        a->addresses->put(a->setup.members->rows.at(0).device_id.str(), b->address());
        // B's name for A comes from B's own member list, and the events B emits are compared with
        // this id, not with `a->id`.
        a_at_b = b->setup.members->rows.at(0).device_id.str();
        b->addresses->put(a_at_b, a->address());
        worker = b->worker();
        running.emplace(tdlib::async::spawn(rt.executor(), worker->start(stop)));
        // Sending has to wait for this. Until the worker has subscribed, B's readiness callback
        // answers no.
        ASSERT_TRUE(td_test::eventually([&] { return b->sync->has_inbound_subscriber(); }));
    }
    // The order matters: stop the worker and wait for it to finish, then shut down the nodes it
    // works with.
    void TearDown() override {
        stop.cancel();
        if (running) (void)rt.block_on(running->join());
        if (a) rt.block_on(pn::shutdown(*a->built.node));
        if (b) rt.block_on(pn::shutdown(*b->built.node));
    }

    // Blocks until the dispatch has an outcome. On an error it returns a default outcome, so the
    // caller can go on to its own checks instead of throwing.
    td_core::clipboard::OutboundDispatchOutcome send(const std::string& entry_id, ClipboardSnapshot s) {
        auto out = rt.block_on(a->outbound->dispatch_capture(entry_id, std::move(s), ClipboardChangeOrigin::LocalCapture));
        EXPECT_TRUE(out.has_value()) << out.error().to_string();
        return out.value_or(td_core::clipboard::OutboundDispatchOutcome{});
    }
    // The outcome of the `n`-th entry B applied (from 1).
    ai::ApplyInboundOutcome applied(std::size_t n) {
        // `n` counts each apply since the test began, not since the last send. The wait is
        // generous because a file has to be transferred before its entry is applied.
        EXPECT_TRUE(td_test::eventually([&] { return b->apply->count() >= n; }, std::chrono::seconds(30)));
        // `count()` takes this same mutex, which is not recursive, so the size is read directly
        // from here on.
        std::lock_guard lk(b->apply->mu);
        if (b->apply->outcomes.size() < n) return ai::Dropped{"never applied"};
        const auto& out = b->apply->outcomes.at(n - 1);
        // An error is turned into Dropped with its text, so callers have one type to examine.
        if (!out) return ai::Dropped{"error: " + out.error()};
        return *out;
    }
    fs::path local_file(const std::string& entry_id, const std::string& name) {
        // Files are kept in a directory per local entry id, which is what keeps equal file names
        // apart.
        return b->file_cache / "peer-blobs" / entry_id / name;
    }
};

TEST_F(InboundSync, AFileAndALargeImageArriveStoredCachedAndOnTheClipboard) {
    const fs::path source = a->setup.dir / "notes.txt";
    // The stream closes with the statement, so all 200,003 bytes are on disk before the entry is
    // sent. The different ending would show a copy that was cut short.
    std::ofstream(source) << std::string(200'000, 'n') << "end";
    const auto png = td_test::noise_png(840, 840);
    // The image has to be large enough to travel as a blob and not inside the message; the count
    // of two blob references below relies on it.
    ASSERT_GT(png.size(), 2'000'000u);
    const std::string sender_entry = td_core::new_random_id();
    ClipboardSnapshot s;
    s.representations.push_back(rep("text/uri-list", "file://" + source.string() + "\n", "text/uri-list"));
    s.representations.push_back(rep("image/png", png, "image/png"));
    s.ts_ms = 1'760'000'000'000;
    auto& logs = td_test::log_capture();
    // Throws away spans from earlier work, so the later search can match only what happens from
    // here on.
    logs.take_spans();

    auto sent = send(sender_entry, s);
    EXPECT_EQ(sent.accepted, 1u);
    // One reference for the file named in the list and one for the image.
    EXPECT_EQ(sent.blob_ref_count, 2u);
    auto out = applied(1);
    const auto* ok = std::get_if<ai::Applied>(&out);
    ASSERT_NE(ok, nullptr) << (std::holds_alternative<ai::Dropped>(out) ? std::get<ai::Dropped>(out).reason : "duplicate");
    const std::string local = ok->entry_id;
    // B gives the entry an id of its own; the sender's id is not reused for local storage.
    EXPECT_NE(local, sender_entry);

    // Stored once, under the local id, by the capture flow with origin RemotePush.
    EXPECT_EQ(b->count("SELECT count(*) FROM clipboard_entry"), 1);
    EXPECT_EQ(b->count("SELECT count(*) FROM clipboard_entry WHERE entry_id = '" + local + "'"), 1);
    const auto spans = logs.take_spans();
    EXPECT_TRUE(std::any_of(spans.begin(), spans.end(), [](const auto& sp) {
        return sp.name == "clipboard.flow" && sp.field("origin") == "RemotePush";
    }));
    // The file in the file cache with the sender's bytes; the image inline again.
    EXPECT_EQ(read(local_file(local, "notes.txt")), read(source));
    // The image got its representation id on B, so the test finds it through the stored entry's
    // event instead of using the id A made.
    const std::string image_rep =
        b->text("SELECT r.id FROM clipboard_snapshot_representation r JOIN clipboard_entry e ON e.event_id = r.event_id "
                "WHERE r.mime_type = 'image/png'");
    auto cached = b->cache->get_now(td_core::RepresentationId(image_rep));
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, png);
    EXPECT_EQ(b->count("SELECT count(*) FROM clipboard_snapshot_representation WHERE mime_type = 'text/uri-list' AND size_bytes = " +
                       std::to_string(("file://" + local_file(local, "notes.txt").string() + "\n").size())),
              1);

    // B's clipboard holds the entry (its file list, which the platform offers first), naming B's own copy.
    EXPECT_TRUE(td_test::xclip_paste(xvfb->display(), "text/uri-list").starts_with("file://" + local_file(local, "notes.txt").string()));

    // B announced the entry, then each transfer under the local id, ending completed.
    const auto pending = b->events->of<td_core::ClipboardIncomingPending>();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].entry_id, local);
    EXPECT_EQ(pending[0].from_device, a_at_b);
    EXPECT_EQ(pending[0].filenames, std::vector<std::string>{"notes.txt"});
    // The total covers both transfers: the encoded image and the 200,003 bytes of the file.
    EXPECT_EQ(pending[0].total_bytes, png.size() + fs::file_size(source));
    std::vector<std::string> statuses;
    for (const auto& st : b->events->of<td_core::TransferStatusChanged>()) {
        EXPECT_EQ(st.transfer_id, local);
        statuses.push_back(st.status);
    }
    // The order shows that the transfers ran one after the other: the second starts after the
    // first has completed.
    EXPECT_EQ(statuses, (std::vector<std::string>{"transferring", "completed", "transferring", "completed"}));
    const auto progress = b->events->of<td_core::TransferProgress>();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().transfer_id, local);
    EXPECT_EQ(progress.back().direction, td_core::TransferDirection::Receiving);
    {
        // The worker's callback takes this lock too, so the block keeps it just for these checks
        // and releases it before the wait below.
        std::lock_guard lk(b->ws_mu);
        ASSERT_EQ(b->ws_events.size(), 1u);
        EXPECT_EQ(b->ws_events[0], R"({"entryId":")" + local + R"(","origin":"remote","preview":"Remote clipboard content"})");
    }

    // A heard of both transfers under its own entry id, as sending.
    ASSERT_TRUE(td_test::eventually([&] { return a->events->of<td_core::TransferStatusChanged>().size() >= 2; }));
    // A's events carry the id A sent with, while B's carry the local one. Each device can
    // therefore match a transfer to an entry it knows.
    for (const auto& st : a->events->of<td_core::TransferStatusChanged>()) {
        EXPECT_EQ(st.transfer_id, sender_entry);
        EXPECT_EQ(st.status, "completed");
    }
    const auto sending = a->events->of<td_core::TransferProgress>();
    ASSERT_FALSE(sending.empty());
    EXPECT_EQ(sending.back().direction, td_core::TransferDirection::Sending);
}

TEST_F(InboundSync, AnEntryDeliveredTwiceIsStoredOnceAndEntriesNeverShareFiles) {
    ClipboardSnapshot text;
    text.representations.push_back(rep("UTF8_STRING", "same words twice", "text/plain"));
    // Two different sender ids with the same content: B recognises the repeat by what is in it.
    // Both applies report success, and the second gives the id of the entry already stored.
    send(td_core::new_random_id(), text);
    send(td_core::new_random_id(), text);
    EXPECT_TRUE(std::holds_alternative<ai::Applied>(applied(1)));
    auto second = applied(2);
    ASSERT_TRUE(std::holds_alternative<ai::Applied>(second));
    EXPECT_EQ(std::get<ai::Applied>(second).entry_id, std::get<ai::Applied>(applied(1)).entry_id);
    EXPECT_EQ(b->count("SELECT count(*) FROM clipboard_entry"), 1);

    // The same sender entry twice, with a different file each time: both local copies stay.
    const std::string sender_entry = td_core::new_random_id();
    std::vector<std::string> locals;
    // The content also names the directory, so both sources are called `report.txt` and differ in
    // folder and bytes.
    for (const std::string content : {"first version", "second version"}) {
        const fs::path source = a->setup.dir / content / "report.txt";
        fs::create_directories(source.parent_path());
        std::ofstream(source) << content;
        ClipboardSnapshot s;
        s.representations.push_back(rep("text/uri-list", "file://" + source.string() + "\n", "text/uri-list"));
        send(sender_entry, s);
        // The two texts above were outcomes 1 and 2. With `locals` empty the first file is 0 + 3 =
        // 3, and the next is 1 + 3 = 4.
        auto out = applied(locals.size() + 3);
        ASSERT_TRUE(std::holds_alternative<ai::Applied>(out));
        locals.push_back(std::get<ai::Applied>(out).entry_id);
    }
    // The content differs, so this is a new entry even though the sender id is the same. Had B
    // stored files under the sender's id, the second would have replaced the first.
    EXPECT_NE(locals[0], locals[1]);
    EXPECT_EQ(read(local_file(locals[0], "report.txt")), "first version");
    EXPECT_EQ(read(local_file(locals[1], "report.txt")), "second version");
}

}  // namespace

}  // namespace e2e_inbound_sync_test
