#pragma once

#include <functional>

#include "http/route_table.h"
#include "knowledge/knowledge_store.h"
#include "storage/database.h"

namespace tovak::knowledge {

// The settings page's knowledge routes: `/v0/knowledge/folders` (GET the folders with their
// counts, state and progress; POST {"path"} adds one), `/v0/knowledge/remove` and
// `/v0/knowledge/reindex` (POST {"id"}), `/v0/knowledge/embedding` (POST {"model"}: the
// embedding model, empty for none). Every answer is the folders and the vectors' progress.
// `changed` wakes the indexer.
void register_knowledge_routes(http::RouteTable& table, storage::Database& db, PathRule rule,
                               std::function<void()> changed);

}  // namespace tovak::knowledge
