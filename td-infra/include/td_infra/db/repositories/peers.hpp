#pragma once
// The SQLite repositories of space members, trusted peers and peer addresses, for callers that wire them all.

#include "td_infra/db/repositories/peer_address_repo.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/db/repositories/trusted_peer_repo.hpp"
