// Switching a device with a history into another device's space, over real databases, state
// files, blob files and file secret stores, with the sponsor and rendezvous stand-in on loopback;
// and the restart after a switch killed at each point where it can be interrupted.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "pairing/pairing_devices.hpp"
#include "td_application/usecases/setup/switch_space.hpp"
#include "td_core/associated_data.hpp"
#include "td_infra/blob/filesystem_store.hpp"
#include "td_infra/db/repositories/migration_repo.hpp"
#include "td_infra/migration_state.hpp"
#include "td_infra/pending_sponsor.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/blob_file_migration.hpp"
#include "td_infra/security/encrypted_blob_store.hpp"
#include "td_infra/security/key_migration_adapter.hpp"
#include "td_test/child_process.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/rendezvous_stand_in.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"

namespace pairing_switch_space_test {

namespace {

using namespace td_pairing_test;
using namespace std::chrono_literals;
namespace ss = td_application::usecases::setup::switch_space;
using td_application::SwitchSpaceError;
using SK = SwitchSpaceError::Kind;
using td_core::MigrationPhase;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kOldSpace = "0a6f8f3e-6b1d-4c1e-8f7e-1b2c3d4e5f60";
constexpr const char* kOldPassphrase = "old space passphrase";
constexpr const char* kNewSpace = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kNewPassphrase = "new space passphrase";
constexpr int kEntries = 200;

std::span<const std::uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string entry_text(int i) { return fmt::format("copied text {}", i); }
std::string entry_title(int i) { return fmt::format("title {}", i); }
const td_core::BlobId kImage("blob-image-0001");
const td_core::BlobId kThumbnail("blob-thumb-0001");
Bytes blob_bytes(const td_core::BlobId& id) {
    Bytes out(id == kImage ? 70000 : 900);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i * 7919 + id.str().size()) % 251);
    return out;
}

// Where a switch is killed, and what the restart must find.
enum class Crash {
    None,
    DuringPhase1,             // after half of the inline payloads were backed up
    AfterPrepared,            // Prepared recorded
    ConfirmedNotRecorded,     // the sponsor confirmed; HandshakeDone not yet written
    AfterHandshakeDone,       // HandshakeDone recorded
    InsidePhase3Rows,         // half of the rows rewritten
    InsidePhase3Blobs,        // the rows and one blob file rewritten
    AfterSwapped,             // Swapped recorded
    InsidePhase4,             // setup status written and backups deleted
    // The join's key writes: the joined key and slot under their second names (before the
    // confirmation), then the slot, the key under its usual name and the staged slot's removal.
    AfterJoinKeyWrite1,
    AfterJoinKeyWrite2,
    AfterJoinKeyWrite3,
    AfterJoinKeyWrite4,
    AfterJoinKeyWrite5,
};


void die() { ::kill(::getpid(), SIGKILL); }

template <class Conn, class... Args>
bool exec(Conn& conn, std::string_view sql, const Args&... args) {
    auto s = conn->prepare(sql);
    return s && s->bind_all(args...) && s->execute();
}

// Faults and crash points injected around the real adapters.
struct Faults {
    Crash crash = Crash::None;
    bool fail_discard = false;
    bool fail_address_upsert = false;
    int unreadable_blob_checks = 0;  // how many checks of a blob file copy fail with a read error
    std::optional<std::pair<std::string, std::string>> vanish;  // a row removed between list and read
    std::shared_ptr<td_infra::db::DbPool> pool;
    int upserts = 0, updates = 0, discards = 0;
    std::function<void()> on_rewrite;  // called at each row phase 3 rewrites
};

// Stops the process after the join's n-th key write, n from the crash point.
std::function<void(const std::string&)> key_write_hook(const std::shared_ptr<Faults>& f) {
    const int stop_at = f->crash == Crash::AfterJoinKeyWrite1   ? 1
                        : f->crash == Crash::AfterJoinKeyWrite2 ? 2
                        : f->crash == Crash::AfterJoinKeyWrite3 ? 3
                        : f->crash == Crash::AfterJoinKeyWrite4 ? 4
                        : f->crash == Crash::AfterJoinKeyWrite5 ? 5
                                                                : 0;
    if (stop_at == 0) return {};
    return [stop_at, writes = std::make_shared<int>(0)](const std::string&) {
        if (++*writes == stop_at) die();
    };
}

struct FaultyState final : td_core::MigrationStatePort {
    std::shared_ptr<td_core::MigrationStatePort> inner;
    std::shared_ptr<Faults> f;
    boost::asio::awaitable<std::expected<std::optional<MigrationPhase>, td_core::MigrationStateError>> get_current() override {
        co_return co_await inner->get_current();
    }
    boost::asio::awaitable<std::expected<void, td_core::MigrationStateError>> set_current(std::optional<MigrationPhase> p) override {
        const auto index = p ? static_cast<int>(p->value.index()) : -1;
        if (index == 1 && f->crash == Crash::ConfirmedNotRecorded) die();
        auto r = co_await inner->set_current(std::move(p));
        if ((index == 0 && f->crash == Crash::AfterPrepared) || (index == 1 && f->crash == Crash::AfterHandshakeDone) ||
            (index == 2 && f->crash == Crash::AfterSwapped))
            die();
        co_return r;
    }
};

struct FaultyBackups final : td_core::ports::MigrationBackupRepositoryPort {
    std::shared_ptr<td_core::ports::MigrationBackupRepositoryPort> inner;
    std::shared_ptr<Faults> f;
    Task<std::vector<td_core::InlineRepresentationRow>> list_main_inline_representations() override {
        co_return co_await inner->list_main_inline_representations();
    }
    Task<std::optional<Bytes>> read_main_inline_data(const std::string& e, const std::string& r) override {
        if (f->vanish && f->vanish->second == r) {
            auto conn = f->pool->get().value();
            (void)exec(conn, "DELETE FROM clipboard_snapshot_representation WHERE id = ?", r);
        }
        co_return co_await inner->read_main_inline_data(e, r);
    }
    Task<void> upsert_migration_backup(const td_core::MigrationBackup& b) override {
        if (f->crash == Crash::DuringPhase1 && ++f->upserts > kEntries / 2) die();
        co_return co_await inner->upsert_migration_backup(b);
    }
    Task<std::uint64_t> count_migration_backup() override { co_return co_await inner->count_migration_backup(); }
    Task<std::vector<td_core::MigrationBackup>> list_migration_backup() override {
        co_return co_await inner->list_migration_backup();
    }
    Task<void> update_main_inline_data(const std::string& e, const std::string& r, const Bytes& b) override {
        if (f->on_rewrite) f->on_rewrite();
        auto done = co_await inner->update_main_inline_data(e, r, b);
        if (f->crash == Crash::InsidePhase3Rows && ++f->updates == kEntries / 2) die();
        co_return done;
    }
    Task<void> discard_migration_backup() override {
        if (f->fail_discard) co_return std::unexpected(td_core::BlobMigrationRepositoryError{{}, "disk on fire"});
        auto done = co_await inner->discard_migration_backup();
        // The first discard clears what a dead run may have left; the second is phase 4's.
        if (f->crash == Crash::InsidePhase4 && ++f->discards == 2) die();
        co_return done;
    }
    Task<std::vector<std::string>> list_entries_with_title() override { co_return co_await inner->list_entries_with_title(); }
    Task<std::optional<Bytes>> read_entry_title(const std::string& id) override { co_return co_await inner->read_entry_title(id); }
    Task<void> update_entry_title(const std::string& id, const Bytes& b) override {
        co_return co_await inner->update_entry_title(id, b);
    }
};

struct FaultyBlobFiles final : td_core::ports::BlobFileMigrationPort {
    std::shared_ptr<td_core::ports::BlobFileMigrationPort> inner;
    std::shared_ptr<Faults> f;
    Task<std::vector<td_core::BlobId>> list_blob_files() override { co_return co_await inner->list_blob_files(); }
    Task<bool> back_up(std::string run, td_core::BlobId id) override { co_return co_await inner->back_up(run, id); }
    Task<std::vector<td_core::BlobId>> list_backups() override { co_return co_await inner->list_backups(); }
    Task<bool> swap_from_backup(std::string run, td_core::BlobId id) override {
        auto done = co_await inner->swap_from_backup(run, id);
        if (f->crash == Crash::InsidePhase3Blobs) die();
        co_return done;
    }
    Task<bool> opens_under_current_key(td_core::BlobId id) override {
        if (f->unreadable_blob_checks > 0) {
            --f->unreadable_blob_checks;
            co_return std::unexpected(td_core::ports::BlobFileMigrationError{
                td_core::ports::BlobFileMigrationError::Kind::Storage, "Input/output error"});
        }
        co_return co_await inner->opens_under_current_key(id);
    }
    Task<std::size_t> discard_backups() override { co_return co_await inner->discard_backups(); }
};

struct FaultyAddresses final : td_core::ports::PeerAddressRepository {
    std::shared_ptr<td_core::ports::PeerAddressRepository> inner;
    std::shared_ptr<Faults> f;
    using E = td_core::PeerAddressRepositoryError;
    boost::asio::awaitable<std::expected<std::optional<td_core::PeerAddressRecord>, E>> get(const td_core::DeviceId& d) override {
        co_return co_await inner->get(d);
    }
    boost::asio::awaitable<std::expected<void, E>> upsert(const td_core::PeerAddressRecord& r) override {
        if (f->fail_address_upsert) co_return std::unexpected(E{E::Kind::Internal, "read-only"});
        co_return co_await inner->upsert(r);
    }
    boost::asio::awaitable<std::expected<std::vector<td_core::PeerAddressRecord>, E>> list() override {
        co_return co_await inner->list();
    }
    boost::asio::awaitable<std::expected<void, E>> remove(const td_core::DeviceId& d) override { co_return co_await inner->remove(d); }
};

// Remembers the run ids it made, so a test can look for their keys in the secret store.
struct RecordingKeys final : td_core::KeyMigrationPort {
    std::shared_ptr<td_core::KeyMigrationPort> inner;
    std::vector<std::string> runs;
    Result<std::string> prepare_migration_key() override {
        auto r = co_await inner->prepare_migration_key();
        if (r) runs.push_back(*r);
        co_return r;
    }
    Result<Bytes> encrypt_with_migration_key(std::string_view run, std::span<const std::uint8_t> p, std::span<const std::uint8_t> a) override {
        co_return co_await inner->encrypt_with_migration_key(run, p, a);
    }
    Result<Bytes> decrypt_with_migration_key(std::string_view run, std::span<const std::uint8_t> s, std::span<const std::uint8_t> a) override {
        co_return co_await inner->decrypt_with_migration_key(run, s, a);
    }
    Result<void> discard_migration_key(std::string_view run) override { co_return co_await inner->discard_migration_key(run); }
    Result<std::size_t> discard_all_migration_keys() override { co_return co_await inner->discard_all_migration_keys(); }
};

// The switching device: a pairing device with a history and the switch wired over it as the
// composition root wires it, plus the faults above.
struct SwitchingDevice {
    SwitchingDevice(tdlib::async::Runtime& rt, const std::filesystem::path& dir, const std::string& rendezvous_url,
                    const std::filesystem::path& rendezvous_ca, std::shared_ptr<Faults> faults = std::make_shared<Faults>())
        : device(rt, dir, rendezvous_url, rendezvous_ca,
                 DeviceOptions{.device_id = "dev-switcher", .device_name = "Laptop", .run_sponsor = false,
                               .after_key_write = key_write_hook(faults)}),
          faults(std::move(faults)) {
        auto& d = device;
        cipher = std::make_shared<td_infra::security::blob_cipher_adapter::BlobCipherAdapter>(d.session);
        blobs = std::make_shared<td_infra::security::encrypted_blob_store::EncryptedBlobStore>(
            std::make_shared<td_infra::blob::filesystem_store::FilesystemBlobStore>(blob_dir()), d.session);
        keys->inner = std::make_shared<td_infra::security::key_migration_adapter::KeyMigrationAdapter>(d.secrets);
        this->faults->pool = std::make_shared<td_infra::db::DbPool>(*d.pool);
        state = std::make_shared<td_infra::migration_state::FileMigrationStateStore>(dir / "vault" / ".migration_state");
        auto faulty_state = std::make_shared<FaultyState>();
        faulty_state->inner = state;
        faulty_state->f = this->faults;
        auto backups = std::make_shared<FaultyBackups>();
        backups->inner = std::make_shared<td_infra::db::repositories::SqliteMigrationRepository>(*d.pool);
        backups->f = this->faults;
        auto files = std::make_shared<FaultyBlobFiles>();
        files->inner = std::make_shared<td_infra::security::blob_file_migration::BlobFileMigrationAdapter>(blob_dir(), d.session, keys);
        files->f = this->faults;
        auto addresses = std::make_shared<FaultyAddresses>();
        addresses->inner = d.addresses;
        addresses->f = this->faults;
        sponsor_records = std::make_shared<td_application::pairing_outbound::SponsorRecords>(
            d.members, d.trusted, addresses,
            std::make_shared<td_infra::pending_sponsor::FilePendingSponsorStore>(dir / "vault" / ".join_sponsor"));
        use_case = std::make_shared<ss::SwitchSpaceUseCase>(ss::SwitchSpacePorts{
            .setup_status = d.setup_status,
            .migration_state = faulty_state,
            .key_migration = keys,
            .backups = backups,
            .inline_cipher = cipher,
            .joiner_handshake = d.handles->joiner,
            .sponsor_records = sponsor_records,
            .clock = d.clock,
            .blob_files = files,
            .pause = pause,
            .space_access = d.space_access,
        });
        facade = std::make_shared<td_application::facade::space_setup::facade::SpaceSetupFacade>(
            d.setup_status, d.space_access, nullptr, use_case, nullptr, nullptr, nullptr,
            td_application::facade::space_setup::facade::SetupStores{.migration_state = state,
                                                                     .sponsor_records = sponsor_records});
    }

    std::filesystem::path blob_dir() const { return device.dir() / "vault" / "blobs"; }

    // The history: inline texts with sealed titles, and an image blob with its thumbnail.
    void fill(tdlib::async::Runtime& rt) {
        auto conn = device.pool->get().value();
        ASSERT_TRUE(conn->execute_batch("BEGIN").has_value());
        for (int i = 0; i < kEntries; ++i) add_entry(rt, conn, i);
        ASSERT_TRUE(conn->execute_batch("COMMIT").has_value());
        for (const auto& id : {kImage, kThumbnail}) ASSERT_TRUE(rt.block_on(blobs->put(id, td_core::share_bytes(blob_bytes(id)))).has_value());
    }

    // Entry `i`: its text inline and its title, both sealed under the session's key.
    void add_entry(tdlib::async::Runtime& rt, auto& conn, int i) {
        const auto ev = fmt::format("ev-{}", i), rep = fmt::format("rep-{}", i), entry = fmt::format("entry-{}", i);
        const auto aad = td_core::representation_inline_aad(td_core::EventId(ev), td_core::RepresentationId(rep));
        const auto text = entry_text(i);
        auto sealed = rt.block_on(cipher->encrypt(td_core::scope_label_space(), bytes_of(text), bytes_of(aad))).value();
        const auto title_aad = td_core::entry_title_aad(td_core::EntryId(entry));
        const auto title = entry_title(i);
        auto sealed_title = rt.block_on(cipher->encrypt(td_core::scope_label_space(), bytes_of(title), bytes_of(title_aad))).value();
        ASSERT_TRUE(exec(conn, "INSERT INTO clipboard_event VALUES (?, ?, 'dev', ?)", ev, std::int64_t{i}, "h-" + ev));
        ASSERT_TRUE(exec(conn, "INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, mime_type, "
                                  "size_bytes, inline_data, payload_state) VALUES (?, ?, 'text', 'text/plain', ?, ?, 'Inline')",
                                  rep, ev, static_cast<std::int64_t>(text.size()), sealed));
        ASSERT_TRUE(exec(conn, "INSERT INTO clipboard_entry (entry_id, event_id, created_at_ms, title, total_size, "
                                  "active_time_ms) VALUES (?, ?, ?, ?, ?, ?)",
                                  entry, ev, std::int64_t{i}, text_of(sealed_title), static_cast<std::int64_t>(text.size()),
                                  std::int64_t{i}));
        entries = std::max(entries, i + 1);
    }

    // How many texts, titles and blob files open under the session's key with their own bytes.
    struct Opened {
        int texts = 0, titles = 0, blobs = 0;
        friend bool operator==(const Opened&, const Opened&) = default;
    };
    Opened opened(tdlib::async::Runtime& rt) {
        Opened out;
        auto conn = device.pool->get().value();
        for (int i = 0; i < entries; ++i) {
            const auto ev = fmt::format("ev-{}", i), rep = fmt::format("rep-{}", i), entry = fmt::format("entry-{}", i);
            auto s = conn->prepare("SELECT inline_data FROM clipboard_snapshot_representation WHERE id = ?").value();
            (void)s.bind_all(rep);
            if (s.step().value_or(false)) {
                const auto aad = td_core::representation_inline_aad(td_core::EventId(ev), td_core::RepresentationId(rep));
                auto plain = rt.block_on(cipher->decrypt(td_core::scope_label_space(), s.get_blob(0).value(), bytes_of(aad)));
                out.texts += plain && text_of(*plain) == entry_text(i);
            }
            auto t = conn->prepare("SELECT title FROM clipboard_entry WHERE entry_id = ?").value();
            (void)t.bind_all(entry);
            if (t.step().value_or(false)) {
                const auto aad = td_core::entry_title_aad(td_core::EntryId(entry));
                auto plain = rt.block_on(cipher->decrypt(td_core::scope_label_space(), bytes_of(t.get_text(0).value()), bytes_of(aad)));
                out.titles += plain && text_of(*plain) == entry_title(i);
            }
        }
        for (const auto& id : {kImage, kThumbnail}) {
            auto plain = rt.block_on(blobs->get(id));
            out.blobs += plain && *plain == blob_bytes(id);
        }
        return out;
    }

    Bytes master_key(tdlib::async::Runtime& rt) {
        auto key = rt.block_on(device.space_access->current_master_key()).value();
        return key ? Bytes(key->bytes().begin(), key->bytes().end()) : Bytes{};
    }
    std::optional<MigrationPhase> phase() { return state->get_current_now().value(); }
    std::string phase_file() {
        std::ifstream in(device.dir() / "vault" / ".migration_state");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::uint64_t backup_rows() { return device.pool->get().value()->query_int("SELECT COUNT(*) FROM clipboard_migration_backup").value(); }
    std::size_t blob_copies() {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(blob_dir()))
            n += e.path().filename().string().ends_with(td_infra::security::blob_file_migration::kCopySuffix);
        return n;
    }
    bool run_key_stored(const std::string& run) {
        return device.secrets->get("migration_key:v1:" + run).value().has_value();
    }

    PairingDevice device;
    int entries = kEntries;  // entry-0 … entry-(entries - 1), where present
    std::shared_ptr<Faults> faults;
    std::shared_ptr<td_core::BlobCipherPort> cipher;
    std::shared_ptr<td_infra::security::encrypted_blob_store::EncryptedBlobStore> blobs;
    std::shared_ptr<RecordingKeys> keys = std::make_shared<RecordingKeys>();
    std::shared_ptr<td_infra::migration_state::FileMigrationStateStore> state;
    std::shared_ptr<td_application::pairing_outbound::SponsorRecords> sponsor_records;
    std::shared_ptr<td_core::SpaceSwitchPause> pause = std::make_shared<td_core::SpaceSwitchPause>();
    std::shared_ptr<ss::SwitchSpaceUseCase> use_case;
    std::shared_ptr<td_application::facade::space_setup::facade::SpaceSetupFacade> facade;
};

struct SwitchSpace : ::testing::Test {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    td_test::TempDir dir;
    td_test::RendezvousStandIn rendezvous{dir.path()};
    std::unique_ptr<PairingDevice> sponsor;
    std::unique_ptr<SwitchingDevice> switcher;
    Bytes old_key, new_key;
    std::filesystem::path switcher_dir;

    void SetUp() override { rendezvous.serve_as_service(); }

    // A sponsor in the new space and a device with its history in the old one, under `name`.
    void make_devices(const std::string& name = "case", std::shared_ptr<Faults> faults = std::make_shared<Faults>(),
                      bool fill = true) {
        switcher.reset();
        sponsor = std::make_unique<PairingDevice>(rt, dir / name / "sponsor", rendezvous.base_url(), rendezvous.ca_file(),
                                                  DeviceOptions{.device_id = "dev-sponsor", .device_name = "Desk"});
        sponsor->create_space(rt, kNewSpace, kNewPassphrase);
        const auto sponsor_key = rt.block_on(sponsor->space_access->current_master_key()).value().value();
        new_key = Bytes(sponsor_key.bytes().begin(), sponsor_key.bytes().end());
        switcher_dir = dir / name / "switcher";
        switcher = std::make_unique<SwitchingDevice>(rt, switcher_dir, rendezvous.base_url(), rendezvous.ca_file(),
                                                     std::move(faults));
        switcher->device.create_space(rt, kOldSpace, kOldPassphrase);
        old_key = switcher->master_key(rt);
        if (fill) switcher->fill(rt);
    }
    // The switching device as a new start builds it: new session, adapters and use case.
    void restart(std::shared_ptr<Faults> faults = std::make_shared<Faults>()) {
        switcher.reset();
        switcher = std::make_unique<SwitchingDevice>(rt, switcher_dir, rendezvous.base_url(), rendezvous.ca_file(),
                                                     std::move(faults));
    }
    std::string issue() { return rt.block_on(sponsor->facade->issue_pairing_invitation()).value().code; }
    // The switch, run in a child process until it is killed at `crash`.
    void switch_until_killed(Crash crash) {
        switcher.reset();
        td_test::ChildOptions child;
        child.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=SwitchSpaceCrashChild.*",
                      "--gtest_also_run_disabled_tests"};
        child.env = {{"TD_SWITCH_DIR", switcher_dir.string()},
                     {"TD_SWITCH_RENDEZVOUS_URL", rendezvous.base_url()},
                     {"TD_SWITCH_RENDEZVOUS_CA", rendezvous.ca_file().string()},
                     {"TD_SWITCH_CODE", issue()},
                     {"TD_SWITCH_CRASH", std::to_string(static_cast<int>(crash))}};
        auto ended = td_test::run_child(child, 60s);
        ASSERT_EQ(ended.signal, SIGKILL) << ended.out << ended.err;
    }
    std::expected<ss::SwitchSpaceResult, SwitchSpaceError> switch_space(const std::string& passphrase = kNewPassphrase) {
        return rt.block_on(switcher->facade->switch_space({issue(), passphrase}));
    }
    SwitchingDevice::Opened all() { return {kEntries, kEntries, 2}; }

    // The device's state once a switch has finished, whichever way.
    void expect_switched() {
        EXPECT_EQ(switcher->master_key(rt), new_key);
        EXPECT_EQ(switcher->opened(rt), all());
        EXPECT_EQ(rt.block_on(switcher->device.setup_status->get_status()).value(), (td_core::SetupStatus{true, kNewSpace}));
        EXPECT_EQ(switcher->backup_rows(), 0u);
        EXPECT_EQ(switcher->blob_copies(), 0u);
        EXPECT_EQ(switcher->phase_file(), "null");
    }
};

TEST_F(SwitchSpace, ADeviceWithAHistoryMovesIntoTheSponsorsSpace) {
    make_devices();
    ASSERT_EQ(switcher->opened(rt), all());
    TD_LOG_CAPTURE_OR_SKIP(cap);
    // The capture is the process's: what earlier tests left in it is not this switch's.
    cap->take();
    cap->take_spans();
    const std::string code = issue();
    auto result = rt.block_on(switcher->facade->switch_space({code, kNewPassphrase}));
    ASSERT_TRUE(result) << result.error().to_string();

    EXPECT_EQ(result->space_id.str(), kNewSpace);
    EXPECT_EQ(result->sponsor_device_id.str(), "dev-sponsor");
    EXPECT_EQ(result->sponsor_identity_fingerprint, rt.block_on(sponsor->identity->ensure()).value().as_str());
    EXPECT_EQ(result->self_device_id.str(), "dev-switcher");
    EXPECT_EQ(result->self_identity_fingerprint, rt.block_on(switcher->device.identity->ensure()).value().as_str());
    EXPECT_EQ(result->migrated_records, 2u * kEntries);  // the texts and the titles
    expect_switched();
    ASSERT_EQ(switcher->keys->runs.size(), 1u);
    EXPECT_FALSE(switcher->run_key_stored(switcher->keys->runs[0]));
    EXPECT_FALSE(switcher->pause->paused());
    // The sponsor is recorded as member, trusted peer and address.
    EXPECT_TRUE(rt.block_on(switcher->device.members->get(td_core::DeviceId("dev-sponsor"))).value().has_value());
    EXPECT_EQ(rt.block_on(switcher->device.trusted->list()).value().size(), 1u);
    EXPECT_EQ(rt.block_on(switcher->device.addresses->list()).value().size(), 1u);

    // The phases in order, inside the facade's span; the code and passphrase nowhere in clear.
    std::vector<std::string> phases;
    for (const auto& e : cap->take()) {
        for (const auto& [name, value] : e.fields) {
            EXPECT_EQ(value.find(code), std::string::npos) << e.message;
            EXPECT_EQ(value.find(kNewPassphrase), std::string::npos) << e.message;
        }
        if (e.message.starts_with("switch-space phase")) phases.push_back(e.message);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"switch-space phase 1 (prepare) complete",
                                                "switch-space phase 2 (handshake & persist) complete",
                                                "switch-space phase 3 (swap) complete"}));
    bool facade_span = false;
    for (const auto& s : cap->take_spans()) {
        for (const auto& [name, value] : s.fields) EXPECT_EQ(value.find(code), std::string::npos) << s.name;
        facade_span |= s.name == "switch_space" && s.target == "td_application::facade::space_setup::facade";
    }
    EXPECT_TRUE(facade_span);

    // Through a restart the history still opens and nothing is left to resume.
    restart();
    EXPECT_EQ(rt.block_on(switcher->facade->try_resume_session()), true);
    EXPECT_EQ(switcher->opened(rt), all());
}

// A finished switch whose clearing of the sponsor's pending name failed: the next start finds the
// name and no switch recorded. The join into the space the device's setup names was confirmed, so
// its sponsor stays; a name for any other space (or none, as older files have it) is a join that
// was not confirmed, and its sponsor goes.
TEST_F(SwitchSpace, APendingSponsorNameLeftByAFinishedSwitchKeepsTheSponsor) {
    struct Row {
        const char* name;
        std::string left;
        bool kept;
    };
    const std::vector<Row> rows{
        {"joined", fmt::format(R"({{"sponsor_device_id": "dev-sponsor", "space_id": "{}"}})", kNewSpace), true},
        {"other", fmt::format(R"({{"sponsor_device_id": "dev-sponsor", "space_id": "{}"}})", kOldSpace), false},
        {"unnamed", R"({"sponsor_device_id": "dev-sponsor"})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make_devices(row.name, std::make_shared<Faults>(), false);
        ASSERT_TRUE(switch_space());
        const auto pending = switcher_dir / "vault" / ".join_sponsor";
        { std::ofstream(pending, std::ios::trunc) << row.left; }
        restart();
        ASSERT_TRUE(rt.block_on(switcher->facade->settle_unfinished_join()).has_value());
        const auto member = rt.block_on(switcher->device.members->get(td_core::DeviceId("dev-sponsor"))).value();
        EXPECT_EQ(member.has_value(), row.kept);
        EXPECT_EQ(rt.block_on(switcher->device.trusted->list()).value().size(), row.kept ? 1u : 0u);
        // Settled either way: the name is gone.
        auto named = td_infra::pending_sponsor::FilePendingSponsorStore(pending);
        EXPECT_FALSE(rt.block_on(named.get()).value().has_value());
    }
}

// The failures the switch can meet, and what each leaves behind.
TEST_F(SwitchSpace, EdgeCases) {
    enum class Setup { NotSetUp, SwappedRecorded, NothingInline, Vanishing, Locked, WrongPassphrase, SponsorIsMember, FailingAddress, FailingDiscard, StartMarker, UnreadableBlob };
    struct Case {
        Setup setup;
        std::optional<SwitchSpaceError> error;  // none: success
        bool switched;                          // the data opens under the new key in the end
    };
    const Case cases[] = {
        {Setup::NotSetUp, SwitchSpaceError{SK::SetupNotCompleted, {}}, false},
        {Setup::SwappedRecorded, SwitchSpaceError{SK::MigrationInFlight, {}, MigrationPhase{MigrationPhase::Swapped{"mig-1-00000000", "s"}}}, false},
        {Setup::NothingInline, std::nullopt, true},
        {Setup::Vanishing, std::nullopt, true},
        {Setup::Locked, SwitchSpaceError{SK::SessionLocked, {}}, false},
        {Setup::WrongPassphrase, SwitchSpaceError{SK::WrongPassphrase, {}}, false},
        // Another key under the sponsor's id: refused before the confirmation is recorded, so the
        // device stays in its space.
        {Setup::SponsorIsMember, SwitchSpaceError{SK::Internal, "admit_member: member `dev-sponsor` has already been admitted"}, false},
        {Setup::FailingAddress, std::nullopt, true},
        {Setup::FailingDiscard, std::nullopt, true},
        // The marker a daemon's start leaves in the blob directory is no blob file.
        {Setup::StartMarker, std::nullopt, true},
        // A blob file that does not open is left as it is, named in the log and the answer; the
        // switch goes on.
        {Setup::UnreadableBlob, std::nullopt, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        auto faults = std::make_shared<Faults>();
        make_devices(fmt::format("case-{}", n++), faults, c.setup != Setup::NothingInline);
        auto& d = switcher->device;
        switch (c.setup) {
            case Setup::NotSetUp: (void)d.setup_status->set_status_now({false, std::nullopt}).value(); break;
            case Setup::SwappedRecorded: (void)switcher->state->set_current_now(*c.error->phase).value(); break;
            case Setup::Vanishing: faults->vanish = {"ev-7", "rep-7"}; break;
            case Setup::Locked: d.session.clear(); break;
            case Setup::SponsorIsMember:
                (void)rt.block_on(d.members->upsert(td_core::SpaceMember{.device_id = td_core::DeviceId("dev-sponsor"),
                                                                         .device_name = "Desk",
                                                                         .identity_fingerprint = rt.block_on(d.identity->ensure()).value(),
                                                                         .joined_at = tdlib::time::UtcDateTime::from_unix_millis(0).value()}))
                    .value();
                break;
            case Setup::FailingAddress: faults->fail_address_upsert = true; break;
            case Setup::FailingDiscard: faults->fail_discard = true; break;
            case Setup::StartMarker: td_test::write_file(switcher->blob_dir() / ".v2_migrated", ""); break;
            case Setup::UnreadableBlob: td_test::write_file(switcher->blob_dir() / "blob-unreadable", "TDBL not sealed"); break;
            default: break;
        }
        TD_LOG_CAPTURE_OR_SKIP(cap);
        cap->take();  // only this case's lines
        auto r = switch_space(c.setup == Setup::WrongPassphrase ? "not the passphrase" : kNewPassphrase);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error) << r.error().to_string();
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
        }
        const auto& runs = switcher->keys->runs;
        switch (c.setup) {
            case Setup::NotSetUp:
            case Setup::SwappedRecorded:
                EXPECT_TRUE(runs.empty());
                EXPECT_EQ(switcher->backup_rows(), 0u);
                EXPECT_EQ(switcher->blob_copies(), 0u);
                break;
            case Setup::NothingInline: EXPECT_EQ(r->migrated_records, 0u); break;
            case Setup::Vanishing: EXPECT_EQ(r->migrated_records, 2u * kEntries - 1); break;
            case Setup::Locked:
                // The run's key stays; nothing else of the run does.
                ASSERT_EQ(runs.size(), 1u);
                EXPECT_TRUE(switcher->run_key_stored(runs[0]));
                EXPECT_EQ(switcher->backup_rows(), 0u);
                EXPECT_FALSE(std::filesystem::exists(d.dir() / "vault" / ".migration_state"));
                break;
            case Setup::WrongPassphrase:
                ASSERT_EQ(runs.size(), 1u);
                EXPECT_FALSE(switcher->run_key_stored(runs[0]));
                EXPECT_EQ(switcher->backup_rows(), 0u);
                EXPECT_EQ(switcher->blob_copies(), 0u);
                EXPECT_EQ(switcher->phase_file(), "null");
                EXPECT_EQ(switcher->opened(rt), all());
                EXPECT_EQ(switcher->master_key(rt), old_key);
                break;
            case Setup::SponsorIsMember:
                EXPECT_EQ(switcher->phase_file(), "null");
                EXPECT_EQ(switcher->backup_rows(), 0u);
                EXPECT_EQ(switcher->blob_copies(), 0u);
                EXPECT_EQ(switcher->master_key(rt), old_key);
                EXPECT_EQ(switcher->opened(rt), all());
                EXPECT_FALSE(std::filesystem::exists(d.dir() / "vault" / "keyslot.next.json"));
                // A member it held before the switch is no sponsor of the switch's to take back.
                EXPECT_TRUE(rt.block_on(d.members->get(td_core::DeviceId("dev-sponsor"))).value().has_value());
                break;
            case Setup::FailingAddress: EXPECT_TRUE(cap->find("storing the sponsor's address failed; presence finds it later")); break;
            case Setup::FailingDiscard:
                EXPECT_TRUE(cap->find("phase 4: discard_all_records failed (will retry on next launch)"));
                // Finished, with the run still recorded until its backups are gone.
                EXPECT_TRUE(std::holds_alternative<MigrationPhase::Swapped>(switcher->phase().value().value));
                EXPECT_GT(switcher->backup_rows(), 0u);
                faults->fail_discard = false;
                break;
            case Setup::UnreadableBlob:
                EXPECT_EQ(r->skipped_blob_files, std::vector<std::string>{"blob-unreadable"});
                EXPECT_TRUE(cap->find("phase 1: a blob file the current key does not open is left as it is"));
                EXPECT_EQ(td_test::read_file(switcher->blob_dir() / "blob-unreadable"), "TDBL not sealed");
                break;
            default: break;
        }
        if (c.switched && c.setup != Setup::NothingInline && c.setup != Setup::Vanishing && c.setup != Setup::FailingDiscard) {
            expect_switched();
        } else if (c.switched) {
            EXPECT_EQ(switcher->master_key(rt), new_key);
            if (c.setup != Setup::FailingDiscard) EXPECT_EQ(switcher->phase_file(), "null");
        }
        EXPECT_FALSE(switcher->pause->paused());
    }
}

TEST_F(SwitchSpace, ASecondSwitchWhileOneRunsFailsAtOnce) {
    make_devices();
    // The first switch waits in its handshake on a sponsor that answers nothing: its sessions are
    // taken (a node with no taker drops them at once, which would end the switch early) and never
    // read.
    auto sponsor_silent = std::make_unique<PairingDevice>(rt, dir / "silent", rendezvous.base_url(), rendezvous.ca_file(),
                                                          DeviceOptions{.device_id = "dev-silent", .run_sponsor = false});
    sponsor_silent->create_space(rt, kNewSpace, kNewPassphrase);
    auto unread = rt.block_on(sponsor_silent->transport().subscribe());
    ASSERT_TRUE(unread.has_value());
    const std::string code = rt.block_on(sponsor_silent->facade->issue_pairing_invitation()).value().code;
    auto first = rt.spawn(switcher->facade->switch_space({code, kNewPassphrase}));
    ASSERT_TRUE(td_test::eventually([&] { return switcher->pause->paused() && switcher->phase().has_value(); }, 60s));

    auto second = rt.block_on(switcher->facade->switch_space({code, kNewPassphrase}));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, SK::MigrationInFlight);
    // It ends by itself: nothing needs a restart.
    EXPECT_EQ(second.error().detail, "a switch is running; wait until it has ended");
    ASSERT_TRUE(second.error().phase.has_value());
    EXPECT_TRUE(std::holds_alternative<MigrationPhase::Prepared>(second.error().phase->value));
    EXPECT_EQ(second.error().phase->run_id(), switcher->keys->runs.at(0));
    // Nor does it invite a device into the space it is leaving.
    const auto invite_refusal = [&] {
        auto invited = rt.block_on(switcher->facade->issue_pairing_invitation());
        return invited ? std::string("issued") : invited.error().to_string();
    };
    EXPECT_EQ(invite_refusal(), "this device cannot invite a device now: a space switch is under way; wait until it has ended");
    // The start-up resume shares the lock.
    EXPECT_EQ(rt.block_on(switcher->use_case->resume_pending()).error().kind, SK::MigrationInFlight);
    // So does a reset, which would otherwise leave the switch to set the device up in the new
    // space after it.
    auto reset = rt.block_on(switcher->facade->reset());
    ASSERT_FALSE(reset.has_value());
    EXPECT_TRUE(reset.error().refused);
    EXPECT_NE(reset.error().message.find("a space switch is under way"), std::string::npos) << reset.error().message;
    EXPECT_EQ(rt.block_on(switcher->device.setup_status->get_status()).value(), (td_core::SetupStatus{true, kOldSpace}));
    // A caller that stops waiting releases the lock and the pause.
    first.abort();
    auto aborted = rt.block_on(first.join());
    ASSERT_FALSE(aborted.has_value()) << "the first switch ended on its own";
    EXPECT_TRUE(aborted.error().is_cancelled());
    // The abandoned run is given up by the next resume (its key never left this device).
    ASSERT_TRUE(td_test::eventually([&] { return rt.block_on(switcher->use_case->resume_pending()).has_value(); }, 10s));
    EXPECT_FALSE(switcher->pause->paused());
    EXPECT_FALSE(switcher->phase().has_value());
    EXPECT_EQ(switcher->opened(rt), all());
    // (Its facade runs no peer node: that is all that stands in the way now.)
    EXPECT_EQ(invite_refusal(), "network is not started");
}

TEST_F(SwitchSpace, AnEntryBeingStoredWhenTheSwitchStartsIsBackedUpAndOpensUnderTheNewKey) {
    make_devices();
    // A capture that passed the pause just before the switch, and has not stored its entry yet.
    auto capture = td_core::SpaceSwitchPause::enter(switcher->pause);
    ASSERT_TRUE(capture);
    auto running = rt.spawn(switcher->facade->switch_space({issue(), kNewPassphrase}));
    ASSERT_TRUE(td_test::eventually([&] { return switcher->pause->paused(); }, 60s));
    EXPECT_FALSE(td_core::SpaceSwitchPause::enter(switcher->pause)) << "later captures are held back";
    // The entry is stored under the old key; phase 1 has not begun.
    {
        auto conn = switcher->device.pool->get().value();
        switcher->add_entry(rt, conn, kEntries);
    }
    EXPECT_TRUE(switcher->keys->runs.empty());
    EXPECT_FALSE(switcher->phase().has_value());
    capture.reset();

    auto result = rt.block_on(running.join());
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().to_string();
    EXPECT_EQ((*result)->migrated_records, 2u * (kEntries + 1));
    EXPECT_EQ(switcher->master_key(rt), new_key);
    EXPECT_EQ(switcher->opened(rt), (SwitchingDevice::Opened{kEntries + 1, kEntries + 1, 2}));
    EXPECT_FALSE(switcher->pause->paused());
}

// ---- crashes ----

// Runs in a child process: the switch with one crash point, killed there.
TEST(SwitchSpaceCrashChild, DISABLED_SwitchUntilKilled) {
    const char* dir = std::getenv("TD_SWITCH_DIR");
    ASSERT_NE(dir, nullptr);
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    auto faults = std::make_shared<Faults>();
    faults->crash = static_cast<Crash>(std::atoi(std::getenv("TD_SWITCH_CRASH")));
    SwitchingDevice d(rt, dir, std::getenv("TD_SWITCH_RENDEZVOUS_URL"), std::getenv("TD_SWITCH_RENDEZVOUS_CA"), faults);
    (void)rt.block_on(d.device.space_access->try_resume_session(td_core::SpaceId("any"))).value();
    auto r = rt.block_on(d.facade->switch_space({std::getenv("TD_SWITCH_CODE"), kNewPassphrase}));
    FAIL() << "not killed: " << (r ? std::string("switched") : r.error().to_string());
}

TEST_F(SwitchSpace, ARestartAfterACrashFinishesOrAbandonsTheSwitchWithoutLosingData) {
    const std::pair<Crash, bool> cases[] = {
        // Crash point, and whether the sponsor's confirmation was recorded before it.
        {Crash::DuringPhase1, false},       {Crash::AfterPrepared, false},    {Crash::ConfirmedNotRecorded, false},
        {Crash::AfterHandshakeDone, true},  {Crash::InsidePhase3Rows, true},  {Crash::InsidePhase3Blobs, true},
        {Crash::AfterSwapped, true},        {Crash::InsidePhase4, true},      {Crash::AfterJoinKeyWrite1, false},
        {Crash::AfterJoinKeyWrite2, false}, {Crash::AfterJoinKeyWrite3, true}, {Crash::AfterJoinKeyWrite4, true},
        {Crash::AfterJoinKeyWrite5, true},
    };
    for (const auto& [crash, confirmed] : cases) {
        SCOPED_TRACE(static_cast<int>(crash));
        make_devices(fmt::format("crash-{}", static_cast<int>(crash)));
        ASSERT_NO_FATAL_FAILURE(switch_until_killed(crash));

        // As a daemon starts: the unfinished join settled, then the session resumed.
        restart();
        ASSERT_TRUE(rt.block_on(switcher->facade->settle_unfinished_join()).has_value());
        auto resumed = rt.block_on(switcher->facade->try_resume_session());
        ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
        EXPECT_TRUE(*resumed);
        EXPECT_FALSE(switcher->phase().has_value());
        EXPECT_FALSE(std::filesystem::exists(switcher_dir / "vault" / "keyslot.next.json"));
        EXPECT_EQ(switcher->use_case->interrupted(),
                  confirmed ? ss::InterruptedSwitch::Finished : ss::InterruptedSwitch::Abandoned);
        if (confirmed) {
            expect_switched();
        } else {
            EXPECT_EQ(switcher->master_key(rt), old_key);
            EXPECT_EQ(switcher->opened(rt), all());
            EXPECT_EQ(rt.block_on(switcher->device.setup_status->get_status()).value(),
                      (td_core::SetupStatus{true, kOldSpace}));
        }
        // The sponsor is listed exactly when the device ended in its space.
        const td_core::DeviceId sponsor_id("dev-sponsor");
        EXPECT_EQ(rt.block_on(switcher->device.members->get(sponsor_id)).value().has_value(), confirmed);
        EXPECT_EQ(rt.block_on(switcher->device.trusted->get(sponsor_id)).value().has_value(), confirmed);
        EXPECT_FALSE(switcher->device.secrets->get("kek-next:v1:profile:default").value().has_value())
            << "the joined key's second name is gone once the start settled the join";
        if (crash == Crash::AfterJoinKeyWrite1 || crash == Crash::AfterJoinKeyWrite2 || crash == Crash::ConfirmedNotRecorded) {
            // The history then still switches, and another start resumes it.
            auto again = switch_space();
            ASSERT_TRUE(again.has_value()) << again.error().to_string();
            expect_switched();
            restart();
            auto resumed_again = rt.block_on(switcher->facade->try_resume_session());
            ASSERT_TRUE(resumed_again.has_value()) << resumed_again.error().to_string();
            EXPECT_EQ(switcher->opened(rt), all());
        }
        if (crash == Crash::AfterPrepared) {
            EXPECT_EQ(switcher->backup_rows(), 0u);
            EXPECT_EQ(switcher->blob_copies(), 0u);
        }
        if (crash == Crash::DuringPhase1) {
            // The dead run's backups (copies of data the key still opens) went at the start; the
            // next switch is not stopped by an entry whose representation has gone since.
            EXPECT_EQ(switcher->backup_rows(), 0u);
            EXPECT_EQ(switcher->blob_copies(), 0u);
            auto conn = switcher->device.pool->get().value();
            ASSERT_TRUE(exec(conn, "DELETE FROM clipboard_snapshot_representation WHERE id = 'rep-0'"));
            auto again = switch_space();
            ASSERT_TRUE(again.has_value()) << again.error().to_string();
            EXPECT_EQ(switcher->master_key(rt), new_key);
            EXPECT_EQ(switcher->backup_rows(), 0u);
        }
    }
}

// A start giving up a run that was never confirmed reads its backups to see whether the current
// key still opens what they copy. A read that fails proves nothing: tried again, the run is given
// up; failing on every try, it stays recorded, nothing is swapped and no outcome is claimed, and
// a later start gives it up.
TEST_F(SwitchSpace, AnUnreadableBackupIsNoProofThatTheKeyWasReplaced) {
    for (const bool every_try : {false, true}) {
        SCOPED_TRACE(every_try);
        make_devices(every_try ? "unreadable-always" : "unreadable-once");
        ASSERT_NO_FATAL_FAILURE(switch_until_killed(Crash::AfterPrepared));

        auto faults = std::make_shared<Faults>();
        faults->unreadable_blob_checks = every_try ? 1000 : 1;
        restart(faults);
        ASSERT_TRUE(rt.block_on(switcher->facade->settle_unfinished_join()).has_value());
        auto resumed = rt.block_on(switcher->facade->try_resume_session());
        if (every_try) {
            ASSERT_FALSE(resumed.has_value());
            EXPECT_NE(resumed.error().to_string().find("Input/output error"), std::string::npos) << resumed.error().to_string();
            EXPECT_FALSE(switcher->use_case->interrupted().has_value());
            ASSERT_TRUE(switcher->phase().has_value());
            EXPECT_TRUE(std::holds_alternative<MigrationPhase::Prepared>(switcher->phase()->value));
            EXPECT_GT(switcher->blob_copies(), 0u) << "the backups were dropped unchecked";
            EXPECT_EQ(switcher->master_key(rt), old_key);
            EXPECT_EQ(switcher->opened(rt), all());
            restart();
            ASSERT_TRUE(rt.block_on(switcher->facade->settle_unfinished_join()).has_value());
            resumed = rt.block_on(switcher->facade->try_resume_session());
        }
        ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
        EXPECT_EQ(switcher->use_case->interrupted(), ss::InterruptedSwitch::Abandoned);
        EXPECT_FALSE(switcher->phase().has_value());
        EXPECT_EQ(switcher->backup_rows(), 0u);
        EXPECT_EQ(switcher->blob_copies(), 0u);
        EXPECT_EQ(switcher->master_key(rt), old_key);
        EXPECT_EQ(switcher->opened(rt), all());
        EXPECT_EQ(rt.block_on(switcher->device.setup_status->get_status()).value(), (td_core::SetupStatus{true, kOldSpace}));
    }
}

// A switch whose backups cannot be removed is finished all the same, and stays recorded until
// they are gone: the removal is tried again by a reset (refused while it fails), by a new switch,
// or by the next start, which then says the switch finished, not that one was abandoned.
TEST_F(SwitchSpace, BackupsLeftByAFinishedSwitchAreRemovedByALaterTryAndTheRunEndsFinished) {
    enum class Later { Reset, Switch, Start };
    for (const Later later : {Later::Reset, Later::Switch, Later::Start}) {
        SCOPED_TRACE(static_cast<int>(later));
        const bool at_start = later == Later::Start;
        auto faults = std::make_shared<Faults>();
        faults->fail_discard = true;
        make_devices(fmt::format("left-{}", static_cast<int>(later)), faults);
        auto r = switch_space();
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(switcher->master_key(rt), new_key);
        EXPECT_EQ(switcher->opened(rt), all());
        EXPECT_GT(switcher->backup_rows(), 0u);
        EXPECT_TRUE(std::holds_alternative<MigrationPhase::Swapped>(switcher->phase().value().value));
        EXPECT_TRUE(switcher->use_case->backups_left().has_value());
        EXPECT_FALSE(switcher->pause->paused()) << "the data is all under the new key: nothing to hold";

        // A reset would leave them for good: it tries again, and is refused while that fails,
        // saying so (the switch itself is finished).
        auto refused = rt.block_on(switcher->facade->reset());
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().refused);
        EXPECT_NE(refused.error().message.find("the backups of the finished switch"), std::string::npos) << refused.error().message;
        EXPECT_EQ(refused.error().message.find("not finished"), std::string::npos) << refused.error().message;
        EXPECT_EQ(rt.block_on(switcher->device.setup_status->get_status()).value(), (td_core::SetupStatus{true, kNewSpace}));

        if (at_start) {
            restart();
            ASSERT_TRUE(rt.block_on(switcher->facade->settle_unfinished_join()).has_value());
            auto resumed = rt.block_on(switcher->facade->try_resume_session());
            ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
            EXPECT_EQ(switcher->use_case->interrupted(), ss::InterruptedSwitch::Finished);
            expect_switched();
        } else if (later == Later::Switch) {
            // Refused while the removal fails; once it works the new switch goes on (here into the
            // space the device is in already).
            auto refused_switch = switch_space();
            ASSERT_FALSE(refused_switch.has_value());
            EXPECT_EQ(refused_switch.error().kind, SK::MigrationInFlight);
            faults->fail_discard = false;
            auto again = switch_space();
            EXPECT_TRUE(again.has_value()) << again.error().to_string();
            EXPECT_EQ(switcher->backup_rows(), 0u);
            EXPECT_EQ(switcher->phase_file(), "null");
            EXPECT_EQ(switcher->master_key(rt), new_key);
        } else {
            faults->fail_discard = false;
            auto reset = rt.block_on(switcher->facade->reset());
            ASSERT_TRUE(reset.has_value()) << reset.error().message;
            EXPECT_EQ(switcher->backup_rows(), 0u);
            EXPECT_EQ(switcher->blob_copies(), 0u);
            EXPECT_EQ(switcher->phase_file(), "null");
            EXPECT_FALSE(switcher->use_case->backups_left().has_value());
        }
        EXPECT_EQ(switcher->opened(rt), all());
    }
}

// A reset refused because a switch stopped before its confirmation left backups that cannot be
// removed says so: no switch was confirmed, and a restart does not help while the removal fails.
TEST_F(SwitchSpace, AResetRefusedForBackupsOfAnUnconfirmedRunSaysSo) {
    auto faults = std::make_shared<Faults>();
    faults->fail_discard = true;
    make_devices("stranded", faults);
    ASSERT_FALSE(switcher->phase().has_value());
    auto refused = rt.block_on(switcher->facade->reset());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().refused);
    const auto& message = refused.error().message;
    EXPECT_NE(message.find("the backups a space switch stopped before its confirmation left cannot be removed"), std::string::npos)
        << message;
    EXPECT_NE(message.find("disk on fire"), std::string::npos) << message;
    EXPECT_EQ(message.find("confirmed space switch is not finished"), std::string::npos) << message;
    EXPECT_EQ(rt.block_on(switcher->device.setup_status->get_status()).value(), (td_core::SetupStatus{true, kOldSpace}));
    faults->fail_discard = false;
    EXPECT_TRUE(rt.block_on(switcher->facade->reset()).has_value());
}

// While the start finishes a confirmed switch, the state says captures are held, and why; a reset
// asked then is refused and told to wait for the finish, which ends by itself, not to restart.
TEST_F(SwitchSpace, TheStartUpFinishSaysCapturesAreHeldAndAResetWaitsForIt) {
    make_devices("held-while-finishing");
    ASSERT_NO_FATAL_FAILURE(switch_until_killed(Crash::AfterHandshakeDone));

    auto faults = std::make_shared<Faults>();
    std::optional<std::string> during, state_during;
    std::optional<std::expected<void, td_application::facade::space_setup::facade::SpaceSetupError>> reset_during;
    bool paused = false;
    faults->on_rewrite = [&] {
        if (during) return;
        during = switcher->use_case->held();
        paused = switcher->pause->paused();
        // Asked on this thread while the finish waits for its row: the reset and the state run
        // beside it, as a request that comes in meanwhile does.
        reset_during = td_test::run(switcher->facade->reset());
        state_during = td_test::run(switcher->facade->query_setup_state()).value().held_switch;
    };
    restart(faults);
    ASSERT_TRUE(rt.block_on(switcher->facade->settle_unfinished_join()).has_value());
    ASSERT_TRUE(rt.block_on(switcher->facade->try_resume_session()).has_value());
    ASSERT_TRUE(during.has_value()) << "nothing was said to be held while the rows were rewritten";
    EXPECT_NE(during->find("being finished"), std::string::npos) << *during;
    EXPECT_EQ(state_during, during);
    EXPECT_TRUE(paused);
    ASSERT_TRUE(reset_during.has_value());
    ASSERT_FALSE(reset_during->has_value()) << "a reset went through while the switch was being finished";
    EXPECT_TRUE(reset_during->error().refused);
    const auto& told = reset_during->error().message;
    EXPECT_NE(told.find("being finished; wait until it has finished"), std::string::npos) << told;
    EXPECT_EQ(told.find("restart"), std::string::npos) << told;
    EXPECT_FALSE(switcher->use_case->held().has_value());
    expect_switched();
}

// ---- a staged key that cannot be dropped ----

// Runs in a child process with the failure library preloaded so that the staged slot can never be
// removed: a switch the device itself refuses once the joined key is staged.
TEST(SwitchSpaceUndroppableChild, DISABLED_SwitchRefusedAfterStaging) {
    const char* dir = std::getenv("TD_SWITCH_DIR");
    ASSERT_NE(dir, nullptr);
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    SwitchingDevice d(rt, dir, std::getenv("TD_SWITCH_RENDEZVOUS_URL"), std::getenv("TD_SWITCH_RENDEZVOUS_CA"));
    (void)rt.block_on(d.device.space_access->try_resume_session(td_core::SpaceId("any"))).value();
    auto r = rt.block_on(d.facade->switch_space({std::getenv("TD_SWITCH_CODE"), kNewPassphrase}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SK::Internal) << r.error().to_string();
}

// A switch refused after the joined key was staged, on a device that cannot remove what it
// staged. The run stays recorded as prepared, so the next start drops the staged key; and with no
// run recorded the start drops it too, for a completed setup confirms no join. Either way the
// device keeps its key and its history.
TEST_F(SwitchSpace, AStagedKeyThatCannotBeDroppedNeverBecomesTheDevicesKey) {
    for (const bool run_record_lost : {false, true}) {
        SCOPED_TRACE(run_record_lost);
        make_devices(run_record_lost ? "undroppable-unrecorded" : "undroppable");
        // The sponsor is a member already: the device refuses to record it, after the handshake.
        auto& members = switcher->device.members;
        (void)rt.block_on(members->upsert(td_core::SpaceMember{.device_id = td_core::DeviceId("dev-sponsor"),
                                                                .device_name = "Desk",
                                                                .identity_fingerprint = rt.block_on(switcher->device.identity->ensure()).value(),
                                                                .joined_at = tdlib::time::UtcDateTime::from_unix_millis(0).value()}))
            .value();
        switcher.reset();
        td_test::ChildOptions child;
        child.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=SwitchSpaceUndroppableChild.*", "--gtest_also_run_disabled_tests"};
        const char* asan = std::getenv("ASAN_OPTIONS");
        child.env = {{"TD_SWITCH_DIR", switcher_dir.string()},
                     {"TD_SWITCH_RENDEZVOUS_URL", rendezvous.base_url()},
                     {"TD_SWITCH_RENDEZVOUS_CA", rendezvous.ca_file().string()},
                     {"TD_SWITCH_CODE", issue()},
                     {"LD_PRELOAD", TD_FAIL_ONCE_LIB},
                     {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
                     {"TD_TEST_FAIL_OP", "unlink"},
                     {"TD_TEST_FAIL_MATCH", "*/vault/keyslot.next.json"},
                     {"TD_TEST_FAIL_TIMES", "always"}};
        auto ended = td_test::run_child(child, 60s);
        ASSERT_EQ(ended.exit_code, 0) << ended.out << ended.err;

        restart();
        ASSERT_TRUE(std::filesystem::exists(switcher_dir / "vault" / "keyslot.next.json")) << "the staged slot was removed";
        if (run_record_lost) {
            (void)switcher->state->set_current_now(std::nullopt).value();
        } else {
            const auto phase = switcher->phase();
            ASSERT_TRUE(phase.has_value());
            EXPECT_TRUE(std::holds_alternative<MigrationPhase::Prepared>(phase->value)) << phase->kind_text();
        }
        ASSERT_TRUE(rt.block_on(switcher->facade->settle_unfinished_join()).has_value());
        auto resumed = rt.block_on(switcher->facade->try_resume_session());
        ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
        EXPECT_EQ(switcher->master_key(rt), old_key);
        EXPECT_EQ(switcher->opened(rt), all());
        EXPECT_FALSE(std::filesystem::exists(switcher_dir / "vault" / "keyslot.next.json"));
        EXPECT_EQ(rt.block_on(switcher->device.setup_status->get_status()).value(), (td_core::SetupStatus{true, kOldSpace}));
    }
}

}  // namespace

}  // namespace pairing_switch_space_test
