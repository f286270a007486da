#pragma once
// The worker interface, and the six-row worker health table.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/cancel.hpp"

namespace td_desktop::daemon {

struct WorkerError {
    std::string message;
    std::string to_string() const { return message; }
};

struct WorkerHealth {
    enum class Kind : std::uint8_t { Running, Stopped, Deferred, Failed };
    Kind kind = Kind::Running;
    std::string message;  // Failed only

    bool operator==(const WorkerHealth&) const = default;
};

class DaemonWorker {
public:
    virtual ~DaemonWorker() = default;
    virtual std::string name() const = 0;
    // The worker's whole life: returns when `token` is cancelled or the worker gives up.
    virtual boost::asio::awaitable<std::expected<void, WorkerError>> start(tdlib::async::CancellationToken token) = 0;
    // Completes promptly; the loop itself ends through the token.
    virtual boost::asio::awaitable<std::expected<void, WorkerError>> stop() = 0;
    virtual WorkerHealth health() const { return {}; }
};

struct WorkerStatus {
    std::string name;
    WorkerHealth health;
};

class WorkerStatusTable {
public:
    // The six rows, "file-sync-orchestrator" and "peer-monitor" running, the rest deferred.
    WorkerStatusTable();

    std::vector<WorkerStatus> rows() const;
    std::chrono::steady_clock::time_point started_at() const { return started_at_; }
    // Marks the first row named `name` as running; a name without a row changes nothing.
    void mark_running(const std::string& name);

private:
    mutable std::shared_mutex mutex_;
    std::vector<WorkerStatus> rows_;
    std::chrono::steady_clock::time_point started_at_;
    std::uint32_t restarts_ = 0;
};

// A worker that runs until its token is cancelled: stands in for a worker whose subsystem is
// not built into this daemon, so that it never ends on its own.
class IdleWorker final : public DaemonWorker {
public:
    explicit IdleWorker(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    boost::asio::awaitable<std::expected<void, WorkerError>> start(tdlib::async::CancellationToken token) override;
    boost::asio::awaitable<std::expected<void, WorkerError>> stop() override;

private:
    std::string name_;
};

}  // namespace td_desktop::daemon
