#pragma once
// What the sealing decorators share: a representation rebuilt around other inline bytes, and the
// test that tells sealed bytes from plaintext written before encryption.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "td_core/records/clipboard_history.hpp"
#include "td_core/security/key_records_json.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/error/error.hpp"

namespace td_infra::security::inline_seal {

using td_core::clipboard::SnapshotRepresentation;
using tdlib::error::Error;
using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> bytes_of(std::string_view s) { return tdlib::crypto::as_bytes(s); }

inline std::expected<SnapshotRepresentation, Error> with_inline(const SnapshotRepresentation& r, std::optional<Bytes> data) {
    auto rebuilt = SnapshotRepresentation::create(r.id(), r.format_id(), r.mime_type(), r.size_bytes(), std::move(data),
                                                  r.blob_id(), r.payload_state(), r.last_error());
    if (!rebuilt) return std::unexpected(Error::from(rebuilt.error()));
    return std::move(*rebuilt);
}

inline bool looks_sealed(std::span<const std::uint8_t> data) {
    return td_core::encrypted_blob_from_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
        .has_value();
}

}  // namespace td_infra::security::inline_seal
