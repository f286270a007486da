#pragma once
#include <string>

namespace td_test {

// A private session bus with an unlocked gnome-keyring (Secret Service) on it, in a fresh HOME.
// `export_env()` points this process's DBUS_SESSION_BUS_ADDRESS (and HOME, XDG dirs) at it.
// Skip with `TD_SKIP_WITHOUT_KEYRING()` when the tools are not installed.
class SecretService {
public:
    SecretService();
    ~SecretService();
    SecretService(const SecretService&) = delete;
    SecretService& operator=(const SecretService&) = delete;

    const std::string& bus_address() const { return bus_address_; }
    const std::string& home() const { return home_; }
    void export_env() const;

    static bool available();

private:
    void wait_for_secrets_name() const;
    int dbus_pid_ = -1;
    std::string bus_address_;
    std::string home_;
};

}  // namespace td_test

#define TD_SKIP_WITHOUT_KEYRING()                                                                       \
    do {                                                                                                \
        if (!::td_test::SecretService::available()) GTEST_SKIP() << "dbus-daemon/gnome-keyring missing"; \
    } while (0)
