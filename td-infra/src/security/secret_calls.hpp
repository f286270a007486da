#pragma once
// Secret-store calls block (a D-Bus exchange or file I/O), so they run on the blocking pool; a
// job that threw or found the pool shut down is a store failure with that text.

#include "common/blocking.hpp"
#include "td_core/security/secure_storage_port.hpp"

namespace td_infra::security {

template <class F>
auto secret_store_call(F job) {
    auto on_fail = [](std::string text) {
        return td_core::SecureStorageError{td_core::SecureStorageError::Kind::Failed, std::move(text)};
    };
    return td_infra::run_on_blocking_pool(std::move(job), std::move(on_fail));
}

}  // namespace td_infra::security
