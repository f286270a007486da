#pragma once
// Which of a snapshot's representations counts: the paste pick (primary and paste), the preview
// pick, and the rest in snapshot order. Pure; no state.

#include "td_core/clipboard/system_clipboard_port.hpp"

namespace td_platform::clipboard {

using td_core::clipboard::ClipboardRepresentation;
using td_core::clipboard::ClipboardSnapshot;
using td_core::clipboard::RepresentationSelection;
using td_core::clipboard::SelectionPolicyError;

enum class RepresentationClass { FileList, Image, Rich, PlainText, Link, Other };

RepresentationClass classify_representation(const ClipboardRepresentation& rep);

class SelectRepresentationPolicyV1 final : public td_core::clipboard::SelectRepresentationPolicyPort {
public:
    std::expected<RepresentationSelection, SelectionPolicyError> select(const ClipboardSnapshot& snapshot) const override;
};

// The MIME type the writer assumes for a representation without one ("text" -> "text/plain", ...).
std::optional<std::string_view> default_mime_for_format(std::string_view format_id);

}  // namespace td_platform::clipboard
