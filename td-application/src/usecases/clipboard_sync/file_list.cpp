/*
 * Decides whether a clipboard representation stands for files: a matching MIME type settles it,
 * and otherwise, with no MIME type or a different one, the format id is compared.
 */
#include "usecases/clipboard_sync/file_list.hpp"

#include "tdlib/text/utf8.hpp"

namespace td_application::usecases::clipboard_sync {

bool names_files(const td_core::clipboard::ClipboardRepresentation& rep) {
    using tdlib::text::eq_ignore_ascii_case;
    if (const auto& mime = rep.mime_type(); mime && (eq_ignore_ascii_case(*mime, "text/uri-list") || eq_ignore_ascii_case(*mime, "file/uri-list"))) {
        return true;
    }
    return eq_ignore_ascii_case(rep.format_id(), "files") || eq_ignore_ascii_case(rep.format_id(), "public.file-url");
}

}  // namespace td_application::usecases::clipboard_sync
