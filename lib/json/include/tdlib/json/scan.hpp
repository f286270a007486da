#pragma once
// The string grammar of the JSON reader (tdlib/json/value.hpp), for readers that go over a text in
// one pass of their own and must accept exactly what it accepts.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tdlib::json {

// Where a scan stopped on a fault: the message and the byte offset of the fault in the text.
struct ScanError {
    std::string message;
    std::size_t at = 0;
};

// Receives decoded text piece by piece (a reference to a callable; it must outlive the scan).
class StringSink {
public:
    template <class F>
    StringSink(F& f) noexcept  // NOLINT: converts from any callable
        : target_(&f), call_([](void* t, std::string_view piece) { (*static_cast<F*>(t))(piece); }) {}
    void operator()(std::string_view piece) const { call_(target_, piece); }

private:
    void* target_;
    void (*call_)(void*, std::string_view);
};

// Reads the string whose opening quote is `text[at]` as `parse` does, hands its decoded text to
// `put`, and returns the offset just past its closing quote.
std::expected<std::size_t, ScanError> scan_string(std::string_view text, std::size_t at, StringSink put);

}  // namespace tdlib::json
