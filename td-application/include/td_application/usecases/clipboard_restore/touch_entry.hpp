#pragma once
// Moves an entry to the head of the history by setting its active time to now.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "td_core/ports/clipboard_history.hpp"
#include "tdlib/async/clock.hpp"

namespace td_application::usecases::clipboard_restore::touch_entry {

class TouchClipboardEntryUseCase {
public:
    TouchClipboardEntryUseCase(std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries,
                               std::shared_ptr<tdlib::async::ClockPort> clock)
        : entries_(std::move(entries)), clock_(std::move(clock)) {}

    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> execute(const std::string& entry_id);

private:
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries_;
    std::shared_ptr<tdlib::async::ClockPort> clock_;
};

}  // namespace td_application::usecases::clipboard_restore::touch_entry
