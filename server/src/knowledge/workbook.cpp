/*
 * Turns an .xlsx package into sheets of typed cells, and CSV text into rows of fields. Both xlsx
 * entry points open the package and hand it to read_workbook, which loads the relationships and
 * shared strings first because the sheets refer to them, then reads the sheets in workbook order.
 * One cell budget runs through all sheets of a workbook. The first failure is kept and returned in
 * place of the workbook, so a partly read one never comes out. The CSV parser stands apart and
 * accepts any text.
 */
#include "knowledge/workbook.h"

#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include "knowledge/zip_package.h"

namespace tovak::knowledge {

namespace fs = std::filesystem;

namespace {

// Excel's own bounds of a sheet.
constexpr std::size_t kMaxRows = 1'048'576;
constexpr std::size_t kMaxColumns = 16'384;

// The text of a string item: its runs' <t> elements, without phonetic guides (<rPh>).
std::string rich_text(const xmlNode* item) {
    // Looks at the direct children only, which is what keeps the phonetic guides out. Runs are
    // joined without a separator: "Sales " and "total" give "Sales total".
    std::string out;
    for (const xmlNode* child = item->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (local_name(child) == "t") {
            out += text_of(child);
        } else if (local_name(child) == "r") {
            each_element(child, "t", [&](const xmlNode* t) { out += text_of(t); });
        }
    }
    return out;
}

// "BC12" → column 54 (0-based 54), row 11 (0-based).
std::optional<std::pair<std::size_t, std::size_t>> cell_position(std::string_view ref) {
    std::size_t column = 0;
    std::size_t i = 0;
    while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
        column = column * 26 + static_cast<std::size_t>(ref[i] - 'A' + 1);
        // Checked at each letter, so a long run of letters stops early and can't overflow the
        // number.
        if (column > kMaxColumns) return std::nullopt;
        ++i;
    }
    if (i == 0 || i == ref.size()) return std::nullopt;
    std::size_t row = 0;
    auto [end, error] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
    if (error != std::errc() || end != ref.data() + ref.size() || row == 0 || row > kMaxRows)
        return std::nullopt;
    return std::make_pair(column - 1, row - 1);
}

// A number only if the whole text is one and it is finite. "12 kg", "inf" and a value too large
// for a double stay as text, so nothing in the file is lost. from_chars ignores the locale, so the
// decimal sign is a point everywhere.
Cell number_cell(const std::string& text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && std::isfinite(value))
        return Cell::of_number(value);
    return text.empty() ? Cell{} : Cell::of_text(text);
}

tl::expected<Sheet, std::string> read_sheet(const xmlDoc* doc,
                                            const std::vector<std::string>& shared,
                                            std::size_t& cells_left) {
    Sheet sheet;
    const xmlNode* root = xmlDocGetRootElement(const_cast<xmlDoc*>(doc));
    if (root == nullptr) return sheet;
    std::size_t next_row = 0;
    // A return inside a callback leaves only that callback. The first failure is therefore kept
    // here, and the later callbacks see it and do nothing.
    std::optional<std::string> failure;
    each_descendant(root, "sheetData", [&](const xmlNode* data) {
        each_element(data, "row", [&](const xmlNode* row) {
            if (failure) return;
            // The row number is optional: without a usable one the row follows the one before. A
            // row marked 5 gets index 4, and an unmarked row after it gets index 5.
            std::size_t row_index = next_row;
            if (auto r = attribute(row, "r")) {
                std::size_t number = 0;
                auto [end, error] = std::from_chars(r->data(), r->data() + r->size(), number);
                if (error == std::errc() && end == r->data() + r->size() && number >= 1 &&
                    number <= kMaxRows)
                    row_index = number - 1;
            }
            next_row = row_index + 1;
            std::size_t next_column = 0;
            each_element(row, "c", [&](const xmlNode* c) {
                if (failure) return;
                std::size_t column = next_column;
                if (auto ref = attribute(c, "r")) {
                    // Only the column is used; the row comes from the enclosing row element. A
                    // reference that can't be read leaves the cell right after its left neighbour.
                    if (auto position = cell_position(*ref)) column = position->first;
                }
                // Must come before the early returns below: a cell without a value still takes its
                // place, and unmarked cells after it would otherwise slide left.
                next_column = column + 1;
                const std::string type = attribute(c, "t").value_or("n");
                Cell cell;
                if (type == "inlineStr") {
                    each_element(c, "is",
                                 [&](const xmlNode* is) { cell = Cell::of_text(rich_text(is)); });
                } else {
                    std::optional<std::string> value;
                    each_element(c, "v", [&](const xmlNode* v) { value = text_of(v); });
                    // No stored value, as in a cell that has only a format: nothing is kept and
                    // nothing is taken from the budget.
                    if (!value) return;
                    if (type == "s") {
                        std::size_t index = 0;
                        auto [end, error] =
                            std::from_chars(value->data(), value->data() + value->size(), index);
                        // The value is a zero-based position in the shared strings. A bad one
                        // fails the whole file, as the cell's text can't be known.
                        if (error != std::errc() || index >= shared.size()) {
                            failure = "单元格引用了不存在的共享字符串";
                            return;
                        }
                        cell = Cell::of_text(shared[index]);
                    } else if (type == "b") {
                        cell = Cell::of_bool(*value == "1");
                    } else if (type == "str" || type == "e") {
                        // Text results of formulas and error values such as "#DIV/0!" are both
                        // kept as written.
                        cell = Cell::of_text(*value);
                    } else {
                        // Also takes types not named above; what doesn't parse as a number stays
                        // text.
                        cell = number_cell(*value);
                    }
                }
                if (cell.kind == Cell::Kind::Empty) return;
                // Cells are counted with the gaps before them, which take room too.
                const std::size_t needed =
                    (row_index >= sheet.rows.size() ? row_index - sheet.rows.size() + 1 : 0) +
                    column + 1;
                // Tested before any resize, so a lone cell far out fails instead of allocating the
                // room up to it. With 2 rows held, a cell at row index 4 and column index 3 needs
                // 3 new rows + 4 places = 7.
                if (needed > cells_left) {
                    failure = "表格太大";
                    return;
                }
                cells_left -= needed;
                // Grows but never shrinks, as rows and cells may come out of order. Skipped rows
                // stay empty, each row ends at its last filled cell, and a position given twice
                // keeps the later value.
                if (sheet.rows.size() <= row_index) sheet.rows.resize(row_index + 1);
                SheetRow& cells = sheet.rows[row_index];
                if (cells.size() <= column) cells.resize(column + 1);
                cells[column] = std::move(cell);
            });
        });
    });
    if (failure) return tl::unexpected(*failure);
    return sheet;
}

// "worksheets/sheet1.xml" relative to "xl/", or "/xl/worksheets/sheet1.xml" from the root.
std::string part_path(std::string_view target) {
    if (target.starts_with('/')) return std::string(target.substr(1));
    std::string out = "xl/";
    out.append(target);
    return out;
}

tl::expected<Workbook, std::string> read_workbook(ZipPackage* package, const SheetLimits& limits) {
    auto workbook_part = package->part("xl/workbook.xml");
    if (!workbook_part) return tl::unexpected(workbook_part.error());
    // The workbook part is the only one that must exist here. Missing relationships or shared
    // strings are accepted and leave their tables empty.
    if (!*workbook_part)
        return tl::unexpected(std::string("不是有效的 Excel（.xlsx）文件：缺少工作簿"));
    auto workbook_doc = parse_xml(**workbook_part, "xl/workbook.xml");
    if (!workbook_doc) return tl::unexpected(workbook_doc.error());

    std::map<std::string, std::string> targets;  // relationship id → part
    auto rels = package->part("xl/_rels/workbook.xml.rels");
    if (!rels) return tl::unexpected(rels.error());
    if (*rels) {
        auto rels_doc = parse_xml(**rels, "xl/_rels/workbook.xml.rels");
        if (!rels_doc) return tl::unexpected(rels_doc.error());
        if (const xmlNode* root = xmlDocGetRootElement(rels_doc->get())) {
            each_element(root, "Relationship", [&](const xmlNode* rel) {
                auto id = attribute(rel, "Id");
                auto target = attribute(rel, "Target");
                if (id && target) targets[*id] = part_path(*target);
            });
        }
    }

    std::vector<std::string> shared;
    auto strings = package->part("xl/sharedStrings.xml");
    if (!strings) return tl::unexpected(strings.error());
    if (*strings) {
        auto strings_doc = parse_xml(**strings, "xl/sharedStrings.xml");
        if (!strings_doc) return tl::unexpected(strings_doc.error());
        if (const xmlNode* root = xmlDocGetRootElement(strings_doc->get())) {
            // An empty item is added too: cells name strings by position, so leaving one out would
            // shift all that follow.
            each_element(root, "si", [&](const xmlNode* si) { shared.push_back(rich_text(si)); });
        }
    }

    Workbook out;
    // Passed by reference to read_sheet, so what one sheet uses is gone for the next.
    std::size_t cells_left = limits.max_cells;
    const xmlNode* root = xmlDocGetRootElement(workbook_doc->get());
    std::optional<std::string> failure;
    each_descendant(root, "sheet", [&](const xmlNode* entry) {
        if (failure) return;
        const std::string name = attribute(entry, "name").value_or("");
        auto id = attribute(entry, "id", true);
        std::string part;
        // An id that has no relationship takes the fallback as well. There the number is right
        // because each earlier entry was either added or ended the reading: with 2 sheets read,
        // the next is sheet3.xml.
        if (id && targets.contains(*id)) {
            part = targets[*id];
        } else {
            // A package without relationships: the usual place of the n-th sheet.
            part = "xl/worksheets/sheet" + std::to_string(out.sheets.size() + 1) + ".xml";
        }
        auto data = package->part(part);
        if (!data) {
            failure = data.error();
            return;
        }
        // A listed sheet without its part fails the file by name, so the caller doesn't take an
        // incomplete workbook for a whole one.
        if (!*data) {
            failure = "工作表“" + name + "”的内容不在文件中";
            return;
        }
        auto doc = parse_xml(**data, part);
        if (!doc) {
            failure = doc.error();
            return;
        }
        auto sheet = read_sheet(doc->get(), shared, cells_left);
        if (!sheet) {
            failure = sheet.error();
            return;
        }
        sheet->name = name;
        out.sheets.push_back(std::move(*sheet));
    });
    if (failure) return tl::unexpected(*failure);
    if (out.sheets.empty()) return tl::unexpected(std::string("工作簿中没有工作表"));
    return out;
}

constexpr std::string_view kKind = "Excel（.xlsx）";

}  // namespace

tl::expected<Workbook, std::string> read_xlsx(const fs::path& path, const SheetLimits& limits) {
    // The two byte limits are passed to the package, while max_cells is applied later, as the
    // sheets are read.
    auto package =
        ZipPackage::open(path, kKind, PackageLimits{limits.max_part_bytes, limits.max_total_bytes});
    if (!package) return tl::unexpected(package.error());
    return read_workbook(&*package, limits);
}

tl::expected<Workbook, std::string> read_xlsx_bytes(std::string_view bytes,
                                                    const SheetLimits& limits) {
    auto package = ZipPackage::open_bytes(
        bytes, kKind, PackageLimits{limits.max_part_bytes, limits.max_total_bytes});
    if (!package) return tl::unexpected(package.error());
    return read_workbook(&*package, limits);
}

// Rows may differ in length, and a blank line gives a row with one empty field. A quote opens a
// quoted stretch anywhere in a field, not just at its start; if it is never closed, the rest of
// the text, line breaks included, belongs to that field.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
    // The UTF-8 byte order mark would otherwise become part of the first field.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    // Tells a row that ends in an empty field from no row at all: "a," at the end of the text
    // still gives "a" and "", while the line break ending "a" starts no further row.
    bool any = false;  // the current row has begun
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote must be tried before the closing one. Within quotes, "" stands for
            // one quote sign, so "say ""hi""" reads as: say "hi".
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field.push_back('"');
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field.push_back(c);
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            // A moved-from string has no defined content, so it is cleared before the next field
            // is built in it.
            field.clear();
            any = true;
        } else if (c == '\n' || c == '\r') {
            // A CR LF pair is one line break; counting both would add a blank row after each line.
            // A lone CR ends a row too.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            any = false;
        } else {
            field.push_back(c);
            any = true;
        }
    }
    // Takes in a last row that has no line break after it.
    if (any || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace tovak::knowledge
