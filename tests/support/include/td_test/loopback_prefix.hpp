#pragma once
// An IPv6 /64 of the test's own on lo, standing for the user's own on-link network: its
// addresses 1..count are added when it is made and taken back when it goes. The prefix carries
// the process id, so tests running side by side never share one.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tdlib/net/on_link.hpp"

namespace td_test {

class LoopbackPrefix {
public:
    explicit LoopbackPrefix(int count) {
        char p[64];
        std::snprintf(p, sizeof p, "fd7d:%x:%x:1::", static_cast<unsigned>(::getpid()) & 0xffff, 0x4a);
        prefix_ = p;
        ok_ = true;
        for (int i = 1; i <= count && ok_; ++i) {
            const auto cmd = "ip -6 addr add " + address(i) + "/64 dev lo nodad 2>/dev/null";
            ok_ = std::system(cmd.c_str()) == 0;
            if (ok_) added_.push_back(address(i));
        }
    }
    ~LoopbackPrefix() {
        for (const auto& a : added_) (void)std::system(("ip -6 addr del " + a + "/64 dev lo 2>/dev/null").c_str());
    }
    LoopbackPrefix(const LoopbackPrefix&) = delete;
    LoopbackPrefix& operator=(const LoopbackPrefix&) = delete;

    // False when lo would not take the addresses (no privilege, no IPv6).
    bool ok() const { return ok_; }
    // "fd7d:…:1::", and its address `i` ("fd7d:…:1::i").
    const std::string& prefix() const { return prefix_; }
    std::string address(int i) const { return prefix_ + std::to_string(i); }

    // Waits until the process's on-link table counts the prefix as on-link: the table is read
    // again only every few seconds.
    bool seen_on_link(std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        const auto probe = boost::asio::ip::make_address(address(1));
        const auto until = std::chrono::steady_clock::now() + within;
        while (!tdlib::net::OnLinkTable::system()->on_link(probe)) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

private:
    std::string prefix_;
    std::vector<std::string> added_;
    bool ok_ = false;
};

}  // namespace td_test
