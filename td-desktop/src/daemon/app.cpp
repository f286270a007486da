/*
 * Runs the daemon from start to stop. The run loads the auth token, installs signal handling,
 * writes the pid file and builds the API state, then spawns the workers, the API server and small
 * helper tasks. These tasks share one event channel: each posts how it ended or what it saw, and
 * the run alone reads the channel and keeps the counts. The first stop event, or the end of a
 * worker or the server, leads to one shutdown path: cancel the tokens, wait within budgets, stop
 * the workers in reverse, release the pid file. Encryption session recovery is a separate step
 * with its own result.
 */
#include "td_desktop/daemon/app.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "td_core/ids.hpp"
#include "td_core/test_stop_point.hpp"
#include "td_daemon_local/auth.hpp"
#include "td_webserver/api/event_emitter.hpp"
#include "td_webserver/api/server.hpp"
#include "td_webserver/api/setup_events.hpp"
#include "tdlib/async/cancel_after.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/mpsc.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/async/signal.hpp"
#include "tdlib/log/log.hpp"

namespace td_desktop::daemon {
namespace {

constexpr const char* kTarget = "td_desktop::daemon::app";

using tdlib::async::CancellationToken;
using tdlib::error::Error;

// Also posted when signal handlers could not be installed or the wait for a signal failed, so the
// run loop treats those cases as a stop request.
struct SignalReceived {};
struct ParentGone {};
// How a task ended, in words a user reads on the console.
struct ApiEnded {
    std::string outcome;
    std::optional<std::string> error;  // the server's own failure, told as the daemon's
};
struct WorkerEnded {
    std::string outcome;
};
// Posted only when the ready signal fired, not when the wait for it was cancelled; it starts the
// deferred workers.
struct Ready {};
using Event = std::variant<SignalReceived, ParentGone, ApiEnded, WorkerEnded, Ready>;
using EventTx = tdlib::async::mpsc::Sender<Event>;

// Throughout: awaitables whose arguments own resources are built before the co_await
// (HACKING.md).
boost::asio::awaitable<void> post(EventTx& events, Event ev) {
    // The result is dropped on purpose: a send can fail only when nobody reads events any more,
    // and then there is nobody left to tell.
    auto op = events.send(std::move(ev));
    (void)co_await std::move(op);
}

constexpr const char* kReturned = "it returned without an error";
std::string failed_with(std::string_view why) { return fmt::format("it failed: {}", why); }
std::string threw(std::string_view why) { return fmt::format("it ended by an exception: {}", why); }

// Runs one worker until its future returns and reports how it ended.
boost::asio::awaitable<void> worker_task(std::shared_ptr<DaemonWorker> worker, CancellationToken token, EventTx events) {
    // Filled on each path except an abort, so every worker that ends by itself yields exactly one
    // WorkerEnded. The run loop counts on this when it subtracts from workers_running.
    std::string outcome;
    try {
        auto op = worker->start(std::move(token));
        auto r = co_await std::move(op);
        outcome = r ? kReturned : failed_with(r.error().message);
    } catch (const boost::system::system_error& e) {
        // An abort must pass through instead of becoming an outcome: the run aborts tasks after it
        // has stopped reading events, and a post here would report an end that nobody waits for.
        if (e.code() == boost::asio::error::operation_aborted) throw;  // aborted at shutdown
        outcome = threw(e.what());
    } catch (const std::exception& e) {
        outcome = threw(e.what());
    }
    // Gives up this task's share of the worker before the end is announced; the run still holds
    // its own share in order to call stop() later.
    worker.reset();
    auto op = post(events, WorkerEnded{std::move(outcome)});
    co_await std::move(op);
}

boost::asio::awaitable<void> api_task(ApiServerTask server, td_webserver::api::DaemonApiState state, CancellationToken token,
                                      EventTx events) {
    std::string outcome;
    // Stays empty when the server returns without an error. The daemon still stops in that case,
    // but its run ends as a success; a set error makes the run end as failed.
    std::optional<std::string> error;
    try {
        auto op = server(std::move(state), std::move(token));
        auto r = co_await std::move(op);
        outcome = r ? kReturned : failed_with(r.error());
        if (!r) error = r.error();
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        outcome = threw(e.what());
        error = e.what();
    } catch (const std::exception& e) {
        outcome = threw(e.what());
        error = e.what();
    }
    auto op = post(events, ApiEnded{std::move(outcome), std::move(error)});
    co_await std::move(op);
}

boost::asio::awaitable<void> signal_task(std::shared_ptr<tdlib::async::StopSignals> signals, EventTx events) {
    if (signals) {
        try {
            auto wait = signals->wait();
            (void)co_await std::move(wait);
        } catch (const boost::system::system_error& e) {
            // Any other failure of the wait falls through to the post below, since a daemon that
            // can no longer hear signals is stopped in order.
            if (e.code() == boost::asio::error::operation_aborted) throw;
        } catch (const std::system_error&) {
        }
    }
    // Without handlers the daemon could not be stopped in order: stop now.
    auto op = post(events, SignalReceived{});
    co_await std::move(op);
}

boost::asio::awaitable<void> parent_task(CancellationToken external, EventTx events) {
    co_await external.cancelled();
    auto op = post(events, ParentGone{});
    co_await std::move(op);
}

// Waits on a token of its own, so that shutdown can end the wait without a Ready event being
// posted.
boost::asio::awaitable<void> ready_task(std::shared_ptr<td_core::ReadySignal> ready, CancellationToken token, EventTx events) {
    auto wait = ready->wait(std::move(token));
    const bool notified = co_await std::move(wait);
    if (notified) {
        auto op = post(events, Ready{});
        co_await std::move(op);
    }
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> local_api_server(td_webserver::api::DaemonApiState state,
                                                                          CancellationToken token) {
    auto op = td_webserver::api::start_http_server(std::move(state), std::move(token));
    co_return co_await std::move(op);
}

// Serves nothing and returns only once the token is cancelled. Returning earlier would reach the
// run loop as ApiEnded and stop the daemon.
boost::asio::awaitable<std::expected<void, std::string>> idle_api_server(td_webserver::api::DaemonApiState, CancellationToken token) {
    co_await token.cancelled();
    co_return std::expected<void, std::string>{};
}

// One call per object: the run moves out deferred_workers and ready_signal, appends to workers and
// cancels the shutdown token, so a second call would not find the state it needs.
boost::asio::awaitable<std::expected<void, Error>> DaemonApp::run() {
    using Out = std::expected<void, Error>;
    TD_INFO(kTarget, "tandrel-daemon starting");

    const auto token_path = paths.app_data_root / ".daemon-token";
    TD_DEBUG(kTarget, "loading daemon auth token", {"token_path", token_path.string()});
    // Jobs are named (HACKING.md).
    // Each job owns its input: this coroutine may be aborted while the job still runs.
    auto load_token = [token_path] { return td_daemon_local::load_or_create_auth_token(token_path); };
    auto token = co_await tdlib::async::run_blocking(load_token);
    // Two layers of result: the outer one says whether the blocking job itself ran, the inner one
    // whether the token could be loaded or created. The pid jobs below are checked the same way.
    if (!token) co_return Out(std::unexpected(Error::msg(token.error().to_string())));
    if (!*token) co_return Out(std::unexpected(token->error().to_error()));

    // Installed before the pid file is written, so a stop request that comes as soon as the file
    // exists is handled in order and the file removed. Signals that arrive before anyone waits
    // are kept for the first wait.
    std::shared_ptr<tdlib::async::StopSignals> signals;
    try {
        signals = std::make_shared<tdlib::async::StopSignals>(executor);
    } catch (const std::exception&) {
        // A null pointer is what signal_task reads as having no handlers: it posts SignalReceived
        // at once, so the daemon comes up and goes straight through the ordered shutdown.
        signals.reset();
    }

    auto create_guard = [this] { return PidFileGuard::create(paths); };
    auto guard = co_await tdlib::async::run_blocking(create_guard);
    if (!guard) co_return Out(std::unexpected(Error::msg(guard.error().to_string())));
    if (!*guard) co_return Out(std::unexpected(guard->error().to_error()));
    // From here the guard owns the pid file. The move disarms the guard left inside the result, so
    // only this one removes the file, and each early return below resets it first.
    std::optional<PidFileGuard> pid_guard(std::move(**guard));
    const AppPaths own_paths = paths;
    auto write_pid = [root = own_paths.app_data_root] { return write_pid_file(root); };
    auto pid = co_await tdlib::async::run_blocking(write_pid);
    if (!pid || !*pid) {
        Error e = !pid ? Error::msg(pid.error().to_string()) : pid->error().to_error();
        pid_guard.reset();
        co_return Out(std::unexpected(std::move(e)));
    }
    TD_INFO(kTarget, "wrote daemon pid metadata", {"pid", **pid});

    auto security = td_webserver::security::SecurityState::create();
    if (!security) {
        pid_guard.reset();
        co_return Out(std::unexpected(Error::msg(security.error())));
    }
    (*security)->allow_pid(**pid);
    auto api_state = td_webserver::api::DaemonApiState::create(**token, app, *security);
    if (event_hub) api_state.event_hub = *event_hub;
    api_state.capture_gate = capture_gate;
    // Copied here because ready_signal is moved out of the object further down, while the API
    // state needs its own share.
    api_state.ready_signal = ready_signal;

    // From here on, host events of the application reach local API clients.
    if (host_event_emitter)
        host_event_emitter->replace(std::make_shared<td_webserver::api::event_emitter::DaemonApiEventEmitter>(api_state.event_hub));
    // Taken before api_state is moved into the server task; the pairing forwarder below still
    // needs the hub.
    auto hub = api_state.event_hub;

    TD_INFO(kTarget, "tandrel-daemon running");

    // No structured bindings in coroutines: g++ 12 miscompiles them.
    auto channel = tdlib::async::mpsc::channel<Event>(64);
    EventTx events_tx = std::move(channel.first);
    tdlib::async::mpsc::Receiver<Event> events = std::move(channel.second);
    std::vector<tdlib::async::JoinHandle<void>> worker_tasks;
    std::vector<tdlib::async::JoinHandle<void>> helpers;
    std::size_t workers_running = 0;

    if (presence_monitor) workers.push_back(presence_monitor);
    for (const auto& w : workers) {
        // Each task gets a child token, so cancelling shutdown reaches all of them, and its own
        // copy of the sender.
        worker_tasks.push_back(tdlib::async::spawn(executor, worker_task(w, shutdown.child_token(), events_tx)));
        ++workers_running;
    }
    helpers.push_back(td_webserver::security::spawn_rate_limiter_cleanup(executor, *security, shutdown.child_token()));
    auto api = tdlib::async::spawn(executor, api_task(api_server, std::move(api_state), shutdown.child_token(), events_tx));
    helpers.push_back(tdlib::async::spawn(executor, signal_task(signals, events_tx)));
    if (local_device_id && app && app->space_setup()) {
        if (auto notices = app->space_setup()->subscribe_pairing_completion()) {
            // Runs on by itself until shutdown or until the broadcast closes.
            (void)tdlib::async::spawn(executor, td_webserver::api::setup_events::pairing_completion_forwarder(
                                                    *local_device_id, shutdown.child_token(), std::move(*notices), hub));
        }
    }
    if (external_shutdown) helpers.push_back(tdlib::async::spawn(executor, parent_task(*external_shutdown, events_tx)));

    // Moved to a local list so that a worker is in exactly one place: here until it is started,
    // then in workers. Those never started are dropped at the end without a stop() call.
    auto deferred = std::move(deferred_workers);
    deferred_workers.clear();
    auto ready = std::move(ready_signal);
    CancellationToken ready_stop;
    if (ready && !deferred.empty()) {
        helpers.push_back(tdlib::async::spawn(executor, ready_task(ready, ready_stop, events_tx)));
    }

    bool api_ended = false;
    // Why the API server failed, when it did: the daemon then ends as failed, so that a
    // supervisor does not take the stop for a clean one.
    std::optional<std::string> api_failure;
    for (bool running = true; running;) {
        auto ev = co_await events.recv();
        // A closed channel leads to the same shutdown path as a stop request.
        if (!ev) break;
        if (std::holds_alternative<SignalReceived>(*ev)) {
            TD_INFO(kTarget, "shutdown signal received");
            running = false;
        } else if (std::holds_alternative<ParentGone>(*ev)) {
            TD_INFO(kTarget, "external shutdown signal received (parent process gone)");
            running = false;
        } else if (auto* a = std::get_if<ApiEnded>(&*ev)) {
            TD_WARN(kTarget, fmt::format("HTTP server exited unexpectedly: {}", a->outcome));
            api_failure = a->error;
            api_ended = true;
            running = false;
        } else if (auto* w = std::get_if<WorkerEnded>(&*ev)) {
            TD_WARN(kTarget, fmt::format("service task exited unexpectedly: {}", w->outcome));
            // Any worker's end stops the daemon, even a successful one. With three workers running
            // and one ending, the count falls to 2, and the shutdown below waits for two more
            // WorkerEnded events.
            --workers_running;
            // The remaining workers are not restarted or left alone; they get the shutdown token
            // like after a signal.
            running = false;
        } else if (std::holds_alternative<Ready>(*ev) && !deferred.empty()) {
            TD_INFO(kTarget, "ready signal received — starting deferred services", {"count", deferred.size()});
            for (auto& w : deferred) {
                const std::string name = w->name();
                TD_INFO(kTarget, "starting deferred service", {"service", name});
                worker_tasks.push_back(tdlib::async::spawn(executor, worker_task(w, shutdown.child_token(), events_tx)));
                ++workers_running;
                // Appended in start order, so the reverse walk at shutdown stops deferred workers
                // before those started at the beginning.
                workers.push_back(w);
                if (worker_health) worker_health->mark_running(name);
            }
            // An empty list makes a further Ready event fall through the condition above, so no
            // worker is started twice.
            deferred.clear();
        }
    }

    TD_INFO(kTarget, "shutting down...");
    td_core::release_test_stop_points();
    shutdown.cancel();
    ready_stop.cancel();

    // Worker tasks get one budget to end; then the server task gets a fresh one.
    for (int phase = 0; phase < 2; ++phase) {
        // Phase 0 waits for the workers, phase 1 for the server. A phase whose condition already
        // holds is skipped, for example phase 1 when the server's end is what began the shutdown.
        auto done = [&] { return phase == 0 ? workers_running == 0 : api_ended; };
        if (done()) continue;
        // A new token for each phase, so time used up by slow workers does not shorten the
        // server's budget.
        CancellationToken deadline;
        const auto budget = phase == 0 ? worker_end_budget : api_end_budget;
        auto timer = tdlib::async::spawn(executor, tdlib::async::cancel_after(budget, deadline));
        while (!done()) {
            auto recv = events.recv(deadline);
            auto ev = co_await std::move(recv);
            // The deadline has passed: go on with whatever has not ended.
            if (!ev) break;
            if (std::holds_alternative<WorkerEnded>(*ev)) --workers_running;
            // Both kinds of event are counted in both phases, because the server may end while
            // workers are awaited and a late worker while the server is. Other events are ignored
            // here, and a server error that arrives now does not make the run fail.
            if (std::holds_alternative<ApiEnded>(*ev)) api_ended = true;
        }
        timer.abort();
    }

    // Last started, first stopped. A worker that overran its budget gets stop() too, before its
    // task is aborted below; a failing stop() is logged and the rest still follow.
    for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
        const std::string name = (*it)->name();
        TD_INFO(kTarget, "stopping service", {"service", name});
        auto r = co_await (*it)->stop();
        if (!r) TD_WARN(kTarget, fmt::format("error stopping service: {}", r.error().to_string()), {"service", name});
    }
    // Said here only when nobody runs on after the application: the bootstrap stops the peer node
    // and the runtime's threads first.
    if (!stop) TD_INFO(kTarget, "tandrel-daemon stopped");

    ready.reset();
    deferred.clear();
    for (auto& t : worker_tasks) t.abort();
    for (auto& t : helpers) t.abort();
    // A server that has not ended is left running on its own.
    if (stop) stop->hand_over(std::move(*pid_guard));
    pid_guard.reset();
    if (api_failure) co_return Out(std::unexpected(Error::msg("the local API server failed: " + *api_failure)));
    co_return Out{};
}

void DaemonStop::hand_over(PidFileGuard pid_file) { pid_file_.emplace(std::move(pid_file)); }

// Does nothing when no guard was handed over, or on a second call. The message is logged before
// the reset, so it is already written when the pid file disappears.
void DaemonStop::complete() {
    if (!pid_file_) return;
    TD_INFO(kTarget, "tandrel-daemon stopped");
    pid_file_.reset();
}

// The guard exists only after the file was written; when writing fails nothing is armed and no
// file is removed.
std::expected<PidFileGuard, PathError> PidFileGuard::create(AppPaths paths) {
    auto pid = write_pid_file(paths.app_data_root);
    if (!pid) return std::unexpected(pid.error());
    TD_INFO(kTarget, "wrote daemon pid metadata", {"pid", *pid});
    return PidFileGuard(std::move(paths));
}

PidFileGuard::PidFileGuard(PidFileGuard&& other) noexcept : paths_(std::move(other.paths_)), armed_(other.armed_) {
    // Exactly one guard stays armed across moves; otherwise destroying the emptied source would
    // delete the file while the new owner still relies on it.
    other.armed_ = false;
}

PidFileGuard::~PidFileGuard() {
    if (!armed_) return;
    const auto path = AppPaths::daemon_pid_path(paths_.app_data_root);
    // A file that is already gone counts as removed. Other failures are only logged, since a
    // destructor has no way to return them.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        // Reads errno before the formatting and logging calls below, which may overwrite it.
        const std::error_code cause(errno, std::generic_category());
        const PathError failed{fmt::format("failed to remove daemon pid file {}", path.string()), cause};
        const auto err = failed.to_error();
        TD_WARN(kTarget, "failed to remove daemon pid metadata",
                {"error", tdlib::log::Display{err.message() + ": " + err.causes().front()}});
    }
}

// True only when a session was resumed. False covers both auto-unlock being off and nothing to
// resume, and is not an error; the caller gets an error when the state cannot be loaded or the
// unlock fails.
boost::asio::awaitable<std::expected<bool, std::string>> recover_encryption_session(EncryptionRecoveryPort& encryption,
                                                                                   bool auto_unlock) {
    using Out = std::expected<bool, std::string>;
    // Asked even when auto-unlock is off, so an unreadable encryption state is an error with
    // either setting.
    auto completed = co_await encryption.setup_completed();
    if (!completed) co_return Out(std::unexpected("failed to load encryption state: " + completed.error()));
    if (!auto_unlock) {
        if (*completed) {
            TD_INFO(kTarget, "Auto-unlock disabled via settings — skipping encryption session recovery");
        } else {
            TD_INFO(kTarget, "Setup not completed, skipping session recovery");
        }
        co_return false;
    }
    // Called whatever setup_completed answered: with auto-unlock on, a profile without setup is
    // recognised by unlock() returning false.
    auto resumed = co_await encryption.unlock();
    if (!resumed) {
        TD_ERROR(kTarget, "Encryption session recovery failed", {"error", resumed.error()});
        co_return Out(std::unexpected("Cannot start daemon: encryption session recovery failed: " + resumed.error()));
    }
    if (*resumed) {
        TD_INFO(kTarget, "Encryption session recovered from disk");
        co_return true;
    }
    TD_INFO(kTarget, "Encryption not initialized, skipping session recovery");
    co_return false;
}

}  // namespace td_desktop::daemon
