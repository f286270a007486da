/*
 * Stands in for encryption, peer addresses, sending, device identity and settings, with answers
 * that a test sets through public fields before or while the code under test runs. Most fakes also
 * count or record their calls, so a test can check what was asked as well as what came back. A
 * sealed payload is its plaintext behind a fixed prefix, which lets a test read what Dispatch
 * recorded. The atomic fields may be changed or read while calls run on other threads; the plain
 * ones have no such protection and need to be set beforehand.
 */
#pragma once
// Fakes of the ports under sending an entry to the paired devices, shared by the tests of the
// sending use case and of the outbound dispatch above it.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "td_application/usecases/clipboard_sync/dispatch_entry.hpp"
#include "tdlib/async/clock.hpp"

namespace td_test::sync_fakes {

using boost::asio::awaitable;
using td_core::DeviceId;
using td_core::ports::ClipboardWireHeader;
using td_core::ports::DispatchOutcome;
using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// "sealed:" in front of the plaintext; fails as the session would while locked.
struct Cipher final : td_core::TransferCipherPort {
    // Fails both directions, and comes before `broken` when both are set.
    std::atomic<bool> locked{false};
    // Affects encrypt() alone; decrypt() does not look at it.
    std::atomic<bool> broken{false};
    std::atomic<int> encrypts{0};
    // While set, a decryption waits: the ingest loop stands still.
    std::atomic<bool> hold{false};
    std::atomic<int> decrypts{0};
    awaitable<std::expected<Bytes, td_core::TransferCipherError>> encrypt(std::span<const std::uint8_t> plain) override {
        // Counted before the checks, so refused calls are included.
        ++encrypts;
        if (locked) co_return std::unexpected(td_core::TransferCipherError{td_core::TransferCipherError::Kind::NotUnlocked, {}});
        if (broken) co_return std::unexpected(td_core::TransferCipherError{td_core::TransferCipherError::Kind::EncryptionFailed, {}});
        std::string out = "sealed:";
        out.append(plain.begin(), plain.end());
        co_return to_bytes(out);
    }
    awaitable<std::expected<Bytes, td_core::TransferCipherError>> decrypt(std::span<const std::uint8_t> sealed) override {
        const auto prefix = to_bytes("sealed:");
        // Counted before the wait, so a test can see that a decryption has arrived while `hold`
        // keeps it there.
        ++decrypts;
        while (hold) co_await tdlib::async::sleep(std::chrono::milliseconds(1));
        // Read after the wait, so a session locked during the hold fails the decryption that was
        // waiting.
        if (locked) co_return std::unexpected(td_core::TransferCipherError{td_core::TransferCipherError::Kind::NotUnlocked, {}});
        // The size is compared first because std::equal reads as many bytes as the prefix has,
        // which would run past the end of a shorter input.
        if (sealed.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), sealed.begin()))
            co_return std::unexpected(td_core::TransferCipherError{td_core::TransferCipherError::Kind::InvalidFormat, {}});
        // Drops the seven bytes of the prefix: "sealed:hi" gives "hi", and the prefix alone gives
        // empty data.
        co_return Bytes(sealed.begin() + static_cast<std::ptrdiff_t>(prefix.size()), sealed.end());
    }
};

// Only list() follows the fields. get() finds nothing even for a listed device, and upsert() and
// remove() succeed without changing `devices`.
struct Addresses final : td_core::ports::PeerAddressRepository {
    std::vector<std::string> devices;
    bool fail = false;
    std::atomic<int> lists{0};
    using Error = td_core::PeerAddressRepositoryError;
    awaitable<std::expected<std::optional<td_core::PeerAddressRecord>, Error>> get(const DeviceId&) override {
        co_return std::nullopt;
    }
    awaitable<std::expected<void, Error>> upsert(const td_core::PeerAddressRecord&) override {
        co_return std::expected<void, Error>{};
    }
    awaitable<std::expected<std::vector<td_core::PeerAddressRecord>, Error>> list() override {
        // Failed listings count as well.
        ++lists;
        if (fail) co_return std::unexpected(Error{Error::Kind::Internal, "disk gone"});
        std::vector<td_core::PeerAddressRecord> out;
        for (const auto& d : devices) out.push_back({DeviceId(d), {}, {}});
        co_return out;
    }
    awaitable<std::expected<void, Error>> remove(const DeviceId&) override { co_return std::expected<void, Error>{}; }
};

// Answers per device as scripted; a device with no script throws (a task that ends abnormally).
struct Dispatch final : td_core::ports::ClipboardDispatchPort {
    // Keyed by the device id's text. It is read without the lock, so it has to be complete before
    // the first dispatch. An entry is not used up: repeated sends to a device get the same answer.
    std::map<std::string, std::expected<DispatchOutcome, td_core::ClipboardDispatchError>> script;
    // Guards `headers` and `payloads`, as sends to several devices may run at once.
    std::mutex mu;
    std::vector<ClipboardWireHeader> headers;
    std::vector<td_core::ports::SharedBytes> payloads;
    awaitable<std::expected<DispatchOutcome, td_core::ClipboardDispatchError>> dispatch(
        DeviceId target, ClipboardWireHeader header, td_core::ports::SharedBytes payload) override {
        {
            // Both are added under one lock, so the same index in each belongs to one call. This
            // comes before the script lookup, so a send that throws is recorded too. The target is
            // not recorded.
            std::lock_guard lk(mu);
            headers.push_back(header);
            payloads.push_back(payload);
        }
        auto it = script.find(target.str());
        // Reaches the awaiting code as an exception, not as an error value in the expected.
        if (it == script.end()) throw std::runtime_error("send blew up");
        co_return it->second;
    }
};

struct Self final : td_core::clipboard::DeviceIdentityPort {
    DeviceId current_device_id() const override { return DeviceId("self"); }
};

// create() and ensure() dereference `fingerprint`, so it must be set before either is called.
// get_current_fingerprint() passes an unset one on as no identity, and `fail` applies to it alone.
struct Identity final : td_core::ports::LocalIdentityPort {
    std::optional<td_core::IdentityFingerprint> fingerprint;
    bool fail = false;
    Result<td_core::IdentityFingerprint> create() override { co_return *fingerprint; }
    Result<td_core::IdentityFingerprint> ensure() override { co_return *fingerprint; }
    Result<std::optional<td_core::IdentityFingerprint>> get_current_fingerprint() override {
        if (fail) co_return std::unexpected(td_core::LocalIdentityError{td_core::LocalIdentityError::Kind::Store, "x"});
        co_return fingerprint;
    }
};

// load() gives default settings with `name` as the device name, unset meaning none. save() reports
// success but keeps nothing, so a later load() does not show it.
struct Settings final : td_core::SettingsPort {
    std::optional<std::string> name;
    bool fail = false;
    std::atomic<int> loads{0};
    awaitable<std::expected<td_core::Settings, tdlib::error::Error>> load() override {
        // Failed loads count as well.
        ++loads;
        if (fail) co_return std::unexpected(tdlib::error::Error::msg("settings unreadable"));
        td_core::Settings s;
        s.general.device_name = name;
        co_return s;
    }
    awaitable<std::expected<void, tdlib::error::Error>> save(const td_core::Settings&) override {
        co_return std::expected<void, tdlib::error::Error>{};
    }
};

}  // namespace td_test::sync_fakes
