#pragma once
// Acknowledging a favorite mark: the entry must exist; the mark itself is not stored.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_core/ports/clipboard_history.hpp"

namespace td_application::usecases::clipboard_history::toggle_favorite {

struct ToggleFavoriteError {
    enum class Kind { NotFound, Repository };
    Kind kind;
    std::string detail;  // Repository: the repository's text
    // "Entry not found" or "Repository error: <detail>"
    std::string to_string() const;
};

class ToggleFavoriteUseCase {
public:
    explicit ToggleFavoriteUseCase(std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries)
        : entries_(std::move(entries)) {}

    boost::asio::awaitable<std::expected<void, ToggleFavoriteError>> execute(std::string entry_id, bool is_favorited);

private:
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries_;
};

}  // namespace td_application::usecases::clipboard_history::toggle_favorite
