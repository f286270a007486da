#pragma once
// The file-list test of clipboard sync: the files a sender extracts and the lists a receiver
// rewrites. Narrower than the domain's own test, which also takes any format id that merely
// contains "uri-list".

#include "td_core/clipboard/representation.hpp"

namespace td_application::usecases::clipboard_sync {

// MIME "text/uri-list" or "file/uri-list", or format "files" or "public.file-url"; ASCII case ignored.
bool names_files(const td_core::clipboard::ClipboardRepresentation& rep);

}  // namespace td_application::usecases::clipboard_sync
