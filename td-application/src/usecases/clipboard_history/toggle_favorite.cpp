/*
 * Looks an entry up by id and reports whether it is there: success when the repository returns
 * one, otherwise an error whose kind separates a missing entry from a failed lookup. The requested
 * flag is written to the log line with the id.
 */
#include "td_application/usecases/clipboard_history/toggle_favorite.hpp"

#include "tdlib/log/log.hpp"

namespace td_application::usecases::clipboard_history::toggle_favorite {
namespace {
constexpr const char* kTarget = "td_application::usecases::clipboard_history::toggle_favorite";
}  // namespace

std::string ToggleFavoriteError::to_string() const {
    if (kind == Kind::NotFound) return "Entry not found";
    return "Repository error: " + detail;
}

boost::asio::awaitable<std::expected<void, ToggleFavoriteError>> ToggleFavoriteUseCase::execute(std::string entry_id,
                                                                                              bool is_favorited) {
    const td_core::EntryId id(entry_id);  // the lookup keeps a reference until it is awaited
    auto read = entries_->get_entry(id);
    auto entry = co_await std::move(read);
    // The result has two layers: the outer one holds a repository failure, the inner one is empty
    // when no entry matches, so the outer must be tested before it is dereferenced.
    if (!entry) co_return std::unexpected(ToggleFavoriteError{ToggleFavoriteError::Kind::Repository, entry.error().to_string()});
    if (!*entry) co_return std::unexpected(ToggleFavoriteError{ToggleFavoriteError::Kind::NotFound, {}});
    TD_INFO(kTarget, "Favorite toggle acknowledged for existing entry", {"entry_id", entry_id},
            {"is_favorited", is_favorited});
    co_return std::expected<void, ToggleFavoriteError>{};
}

}  // namespace td_application::usecases::clipboard_history::toggle_favorite
