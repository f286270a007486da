#include "tdlib/log/span.hpp"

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

}  // namespace

std::shared_ptr<const SpanData> current_span() {
    if (auto* ctx = async::current_task_context())
        return std::static_pointer_cast<const SpanData>(ctx->slots[kSpanSlot]);
    return tl_current;
}

std::vector<OwnedField> SpanData::fields() const {
    std::lock_guard lk(mu_);
    return fields_;
}

void SpanData::record(std::string_view name, Value value) {
    std::lock_guard lk(mu_);
    for (auto& f : fields_) {
        if (f.name == name) {
            f.value = std::move(value);
            return;
        }
    }
    fields_.push_back({std::string(name), std::move(value)});
}

Span Span::create(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
    Span s;
    if (!detail::span_enabled(level, target)) return s;
    s.data_ = std::make_shared<SpanData>(level, std::string(target), std::string(name), current_span());
    for (const auto& f : fields) s.data_->record(f.name, f.value);
    return s;
}

Span::Entered Span::enter() const {
    if (!data_) return Entered(nullptr, false);
    auto prev = current_span();
    set_current(data_);
    return Entered(std::move(prev), true);
}

Span::Entered::~Entered() {
    if (active_) set_current(std::move(prev_));
}

void Span::record(std::string_view name, Value value) const {
    if (data_) data_->record(name, std::move(value));
}

}  // namespace tdlib::log
