#pragma once
// The SQLite repositories of the clipboard history, for callers that wire them all.

#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_infra/db/repositories/clipboard_selection_repo.hpp"
#include "td_infra/db/repositories/clipboard_thumbnail_repo.hpp"
