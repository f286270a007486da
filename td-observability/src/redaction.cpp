#include "td_observability/redaction.hpp"

namespace td_observability {

std::string normalize_attribute_key(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
}

bool is_sensitive_key(std::string_view key) {
    // Normalised once per list; the list is fixed.
    static const std::vector<std::string> normalized = [] {
        std::vector<std::string> v;
        for (auto k : SENSITIVE_ATTRIBUTE_KEYS) v.push_back(normalize_attribute_key(k));
        return v;
    }();
    const std::string n = normalize_attribute_key(key);
    for (const auto& k : normalized) {
        if (k == n) return true;
    }
    return false;
}

void redact_span_attributes(std::vector<tdlib::otlp::KeyValue>& attributes) {
    for (auto& kv : attributes) {
        if (is_sensitive_key(kv.key)) kv.value = std::string(REDACTED);
    }
}

void redact_span(tdlib::otlp::Span& span) {
    redact_span_attributes(span.attributes);
    for (auto& e : span.events) redact_span_attributes(e.attributes);
}

void redact_log_record(tdlib::otlp::LogRecord& record) { redact_span_attributes(record.attributes); }

}  // namespace td_observability
