// Fetching a blob through the blob transfer facade between two real peer nodes on loopback: the
// fetcher's host events, and the progress reports that reach the providing node's broadcast.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "support/peer_nodes.hpp"
#include "td_application/facade/blob_transfer/facade.hpp"
#include "td_infra/blob/plaintext_hasher.hpp"
#include "td_test/eventually.hpp"
#include "tdlib/async/runtime.hpp"

namespace network_blob_fetch_flow_test {

namespace {

namespace pn = td_infra::network::peer_node;
namespace bt = td_application::facade::blob_transfer;
namespace fb = td_application::usecases::blob_transfer::fetch_blob;
using td_core::ports::TransferProgress;
using td_core::ports::TransferProgressStatus;
using Bytes = std::vector<std::uint8_t>;

// Keeps the references in memory. The mutex is needed because the runtime has two workers; the
// coroutines do not suspend while holding it.
struct References final : td_core::ports::BlobReferenceRepositoryPort {
    std::mutex mu;
    std::map<std::array<std::uint8_t, 32>, td_core::BlobDigest> rows;
    boost::asio::awaitable<std::expected<std::optional<td_core::BlobDigest>, std::string>> get_reference(
        const td_core::PlaintextHash& h) override {
        std::lock_guard lk(mu);
        auto it = rows.find(h.bytes);
        // An unknown hash is a success with an empty optional, not an error. The explicit type
        // gives both branches of the conditional a common one.
        co_return it == rows.end() ? std::nullopt : std::optional<td_core::BlobDigest>(it->second);
    }
    boost::asio::awaitable<std::expected<void, std::string>> upsert_reference(td_core::PlaintextHash h, td_core::BlobDigest d) override {
        std::lock_guard lk(mu);
        // A second digest for the same hash replaces the first.
        rows[h.bytes] = d;
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::expected<void, std::string>> delete_reference(const td_core::PlaintextHash&) override {
        co_return std::expected<void, std::string>{};
    }
};

// Records events in the order they are emitted. Emission may happen on a worker thread, so a
// reader has to take the mutex as well.
struct Emitter final : td_core::HostEventEmitterPort {
    std::mutex mu;
    std::vector<td_core::HostEvent> events;
    std::expected<void, td_core::HostEventError> emit(const td_core::HostEvent& e) override {
        std::lock_guard lk(mu);
        events.push_back(e);
        return {};
    }
};

// One peer with its setup, address book and node. The node is declared last and so destroyed
// first, and build must run before built is used.
struct Device {
    td_infra_test::PeerNodeSetup setup;
    std::shared_ptr<td_infra_test::Addresses> addresses = std::make_shared<td_infra_test::Addresses>();
    pn::BuiltPeerNode built;

    void build(tdlib::async::Runtime& rt) {
        auto deps = setup.deps();
        // The address book is shared with the node rather than fixed at build time, so an address
        // put in later can still be found.
        deps.peer_address_repository = addresses;
        built = rt.block_on(pn::build_peer_node(setup.config, deps)).value();
    }
};

TEST(BlobFetchFlow, TheFetcherReportsToLocalClientsAndToTheProvider) {
    // Declared before the devices so that it outlives them and their nodes.
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    Device provider, fetcher;
    provider.build(rt);
    fetcher.build(rt);
    // Admission needs the other side's endpoint id, which exists only once both nodes are built.
    // It is done in both directions, so each knows the other as a member.
    provider.setup.admit(fetcher.built.node->endpoint->id().bytes);
    fetcher.setup.admit(provider.built.node->endpoint->id().bytes);
    // Each side admitted one peer, so the front row is the other device: the fetcher's list gives
    // the provider's id, and the reverse below.
    const auto provider_id = fetcher.setup.members->rows.front().device_id;
    const auto fetcher_id = provider.setup.members->rows.front().device_id;
    // Just the fetcher gets an address, because it is the side that has to find the other.
    fetcher.addresses->put(provider_id.str(), td_infra_test::address_of(*provider.built.node->endpoint));

    Bytes data(3 << 20);
    // The i * 7 part repeats every 256 bytes, and i / 4096 shifts each 4096-byte block by one:
    // block 0 starts with 0, block 1 with 1. Blocks that changed places within the same MiB would
    // therefore be noticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    // The provider's name for the entry. It is used for publishing and again as report_entry_id,
    // and it differs from the fetcher's local ids so that a mix-up shows.
    const std::string sender_entry = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    auto& source = *provider.built.ports.blob_transfer;
    const auto digest = rt.block_on(source.publish(std::make_shared<const Bytes>(data), td_core::EntryId(sender_entry))).value();
    // The ticket is made from the digest that publish returned, so publishing has to come first.
    auto ticket = rt.block_on(source.issue_ticket(digest)).value();

    auto emitter = std::make_shared<Emitter>();
    auto references = std::make_shared<References>();
    const std::shared_ptr<const td_core::ports::PlaintextHasherPort> hasher = std::make_shared<td_infra::blob::Blake3PlaintextHasher>();
    // The facade is used for fetching alone, so the publish part stays null. The reporter belongs
    // to the fetcher's node and carries progress to the provider.
    bt::BlobTransferFacade facade(bt::BlobTransferFacadeParts{
        .publish = nullptr,
        .fetch = std::make_shared<fb::FetchBlobUseCase>(fb::FetchBlobPorts{hasher, fetcher.built.ports.blob_transfer, references}),
        .emitter = std::make_shared<td_core::HostEventEmitterSlot>(emitter),
        .reporter = fetcher.built.ports.transfer_progress.reporter,
    });
    // The request feeds two separate routes. The tracking part describes the transfer to local
    // clients, while report_entry_id and report_device say under which entry and to which device
    // progress is reported remotely.
    auto fetched = rt.block_on(facade.fetch(bt::BlobFetchRequest{
        .tracking = bt::TransferTracking{data.size(), "local-transfer", provider_id.str()},
        .report_entry_id = sender_entry,
        .report_device = provider_id,
        .ticket = ticket,
        .entry_id = td_core::EntryId("local-entry"),
    }));
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(*fetched->bytes, data);
    EXPECT_EQ(fetched->digest, digest);
    // The fetched blob is also kept in the fetcher's own store, not just returned.
    EXPECT_TRUE(rt.block_on(fetcher.built.ports.blob_transfer->has(digest)).value());

    // Local clients: "transferring", progress from 0 up to the whole size, "completed".
    {
        std::lock_guard lk(emitter->mu);
        // The least possible sequence is the starting status, progress at 0, progress at the full
        // size, and the final status.
        ASSERT_GE(emitter->events.size(), 4u);
        EXPECT_EQ(std::get<td_core::TransferStatusChanged>(emitter->events.front()).status, "transferring");
        EXPECT_EQ(std::get<td_core::TransferStatusChanged>(emitter->events.back()).status, "completed");
        std::uint64_t last = 0;
        // Skips the first and last events, which are status changes. Anything but progress in
        // between makes std::get throw, and equal counts in a row are allowed.
        for (std::size_t i = 1; i + 1 < emitter->events.size(); ++i) {
            const auto& p = std::get<td_core::TransferProgress>(emitter->events[i]);
            EXPECT_GE(p.bytes_transferred, last);
            last = p.bytes_transferred;
            EXPECT_EQ(p.total_bytes, data.size());
        }
        EXPECT_EQ(last, data.size());
    }

    // The provider hears of it under the fetcher's device id and its own entry id, the last
    // report being the completion.
    auto& heard = *provider.built.ports.transfer_progress.progress;
    std::vector<TransferProgress> reports;
    // Reports travel over the network and may arrive after fetch has returned, so this polls. Each
    // attempt drains what is there and adds it to the reports from earlier attempts.
    ASSERT_TRUE(td_test::eventually([&] {
        while (auto r = heard.try_recv()) reports.push_back(*r);
        return !reports.empty() && reports.back().status == TransferProgressStatus::Completed;
    }));
    for (const auto& r : reports) {
        EXPECT_EQ(r.from_device, fetcher_id);
        EXPECT_EQ(r.transfer_id, sender_entry);
        EXPECT_EQ(r.total_bytes, data.size());
    }
    EXPECT_EQ(reports.back().bytes_transferred, data.size());

    // The nodes are shut down explicitly while the runtime can still run their coroutines.
    for (auto* d : {&provider, &fetcher}) rt.block_on(pn::shutdown(*d->built.node));
}

}  // namespace

}  // namespace network_blob_fetch_flow_test
