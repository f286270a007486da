#pragma once
// Identity keys of clipboard content are content hashes; a log line that carried one could
// confirm a guessed copied secret. Logs carry this tag instead: the key's kind prefix and a
// truncated HMAC under a key drawn once per process, so equal keys still match within one run.

#include <string>
#include <string_view>

namespace td_core::clipboard {

// "text:3f2a…" (16 hex digits) for "text:blake3v1:…"; the whole text is tagged when it has no kind.
std::string identity_key_log_tag(std::string_view identity_key);

// Clipboard text that a log line would otherwise carry (a search query, for one): "txt:" and 16
// hex digits of the same per-process HMAC; nothing of the text shows.
std::string content_log_tag(std::string_view text);

}  // namespace td_core::clipboard
