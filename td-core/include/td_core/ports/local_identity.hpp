#pragma once
// This device's identity on the peer-to-peer network, as the rest of the system sees it: its
// fingerprint.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>

#include "td_core/errors.hpp"
#include "td_core/identity_fingerprint.hpp"

namespace td_core::ports {

class LocalIdentityPort {
public:
    template <class T>
    using Result = boost::asio::awaitable<std::expected<T, LocalIdentityError>>;

    virtual ~LocalIdentityPort() = default;
    // Fails with AlreadyExists when an identity is stored.
    virtual Result<IdentityFingerprint> create() = 0;
    // Creates the identity first when none is stored; never fails with AlreadyExists.
    virtual Result<IdentityFingerprint> ensure() = 0;
    // None when no identity is stored; never creates one.
    virtual Result<std::optional<IdentityFingerprint>> get_current_fingerprint() = 0;
};

}  // namespace td_core::ports
