#pragma once
// OTLP/HTTP export: a POST of a protobuf body through libcurl, and a batch processor that owns a
// thread, a bounded queue (full: the item is dropped) and the batching rules.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tdlib::otlp {

struct HttpExporterConfig {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{10000};
    // Set explicitly so libcurl never reads the proxy variables itself; loopback hosts never go
    // through it.
    std::optional<std::string> proxy;
};

// Checks the configuration without sending anything: "invalid endpoint URL …", "invalid header …".
std::optional<std::string> validate_config(const HttpExporterConfig& config);

// Parses the OTEL_EXPORTER_OTLP_*_HEADERS form "k1=v1,k2=v2" (values percent-decoded).
std::optional<std::vector<std::pair<std::string, std::string>>> parse_headers(std::string_view text);

class HttpExporter {
public:
    explicit HttpExporter(HttpExporterConfig config);
    // POSTs `body` as application/x-protobuf; the error text on failure (transport or non-2xx).
    std::optional<std::string> post(const std::string& body) const;
    const HttpExporterConfig& config() const { return config_; }

private:
    HttpExporterConfig config_;
};

struct BatchConfig {
    std::size_t queue_capacity = 16384;
    std::size_t max_batch = 2048;
    std::chrono::milliseconds delay{5000};
    // How long a shutdown keeps exporting what is left: a collector that is down must not hold
    // the process's exit for long. What is still queued then is dropped.
    std::chrono::milliseconds shutdown_timeout{30000};
};

// Items are queued from any thread without waiting; the processor's own thread hands batches to
// `export_batch` when `max_batch` items wait or `delay` has passed since the last export. A flush
// or a shutdown exports everything queued before it.
template <class T>
class BatchProcessor {
public:
    using ExportFn = std::function<void(std::vector<T>&)>;

    BatchProcessor(BatchConfig config, ExportFn export_batch)
        : config_(config), export_(std::move(export_batch)), thread_([this] { run(); }) {}

    ~BatchProcessor() { shutdown(); }
    BatchProcessor(const BatchProcessor&) = delete;
    BatchProcessor& operator=(const BatchProcessor&) = delete;

    // False when the queue is full (the item is dropped) or the processor is shut down.
    bool enqueue(T item) {
        std::lock_guard lk(mu_);
        if (stopped_ || queue_.size() >= config_.queue_capacity) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(item));
        ++queued_;
        if (queue_.size() >= config_.max_batch) cv_.notify_one();
        return true;
    }

    // Exports what is queued now and waits until it has been handed to the exporter.
    void force_flush() {
        std::unique_lock lk(mu_);
        const auto target = queued_;
        flush_requested_ = true;
        cv_.notify_one();
        done_cv_.wait(lk, [&] { return settled_ >= target || finished_; });
    }

    // Exports everything queued (within `shutdown_timeout`), then ends the thread. Items queued
    // afterwards are dropped.
    void shutdown() {
        {
            std::lock_guard lk(mu_);
            if (!stopped_) {
                stopped_ = true;
                stop_deadline_ = std::chrono::steady_clock::now() + config_.shutdown_timeout;
                cv_.notify_one();
            }
        }
        std::lock_guard join(join_mu_);
        if (thread_.joinable()) thread_.join();
    }

    std::size_t dropped() const {
        std::lock_guard lk(mu_);
        return dropped_;
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        auto last_export = std::chrono::steady_clock::now();
        while (true) {
            cv_.wait_until(lk, last_export + config_.delay, [&] {
                return stopped_ || flush_requested_ || queue_.size() >= config_.max_batch;
            });
            // A flush or a stop takes everything; otherwise full batches, and what waits once the
            // delay has passed.
            const bool drain = stopped_ || flush_requested_;
            const bool due = drain || queue_.size() >= config_.max_batch ||
                             std::chrono::steady_clock::now() >= last_export + config_.delay;
            if (!due) continue;
            flush_requested_ = false;
            bool first = true;
            while (!queue_.empty() && (first || drain || queue_.size() >= config_.max_batch)) {
                first = false;
                if (stopped_ && std::chrono::steady_clock::now() >= stop_deadline_) {
                    dropped_ += queue_.size();
                    settled_ += queue_.size();
                    queue_.clear();
                    break;
                }
                std::vector<T> batch;
                const std::size_t n = std::min(queue_.size(), config_.max_batch);
                batch.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
                lk.unlock();
                export_(batch);
                lk.lock();
                settled_ += n;
                done_cv_.notify_all();
            }
            last_export = std::chrono::steady_clock::now();
            if (stopped_ && queue_.empty()) {
                finished_ = true;
                done_cv_.notify_all();
                return;
            }
        }
    }

    BatchConfig config_;
    ExportFn export_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<T> queue_;
    bool stopped_ = false;
    bool finished_ = false;
    bool flush_requested_ = false;
    std::chrono::steady_clock::time_point stop_deadline_{};
    std::size_t dropped_ = 0;
    // Items accepted, and items exported or given up, since the start.
    std::uint64_t queued_ = 0;
    std::uint64_t settled_ = 0;
    std::mutex join_mu_;
    std::thread thread_;
};

}  // namespace tdlib::otlp
