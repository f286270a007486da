#pragma once
// A stand-in for the pairing rendezvous service: HTTPS on 127.0.0.1 with a certificate from a CA
// made when the fixture starts (by the service's own certificate code). Clients trust it through the CA file (never by switching
// verification off). Each path answers as scripted; `serve_as_service` makes it keep invitations
// like the real service, for whole pairings.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace td_test {

struct StandInRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string peer;  // the client's IP address
};

struct StandInReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Reads the request and never answers (until the fixture stops).
    bool stall = false;
};

// Writes a fresh self-signed CA certificate (PEM) to `path`; clients that trust it trust nothing
// the stand-in serves unless the stand-in's own CA is that one.
void write_unrelated_ca(const std::filesystem::path& path);

class RendezvousStandIn {
public:
    // The CA certificate is written as "ca.pem" inside `dir`.
    explicit RendezvousStandIn(const std::filesystem::path& dir);
    ~RendezvousStandIn();
    RendezvousStandIn(const RendezvousStandIn&) = delete;
    RendezvousStandIn& operator=(const RendezvousStandIn&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>".
    std::string base_url() const;
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // Every request to `path` (the target without its query) gets `reply`; unscripted paths 404.
    void script(const std::string& path, StandInReply reply);
    void script(const std::string& path, std::function<StandInReply(const StandInRequest&)> handler);
    // Answers the three calls with the rendezvous service's own code: create stores the ticket
    // under a fresh code, resolve returns it (404 unknown, 410 consumed or expired), consume marks
    // it used (204; 404 unknown, 410 already used or expired).
    void serve_as_service();

    std::vector<StandInRequest> requests();
    // Waits until at least `n` requests arrived; all of them so far.
    std::vector<StandInRequest> wait_for(std::size_t n, std::chrono::milliseconds timeout);

    struct Impl;

private:
    StandInReply reply_to(const StandInRequest& request);

    std::filesystem::path ca_file_;
    std::uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<StandInRequest> requests_;
    std::map<std::string, std::function<StandInReply(const StandInRequest&)>> handlers_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace td_test
