// tandrel-relay: the relay server that endpoints register with and dial each other through when
// no direct path works. It splices TCP streams that carry end-to-end TLS and never sees plaintext.
//
//   tandrel-relay [--listen IP:PORT] [--max-per-client N] [--max-connections N]
//
// Listens on 127.0.0.1:7843 unless told otherwise. Log filter from TD_LOG (default "info").
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tdlib/async/release_memory.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/async/signal.hpp"
#include "tdlib/log/filter.hpp"
#include "tdlib/log/output.hpp"
#include "tdlib/p2p/relay.hpp"
#include "tdlib/p2p/types.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: tandrel-relay [--listen IP:PORT] [--max-per-client N] [--max-connections N]\n";

bool parse_count(std::string_view text, std::size_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && out > 0;
}

int run(int argc, char** argv) {
    tdlib::p2p::RelayServerConfig cfg;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--listen" && has_value) {
            const auto at = tdlib::p2p::SocketAddr::parse(args[++i]);
            if (!at) {
                std::cerr << "invalid --listen address (IP:PORT, IPv6 in brackets)\n";
                return 2;
            }
            auto text = at->to_string();
            cfg.listen_ip = text.substr(0, text.rfind(':'));
            if (cfg.listen_ip.starts_with('[')) cfg.listen_ip = cfg.listen_ip.substr(1, cfg.listen_ip.size() - 2);
            cfg.port = at->port;
        } else if (args[i] == "--max-per-client" && has_value) {
            if (!parse_count(args[++i], cfg.max_connections_per_client)) {
                std::cerr << kUsage;
                return 2;
            }
        } else if (args[i] == "--max-connections" && has_value) {
            if (!parse_count(args[++i], cfg.max_connections)) {
                std::cerr << kUsage;
                return 2;
            }
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }

    const char* filter = std::getenv("TD_LOG");
    auto console = std::make_shared<tdlib::log::ConsoleOutput>(
        tdlib::log::Filter::parse_lenient(filter && *filter ? filter : "info"), stderr);
    (void)tdlib::log::install({console});

    tdlib::async::Runtime rt({.worker_threads = 2});
    auto server = tdlib::p2p::RelayServer::start(rt.executor(), cfg);
    if (!server) {
        std::cerr << "tandrel-relay: " << server.error() << "\n";
        return 1;
    }
    std::cout << "listening on " << cfg.listen_ip << ":" << (*server)->port() << std::endl;
    rt.block_on(tdlib::async::shutdown_signal());
    (*server)->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: a stop request during the start waits for the loop that takes it, and
    // one during the stop does not cut it short.
    tdlib::async::hold_stop_signals();
    const int status = run(argc, argv);
    tdlib::async::stop_releasing_freed_memory();
    return status;
}
