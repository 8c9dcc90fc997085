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

namespace tovak::agents {

struct Cell {
    enum class Kind { Empty, Number, Text, Boolean };
    Kind kind = Kind::Empty;
    double number = 0;  // Number; Boolean as 0 or 1
    std::string text;   // Text

    static Cell of_number(double value) { return Cell{Kind::Number, value, {}}; }
    static Cell of_text(std::string value) { return Cell{Kind::Text, 0, std::move(value)}; }
    static Cell of_bool(bool value) { return Cell{Kind::Boolean, value ? 1.0 : 0.0, {}}; }
    bool operator==(const Cell&) const = default;
};

using SheetRow = std::vector<Cell>;

struct Sheet {
    std::string name;
    std::vector<SheetRow> rows;  // row 1 first; a row holds the cells from column A on
};

struct Workbook {
    std::vector<Sheet> sheets;
};

// Bounds for reading a workbook that may come from anywhere: the inflated size of each XML
// part (a small zip can inflate to gigabytes) and the number of cells.
struct SheetLimits {
    std::size_t max_part_bytes = 32u << 20;
    std::size_t max_cells = 1'000'000;
};

// Writes the workbook (at least one sheet; names are made valid and unique). Replaces an
// existing file only once the new one is complete.
tl::expected<void, std::string> write_xlsx(const std::filesystem::path& path,
                                           const Workbook& workbook);

tl::expected<Workbook, std::string> read_xlsx(const std::filesystem::path& path,
                                              const SheetLimits& limits = {});

// CSV as spreadsheets write it: fields with a comma, quote or line break are quoted, quotes
// doubled; a leading UTF-8 byte order mark is skipped; CRLF or LF.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);
std::string format_csv(const std::vector<std::vector<std::string>>& rows);

// A workbook as JSON for the model: {"sheets":[{"name":…,"rows":[[…]]}]}, numbers as numbers,
// empty cells as null. And a cell from a JSON value (numbers, strings, booleans, null).
nlohmann::json workbook_json(const Workbook& workbook);
Cell cell_from_json(const nlohmann::json& value);

}  // namespace tovak::agents
