// Between `Value` and SQLite's statement slots; used only inside storage/.
#pragma once

#include <sqlite3.h>

#include "storage/database.h"

namespace tovak::storage {

Value column_value(sqlite3_stmt* stmt, int i);
int bind_value(sqlite3_stmt* stmt, int index, const Value& value);

}  // namespace tovak::storage
