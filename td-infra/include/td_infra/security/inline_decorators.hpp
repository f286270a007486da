#pragma once
// The sealing decorators in front of the history's database ports, for callers that wire them all.

#include "td_infra/security/decrypting_history_batch_repo.hpp"
#include "td_infra/security/decrypting_representation_repo.hpp"
#include "td_infra/security/encrypting_clipboard_event_writer.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"
