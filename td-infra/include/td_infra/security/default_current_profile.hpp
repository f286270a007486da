/*
 * Answers the current-profile port with one id fixed at construction, so nothing is looked up and
 * the error case never arises.
 */
#pragma once
#include "td_core/security/current_profile_port.hpp"

namespace td_infra::security::default_current_profile {

class DefaultCurrentProfile final : public td_core::CurrentProfilePort {
public:
    explicit DefaultCurrentProfile(std::string profile_id = "default") : profile_id_(std::move(profile_id)) {}
    boost::asio::awaitable<std::expected<std::string, td_core::CurrentProfileError>> current_profile() override {
        // Copies the member, so later calls still find it.
        co_return profile_id_;
    }

private:
    std::string profile_id_;
};

}  // namespace td_infra::security::default_current_profile
