#pragma once
// The rendezvous service program (tandrel-rendezvous) run as a child process on a free loopback
// port, with the certificate it generates at start: its URL and its CA file, as it printed them.
// `launcher` runs the program (e.g. {"ip", "netns", "exec", NAME} to start it in another network
// namespace, then with a --listen flag of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "td_test/child_process.hpp"

namespace td_test {

class RendezvousProgram {
public:
    static std::string exe() { return std::string(TD_BINARY_DIR) + "/td-rendezvous/tandrel-rendezvous"; }

    explicit RendezvousProgram(std::vector<std::string> flags = {}, std::map<std::string, std::optional<std::string>> env = {},
                               std::vector<std::string> launcher = {}) {
        ChildOptions o;
        o.argv = std::move(launcher);
        o.argv.insert(o.argv.end(), {exe(), "--listen", "127.0.0.1:0"});
        o.argv.insert(o.argv.end(), flags.begin(), flags.end());
        o.env = std::move(env);
        o.crash_fails_test = true;
        child_ = std::make_unique<Child>(o);
        const bool up = child_->wait_for_out("listening on https://", std::chrono::seconds(60));
        EXPECT_TRUE(up) << child_->err_so_far();
        const auto out = child_->out_so_far();
        url_ = line_after(out, "listening on ");
        ca_file_ = line_after(out, "CA certificate: ");
        if (auto colon = url_.rfind(':'); colon != std::string::npos) {
            port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(colon + 1)));
            host_ = url_.substr(0, colon);
            if (host_.starts_with("https://")) host_.erase(0, 8);
            if (host_.starts_with('[') && host_.ends_with(']')) host_ = host_.substr(1, host_.size() - 2);
        }
    }
    ~RendezvousProgram() { stop(); }
    RendezvousProgram(const RendezvousProgram&) = delete;
    RendezvousProgram& operator=(const RendezvousProgram&) = delete;

    // "https://127.0.0.1:<port>".
    const std::string& url() const { return url_; }
    std::uint16_t port() const { return port_; }
    // The address it listens on, without brackets.
    const std::string& host() const { return host_; }
    const std::filesystem::path& ca_file() const { return ca_file_; }
    Child& process() { return *child_; }

    // SIGTERM and the exit it leads to.
    ChildResult stop() {
        if (!child_) return {};
        child_->signal(SIGTERM);
        auto r = child_->wait(std::chrono::seconds(30));
        child_.reset();
        return r;
    }

private:
    static std::string line_after(const std::string& out, const std::string& prefix) {
        const auto at = out.find(prefix);
        if (at == std::string::npos) return {};
        const auto from = at + prefix.size();
        return out.substr(from, out.find('\n', from) - from);
    }

    std::unique_ptr<Child> child_;
    std::string url_;
    std::string host_;
    std::filesystem::path ca_file_;
    std::uint16_t port_ = 0;
};

}  // namespace td_test
