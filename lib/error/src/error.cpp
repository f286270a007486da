/*
 * Builds errors, chains them and prints them. Each context call moves the earlier error into a
 * shared, constant cause, so the chain runs from the newest message down to the first.
 * format_report reads the messages along that chain but takes the stack trace from the top error
 * alone.
 */
#include "tdlib/error/error.hpp"

#include <cstdlib>
#include <cstring>
#include <execinfo.h>

#include <fmt/format.h>

namespace tdlib::error {

Error Error::msg(std::string message) {
    Error out;
    out.message_ = std::move(message);
    out.capture_backtrace_if_enabled();
    return out;
}

Error Error::context(std::string message) && {
    Error out;
    out.message_ = std::move(message);
    // Copied upward before the move below empties it, so the outermost error keeps the trace of
    // where the first one arose.
    out.backtrace_ = backtrace_;
    out.cause_ = std::make_shared<const Error>(std::move(*this));
    return out;
}

Error Error::context(std::string message) const& {
    return Error(*this).context(std::move(message));
}

std::vector<std::string> Error::causes() const {
    std::vector<std::string> out;
    for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) out.push_back(e->message_);
    return out;
}

void Error::capture_backtrace_if_enabled() {
    if (backtrace_capture_enabled()) backtrace_ = capture_stack_trace();
}

bool backtrace_capture_enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("TD_BACKTRACE");
        // Unset, empty and "0" mean off; any other value turns capture on.
        return v != nullptr && std::strcmp(v, "0") != 0 && *v != '\0';
    }();
    return enabled;
}

std::string capture_stack_trace() {
    void* frames[128];
    const int n = ::backtrace(frames, 128);
    char** symbols = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += fmt::format("{:>4}: {}\n", i, symbols != nullptr ? symbols[i] : "<unknown>");
    }
    // The strings live in the same block as the array, so one free releases them all.
    std::free(symbols);  // NOLINT: allocated by backtrace_symbols
    return out;
}

std::string format_report(const Error& e) {
    std::string out = "Error: " + e.message() + "\n";
    const auto causes = e.causes();
    // A single cause is printed without a number; several are numbered from 0.
    if (causes.size() == 1) {
        out += "\nCaused by:\n    " + causes.front() + "\n";
    } else if (causes.size() > 1) {
        out += "\nCaused by:\n";
        for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("{:>5}: {}\n", i, causes[i]);
    }
    if (e.backtrace()) {
        out += "\nStack backtrace:\n" + *e.backtrace();
        if (!out.ends_with('\n')) out += '\n';
    }
    return out;
}

}  // namespace tdlib::error
