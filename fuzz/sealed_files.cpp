// Blob files and transfer containers come from disk and from peers: any input must open cleanly
// or fail cleanly, never return partial plaintext. The first byte chooses the reader; a sealed
// input made with the same key checks that what opens is what was sealed.
#include <cstddef>
#include <cstdint>

#include "td_infra/clipboard/chunked_transfer.hpp"
#include "td_infra/security/encrypted_blob_store.hpp"

namespace {

td_infra::security::session::EncryptionSession& session() {
    static td_infra::security::session::EncryptionSession s = [] {
        td_infra::security::session::EncryptionSession out;
        std::array<std::uint8_t, 32> k;
        k.fill(0x5a);
        out.set_master_key(td_core::MasterKey(k));
        return out;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> body(data + 1, size - 1);
    if (data[0] & 1) {
        td_infra::clipboard::chunked_transfer::ChunkedTransferCipher cipher(session());
        auto out = cipher.decrypt_now(body);
        if (out && out->size() > td_infra::clipboard::chunked_transfer::MAX_DECOMPRESSED_SIZE) __builtin_trap();
        // What goes in comes back out.
        if (body.size() < 4096) {
            auto sealed = cipher.encrypt_now(body);
            if (!sealed) __builtin_trap();
            auto opened = cipher.decrypt_now(*sealed);
            if (!opened || !std::equal(opened->begin(), opened->end(), body.begin(), body.end())) __builtin_trap();
        }
    } else {
        td_infra::security::encrypted_blob_store::EncryptedBlobStore store(nullptr, session());
        const td_core::BlobId id("fuzz");
        auto out = store.open_file(id, body);
        if (out && out->size() > td_infra::security::encrypted_blob_store::kMaxPlaintextSize) __builtin_trap();
        if (body.size() < 4096) {
            auto sealed = store.seal_file(id, body);
            if (!sealed) __builtin_trap();
            auto opened = store.open_file(id, *sealed);
            if (!opened || !std::equal(opened->begin(), opened->end(), body.begin(), body.end())) __builtin_trap();
        }
    }
    return 0;
}
