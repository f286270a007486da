/*
 * Creates spans, tracks which one is current and tells outputs when one opens and closes. Creating
 * a span takes the current one as parent; entering it makes it current until the returned guard is
 * destroyed. A span closes when the last reference to its data goes, and as children hold their
 * parent, a parent outlasts them. Fields and extensions are guarded by the span's own mutex.
 */
#include "tdlib/log/span.hpp"

#include <random>
#include <thread>

#include "dispatch.hpp"
#include "tdlib/async/task.hpp"

namespace tdlib::log {

namespace {

// The current span lives in the running task's context, so it follows the coroutine between
// threads; outside tasks it is per thread.
const std::size_t kSpanSlot = async::claim_task_local_slot();
thread_local std::shared_ptr<const SpanData> tl_current;

void set_current(std::shared_ptr<const SpanData> s) {
    if (auto* ctx = async::current_task_context()) ctx->slots[kSpanSlot] = std::move(s);
    else tl_current = std::move(s);
}

// Random, never all-zero ids (zero means "none" on the wire).
template <std::size_t N>
void fill_id(std::array<std::uint8_t, N>& id) {
    // One generator per thread, so ids are drawn without a lock.
    thread_local std::mt19937_64 rng([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
        return std::mt19937_64(seq);
    }());
    do {
        for (std::size_t i = 0; i < N; i += 8) {
            auto v = rng();
            // Each draw fills up to eight bytes: 16 bytes take two draws. The check on i + k stops
            // the last draw at the end of the array.
            for (std::size_t k = 0; k < 8 && i + k < N; ++k) id[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    } while (id == std::array<std::uint8_t, N>{});
}

}  // namespace

std::shared_ptr<const SpanData> current_span() {
    if (auto* ctx = async::current_task_context())
        return std::static_pointer_cast<const SpanData>(ctx->slots[kSpanSlot]);
    return tl_current;
}

std::vector<OwnedField> SpanData::fields() const {
    // Returns a copy, so callers can walk the fields while other threads record new ones.
    std::lock_guard lk(mu_);
    return fields_;
}

SpanData::~SpanData() {
    // Tells just the outputs that were told of the opening; 0 means there were none.
    if (followers_ != 0) detail::notify_span_close(*this, followers_);
}

// The key is compared by address; null is returned if nothing was stored under it.
std::shared_ptr<void> SpanData::extension(const void* key) const {
    std::lock_guard lk(mu_);
    for (const auto& [k, v] : extensions_)
        if (k == key) return v;
    return nullptr;
}

// Const because outputs see a span only as const and may still attach data to it. A second value
// under the same key replaces the first.
void SpanData::set_extension(const void* key, std::shared_ptr<void> value) const {
    std::lock_guard lk(mu_);
    for (auto& [k, v] : extensions_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    extensions_.emplace_back(key, std::move(value));
}

void SpanData::record(std::string_view name, Value value) {
    std::lock_guard lk(mu_);
    for (auto& f : fields_) {
        if (f.name == name) {
            // Replaced in place, so the field keeps its position.
            f.value = std::move(value);
            return;
        }
    }
    fields_.push_back({std::string(name), std::move(value)});
}

Span Span::create(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
    Span s;
    // An empty Span is returned, on which enter and record do nothing.
    if (!detail::span_enabled(level, target)) return s;
    s.data_ = std::make_shared<SpanData>(level, std::string(target), std::string(name), current_span());
    for (const auto& f : fields) s.data_->record(f.name, f.value);
    if (auto followers = detail::span_followers(level, target)) {
        auto& d = *s.data_;
        const SpanData* traced = d.parent.get();
        while (traced && !traced->followed()) traced = traced->parent.get();
        if (traced) d.trace_id = traced->trace_id;
        else fill_id(d.trace_id);
        fill_id(d.span_id);
        d.start_time = std::chrono::system_clock::now();
        // Fixed for the span's life. The ids, fields and start time are set before the notice,
        // since outputs read them there.
        d.followers_ = followers;
        detail::notify_span_open(d, followers);
    }
    return s;
}

Span::Entered Span::enter() const {
    if (!data_) return Entered(nullptr, false);
    auto prev = current_span();
    // The guard keeps the previous span, so nested guards must end in reverse order, in the task
    // (or, outside tasks, on the thread) that entered.
    set_current(data_);
    return Entered(std::move(prev), true);
}

Span::Entered::~Entered() {
    // A guard from an empty Span leaves the current span alone.
    if (active_) set_current(std::move(prev_));
}

void Span::record(std::string_view name, Value value) const {
    if (data_) data_->record(name, std::move(value));
}

}  // namespace tdlib::log
