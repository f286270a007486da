/*
 * Describes records as lists of keys and members, from which tdlib::json does the reading and
 * writing. The descriptions nest: KeySlotFile reaches KeyScope, KdfParams and EncryptedBlob
 * through their own json_record overloads. KeySlotTimestamp has a reader and writer instead, as
 * its JSON is a text and not an object. The functions at the end convert whole EncryptedBlob and
 * KeySlot values to bytes and back.
 */
#pragma once
// JSON forms of the sealed record and the key-slot records: keys in declaration order, byte
// strings as arrays of numbers 0..255; readers take the object or the array form.

#include <string>
#include <string_view>
#include <vector>

#include "td_core/security/key_records.hpp"
#include "tdlib/json/record.hpp"

namespace td_core {

inline auto json_record(tdlib::json::Tag<EncryptedBlob>) {
    using tdlib::json::field;
    // An array carries no keys, so the order of the fields is part of the format too. An empty
    // aad_fingerprint leaves its key out of the object.
    return tdlib::json::record<EncryptedBlob>(
               "EncryptedBlob", field("version", &EncryptedBlob::version), field("aead", &EncryptedBlob::aead),
               field("nonce", &EncryptedBlob::nonce), field("ciphertext", &EncryptedBlob::ciphertext),
               field("aad_fingerprint", &EncryptedBlob::aad_fingerprint).omit_if_none())
        .accept_array();
}

inline auto json_record(tdlib::json::Tag<KdfParamsV1>) {
    using tdlib::json::field;
    return tdlib::json::record<KdfParamsV1>("KdfParamsV1", field("mem_kib", &KdfParamsV1::mem_kib),
                                            field("iters", &KdfParamsV1::iters),
                                            field("parallelism", &KdfParamsV1::parallelism))
        .accept_array();
}

inline auto json_record(tdlib::json::Tag<KdfParams>) {
    using tdlib::json::field;
    return tdlib::json::record<KdfParams>("KdfParams", field("alg", &KdfParams::alg), field("params", &KdfParams::params))
        .accept_array();
}

inline auto json_record(tdlib::json::Tag<KeyScope>) {
    // Profile p1 becomes {"profile_id":"p1"}; the prefixed identifier() is computed, not stored.
    return tdlib::json::record<KeyScope>("KeyScope", tdlib::json::field("profile_id", &KeyScope::profile_id))
        .accept_array();
}

inline auto json_record(tdlib::json::Tag<WrappedMasterKey>) {
    return tdlib::json::record<WrappedMasterKey>("WrappedMasterKey", tdlib::json::field("blob", &WrappedMasterKey::blob))
        .accept_array();
}

inline auto json_record(tdlib::json::Tag<KeySlot>) {
    using tdlib::json::field;
    // The sealed key sits one level down, as {"wrapped_master_key":{"blob":{...}}}, because
    // WrappedMasterKey is a record of its own.
    return tdlib::json::record<KeySlot>("KeySlot", field("version", &KeySlot::version), field("scope", &KeySlot::scope),
                                        field("kdf", &KeySlot::kdf), field("salt", &KeySlot::salt),
                                        field("wrapped_master_key", &KeySlot::wrapped_master_key))
        .accept_array();
}

// Returns a Result because the value read may not hold a valid time; json_write has no error to
// report.
tdlib::json::Result<KeySlotTimestamp> json_read(tdlib::json::Tag<KeySlotTimestamp>, const tdlib::json::Value& v);
tdlib::json::Json json_write(const KeySlotTimestamp& t);

inline auto json_record(tdlib::json::Tag<KeySlotFile>) {
    using tdlib::json::field;
    // Here wrapped_master_key is the EncryptedBlob itself, without the "blob" level, so the JSON
    // of a KeySlot and of a KeySlotFile are not interchangeable.
    return tdlib::json::record<KeySlotFile>(
               "KeySlotFile", field("version", &KeySlotFile::version), field("scope", &KeySlotFile::scope),
               field("kdf", &KeySlotFile::kdf), field("salt", &KeySlotFile::salt),
               field("wrapped_master_key", &KeySlotFile::wrapped_master_key),
               field("created_at", &KeySlotFile::created_at), field("updated_at", &KeySlotFile::updated_at))
        .accept_array();
}

// Compact JSON bytes of a record.
std::vector<std::uint8_t> encrypted_blob_to_json(const EncryptedBlob& blob);
std::vector<std::uint8_t> key_slot_to_json(const KeySlot& slot);
// One value, only whitespace around it.
tdlib::json::Result<EncryptedBlob> encrypted_blob_from_json(std::string_view text);
// The returned slot owns its strings and bytes, so the text need only live for the call.
tdlib::json::Result<KeySlot> key_slot_from_json(std::string_view text);

}  // namespace td_core
