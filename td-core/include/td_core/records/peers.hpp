/*
 * Holds plain value records that name a device by its id, with the identity fingerprint beside it
 * for members and trusted peers. SpaceMember embeds its sync preferences, whose JSON mapping is
 * defined here too. Equality is memberwise, so records that differ only in a timestamp compare
 * unequal.
 */
#pragma once
// Members of the space, the peers this device trusts, and where to dial them.

#include <string>
#include <vector>

#include "td_core/bytes.hpp"
#include "td_core/identity_fingerprint.hpp"
#include "td_core/ids.hpp"
#include "td_core/settings/content_types.hpp"
#include "tdlib/json/record.hpp"
#include "tdlib/time/time.hpp"

namespace td_core {

// Sending and receiving each have their own switch and content types, and both switches start on.
struct MemberSyncPreferences {
    bool send_enabled = true;
    bool receive_enabled = true;
    ContentTypes send_content_types;
    ContentTypes receive_content_types;
    friend bool operator==(const MemberSyncPreferences&, const MemberSyncPreferences&) = default;
};

// Found by argument-dependent lookup, since td_core is the namespace of the Tag's template
// argument. The keys are separate strings, so renaming a member leaves the JSON unchanged.
inline auto json_record(tdlib::json::Tag<MemberSyncPreferences>) {
    using tdlib::json::field;
    return tdlib::json::record<MemberSyncPreferences>(
        "MemberSyncPreferences", field("send_enabled", &MemberSyncPreferences::send_enabled),
        field("receive_enabled", &MemberSyncPreferences::receive_enabled),
        field("send_content_types", &MemberSyncPreferences::send_content_types),
        field("receive_content_types", &MemberSyncPreferences::receive_content_types));
}

struct SpaceMember {
    DeviceId device_id;
    std::string device_name;
    IdentityFingerprint identity_fingerprint;
    tdlib::time::UtcDateTime joined_at;
    MemberSyncPreferences sync_preferences;
    friend bool operator==(const SpaceMember&, const SpaceMember&) = default;
};

// Trust belongs to a pair of devices, so the local id is stored as well.
struct TrustedPeer {
    DeviceId peer_device_id;
    DeviceId local_device_id;
    IdentityFingerprint peer_fingerprint;
    tdlib::time::UtcDateTime trusted_at;
    friend bool operator==(const TrustedPeer&, const TrustedPeer&) = default;
};

// The last observed endpoint address of a paired device, in the transport's compact encoding.
struct PeerAddressRecord {
    DeviceId device_id;
    Bytes addr_blob;
    tdlib::time::UtcDateTime observed_at;
    friend bool operator==(const PeerAddressRecord&, const PeerAddressRecord&) = default;
};

}  // namespace td_core
