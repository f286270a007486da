#pragma once
// Redaction of sensitive attributes in exported telemetry and error reports.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tdlib/otlp/model.hpp"

namespace td_observability {

// Keys whose values never leave the process. Besides the product's list, "code" and
// "invitation_code" (invitation codes are logged under `code`).
inline constexpr std::array<std::string_view, 30> SENSITIVE_ATTRIBUTE_KEYS = {
    "content",       "text",          "raw_text",     "display_text",  "clipboard_content", "clipboard_text",
    "clipboard.content", "clipboard.text", "payload", "body",          "raw_bytes",         "blob_data",
    "token",         "auth_token",    "session_token", "api_key",      "secret",            "password",
    "passphrase",    "credential",    "private_key",  "encryption_key", "master_key",       "file_path",
    "file_content",  "full_path",     "home_dir",     "search_query",  "code",              "invitation_code",
};

inline constexpr std::string_view REDACTED = "[REDACTED]";

// Keeps ASCII letters (lower-cased) and digits; drops everything else.
std::string normalize_attribute_key(std::string_view key);
bool is_sensitive_key(std::string_view key);

// Replaces the value of every sensitive attribute with the text "[REDACTED]".
void redact_span_attributes(std::vector<tdlib::otlp::KeyValue>& attributes);
// A span's attributes and those of its events.
void redact_span(tdlib::otlp::Span& span);
// A log record's attributes.
void redact_log_record(tdlib::otlp::LogRecord& record);

}  // namespace td_observability
