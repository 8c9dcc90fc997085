// Tables in files for the Agent's tools: CSV text, and Excel workbooks (.xlsx) written with
// libxlsxwriter and read back as what they are, a zip of XML parts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "knowledge/workbook.h"

namespace tovak::agents {

// The workbook types and the reader live with the knowledge base, which indexes workbooks too.
using knowledge::Cell;
using knowledge::parse_csv;
using knowledge::read_xlsx;
using knowledge::Sheet;
using knowledge::SheetLimits;
using knowledge::SheetRow;
using knowledge::Workbook;

// Writes the workbook (at least one sheet; names are made valid and unique). Replaces an
// existing file only once the new one is complete.
tl::expected<void, std::string> write_xlsx(const std::filesystem::path& path,
                                           const Workbook& workbook);

// CSV as spreadsheets write it (read as `parse_csv` reads it).
std::string format_csv(const std::vector<std::vector<std::string>>& rows);

// A workbook as JSON for the model: {"sheets":[{"name":…,"rows":[[…]]}]}, numbers as numbers,
// empty cells as null. And a cell from a JSON value (numbers, strings, booleans, null).
nlohmann::json workbook_json(const Workbook& workbook);
Cell cell_from_json(const nlohmann::json& value);

}  // namespace tovak::agents
