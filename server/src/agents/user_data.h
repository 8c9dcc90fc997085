// The user's own data held by the server: records (kind 记录), learned phrases (kind 学习,
// used by the 指令 kind), and the 指令 kind's saved commands and scheduled tasks. Both the agents and the management routes (backup, clearing,
// size) work on these tables.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace tovak::storage {
class Database;
}

namespace tovak::agents {

// Registers the tables with the database's schema steps; safe to call more than once.
tl::expected<void, std::string> ensure_user_data_schema(storage::Database& db);

}  // namespace tovak::agents
