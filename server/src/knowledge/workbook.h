// Excel workbooks (.xlsx) read as what they are, a zip of XML parts: for the Agent's tools and
// the knowledge base alike.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tovak::knowledge {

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
    std::size_t max_total_bytes = 96u << 20;  // every part read, inflated
};

tl::expected<Workbook, std::string> read_xlsx(const std::filesystem::path& path,
                                              const SheetLimits& limits = {});
// The same for a workbook held in memory.
tl::expected<Workbook, std::string> read_xlsx_bytes(std::string_view bytes,
                                                    const SheetLimits& limits = {});

// CSV as spreadsheets write it: fields with a comma, quote or line break are quoted, quotes
// doubled; a leading UTF-8 byte order mark is skipped; CRLF or LF.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

}  // namespace tovak::knowledge
