/*
 * Decides which attributes are sensitive and overwrites their values in place, keeping the keys.
 * Spans, their events and log records all go through redact_span_attributes, which asks
 * is_sensitive_key about each attribute. Keys match only as whole normalised names, so Auth-Token
 * matches auth_token, but content_type does not match content.
 */
#include "redaction.hpp"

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

namespace {

// Whether `normalized` is `key` normalised. No table built at first use: the export threads
// redact until the process ends, after the exit handlers have destroyed such statics.
bool is_normalized_form_of(std::string_view normalized, std::string_view key) {
    std::size_t i = 0;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) continue;
        // The length test must come first: key may be longer than normalized, and the index would
        // then run past its end.
        if (i == normalized.size() || normalized[i] != c) return false;
        ++i;
    }
    // Leftover characters mean no match: content uses up only 7 of the 11 in contenttype.
    return i == normalized.size();
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
    const std::string n = normalize_attribute_key(key);
    for (auto k : SENSITIVE_ATTRIBUTE_KEYS) {
        if (is_normalized_form_of(n, k)) return true;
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
