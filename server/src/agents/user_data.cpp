#include "agents/user_data.h"

#include "agents/learning.h"
#include "agents/records.h"
#include "scheduler/task_store.h"
#include "storage/database.h"

namespace tovak::agents {

tl::expected<void, std::string> ensure_user_data_schema(storage::Database& db) {
    // The list reads the newest records first, by day, without sorting the whole table.
    // The search index gained the column of character pairs: made again, then filled below.
    if (auto made = db.migrate(
            "agents.records",
            {std::string(RecordStore::schema_sql()),
             "CREATE INDEX IF NOT EXISTS user_records_by_day ON user_records(event_date, id)",
             "DROP TABLE IF EXISTS user_records_fts; " + std::string(RecordStore::index_sql())});
        !made) {
        return made;
    }
    if (auto filled = RecordStore::fill_index_if_empty(db); !filled) return filled;
    if (auto made = db.migrate("agents.learned", {std::string(LearnedStore::schema_sql())});
        !made) {
        return made;
    }
    return db.migrate("commands.tasks", {std::string(scheduler::task_tables_sql())});
}

}  // namespace tovak::agents
