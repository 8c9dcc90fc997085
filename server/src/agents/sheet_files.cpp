/*
 * Saves a workbook of typed cells as an xlsx file through libxlsxwriter, and also renders
 * workbooks as JSON, string rows as CSV and a JSON value as a cell. Saving is the longer path:
 * each sheet gets a name Excel accepts, its cells are written one by one into a temporary file,
 * and closing the workbook and renaming that file complete the save. The CSV and JSON functions
 * work purely in memory.
 */
#include "agents/sheet_files.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <cmath>
#include <memory>
#include <set>

namespace tovak::agents {

namespace fs = std::filesystem;

namespace {

// The first `count` characters of a UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character. The
        // cut falls on the start of the first character too many, so none is split: "a橙b" with a
        // count of 2 keeps the first four bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

// Excel refuses some characters in sheet names, names over 31 characters and duplicates
// (compared without case).
std::string sheet_name(std::string_view wanted, std::size_t position, std::set<std::string>& used) {
    std::string name;
    for (char c : wanted) {
        // The replaced characters are all ASCII and never occur inside a multi-byte UTF-8
        // sequence, so going byte by byte leaves Chinese names whole.
        if (std::string_view("[]:*?/\\").find(c) != std::string_view::npos ||
            static_cast<unsigned char>(c) < 0x20)
            name.push_back('_');
        else
            name.push_back(c);
    }
    while (!name.empty() && name.front() == '\'') name.erase(0, 1);
    while (!name.empty() && name.back() == '\'') name.pop_back();
    // The limit counts characters, so a Chinese name may take up more than 31 bytes.
    name = utf8_prefix(name, LXW_SHEETNAME_MAX);
    auto lower = [](std::string text) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which bytes of Chinese text can be where char is signed.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // A fallback name uses the sheet's place in the workbook: "data" as the second sheet after
    // "Data" becomes "Sheet2". If an earlier sheet already has that name, the loop goes on to
    // "Sheet2_2".
    if (name.empty() || used.contains(lower(name))) name = "Sheet" + std::to_string(position + 1);
    for (int n = 2; used.contains(lower(name)); ++n) {
        name = "Sheet" + std::to_string(position + 1) + "_" + std::to_string(n);
    }
    // Names are remembered in lower case, the form in which the checks above look them up.
    used.insert(lower(name));
    return name;
}

// workbook_close frees the workbook as well as writing it, so this releases the memory on the
// early returns of write_xlsx. The result is dropped here, which is why the normal path closes the
// workbook itself.
struct WorkbookCloser {
    void operator()(lxw_workbook* workbook) const {
        if (workbook != nullptr) workbook_close(workbook);
    }
};

}  // namespace

tl::expected<void, std::string> write_xlsx(const fs::path& path, const Workbook& workbook) {
    if (workbook.sheets.empty()) return tl::unexpected(std::string("工作簿至少需要一个工作表"));
    // Written beside the target and moved over it when complete, so a failed write leaves an
    // existing file as it was.
    const fs::path partial =
        path.parent_path() / (".~" + path.filename().string() + "." + std::to_string(getpid()));
    {
        std::unique_ptr<lxw_workbook, WorkbookCloser> book(workbook_new(partial.c_str()));
        if (!book) return tl::unexpected(std::string("无法创建工作簿"));
        std::set<std::string> used;
        for (std::size_t s = 0; s < workbook.sheets.size(); ++s) {
            const Sheet& sheet = workbook.sheets[s];
            const std::string name = sheet_name(sheet.name, s, used);
            lxw_worksheet* worksheet = workbook_add_worksheet(book.get(), name.c_str());
            if (worksheet == nullptr) return tl::unexpected("无法添加工作表“" + name + "”");
            // Both size checks come before the casts to the library's index types; the column type
            // is narrow, and a larger index would wrap to a wrong column.
            if (sheet.rows.size() > LXW_ROW_MAX) return tl::unexpected(std::string("行数太多"));
            for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
                if (sheet.rows[r].size() > LXW_COL_MAX)
                    return tl::unexpected(std::string("列数太多"));
                for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
                    const Cell& cell = sheet.rows[r][c];
                    const auto row = static_cast<lxw_row_t>(r);
                    const auto col = static_cast<lxw_col_t>(c);
                    lxw_error error = LXW_NO_ERROR;
                    switch (cell.kind) {
                        // Nothing is written, but the column index still advances, so later cells
                        // keep their places.
                        case Cell::Kind::Empty:
                            break;
                        case Cell::Kind::Number:
                            error =
                                worksheet_write_number(worksheet, row, col, cell.number, nullptr);
                            break;
                        case Cell::Kind::Text:
                            // Written as a string whatever it holds, so text that begins with "="
                            // does not become a formula.
                            error = worksheet_write_string(worksheet, row, col, cell.text.c_str(),
                                                           nullptr);
                            break;
                        case Cell::Kind::Boolean:
                            // Booleans are held in the cell's number field, where anything but
                            // zero is true.
                            error = worksheet_write_boolean(worksheet, row, col,
                                                            cell.number != 0 ? 1 : 0, nullptr);
                            break;
                    }
                    if (error != LXW_NO_ERROR) {
                        // Rows and columns are counted from 1 in the message, as a spreadsheet
                        // user sees them.
                        return tl::unexpected("写入第" + std::to_string(r + 1) + "行第" +
                                              std::to_string(c + 1) + "列失败：" +
                                              lxw_strerror(error));
                    }
                }
            }
        }
        // release() takes the pointer away from the closer, which would otherwise close the
        // workbook a second time. The file is put together during this call, so problems such as a
        // full disk show up here.
        lxw_error closed = workbook_close(book.release());
        if (closed != LXW_NO_ERROR) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            return tl::unexpected("保存工作簿失败：" + std::string(lxw_strerror(closed)));
        }
    }
    std::error_code error;
    // The temporary file lies in the target's own directory, so the rename stays within one file
    // system and replaces an existing file in one step.
    fs::rename(partial, path, error);
    if (error) {
        fs::remove(partial, error);
        return tl::unexpected(std::string("保存工作簿失败：无法写入目标文件"));
    }
    return {};
}

// Every row ends in CRLF, the last one too, and an empty row becomes a bare line end.
std::string format_csv(const std::vector<std::vector<std::string>>& rows) {
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) out.push_back(',');
            const std::string& field = row[i];
            // Only fields holding a comma, a quote or a line break are quoted, with inner quotes
            // doubled: a"b is written as "a""b".
            if (field.find_first_of(",\"\r\n") == std::string::npos) {
                out += field;
                continue;
            }
            out.push_back('"');
            for (char c : field) {
                if (c == '"') out.push_back('"');
                out.push_back(c);
            }
            out.push_back('"');
        }
        out += "\r\n";
    }
    return out;
}

// Rows keep their own lengths; short ones are not padded to the widest.
nlohmann::json workbook_json(const Workbook& workbook) {
    nlohmann::json sheets = nlohmann::json::array();
    for (const auto& sheet : workbook.sheets) {
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& row : sheet.rows) {
            nlohmann::json cells = nlohmann::json::array();
            for (const auto& cell : row) {
                switch (cell.kind) {
                    case Cell::Kind::Empty:
                        // The null holds the place, so a cell's index in the array remains its
                        // column.
                        cells.push_back(nullptr);
                        break;
                    case Cell::Kind::Number:
                        // Whole numbers go out as integers, 3 instead of 3.0. Below 1e15 a double
                        // holds every whole number exactly and the cast cannot overflow; infinity
                        // fails the size test and NaN the comparison, so neither reaches the cast.
                        if (cell.number == std::floor(cell.number) && std::fabs(cell.number) < 1e15)
                            cells.push_back(static_cast<std::int64_t>(cell.number));
                        else
                            cells.push_back(cell.number);
                        break;
                    case Cell::Kind::Text:
                        cells.push_back(cell.text);
                        break;
                    case Cell::Kind::Boolean:
                        cells.push_back(cell.number != 0);
                        break;
                }
            }
            rows.push_back(std::move(cells));
        }
        sheets.push_back({{"name", sheet.name}, {"rows", std::move(rows)}});
    }
    return {{"sheets", std::move(sheets)}};
}

// Reads back the cell values workbook_json writes. Numbers pass through double, so integers beyond
// 2^53 can lose their last digits. Arrays and objects have no cell kind of their own and are kept
// as their JSON text, such as "[1,2]".
Cell cell_from_json(const nlohmann::json& value) {
    if (value.is_number()) return Cell::of_number(value.get<double>());
    if (value.is_boolean()) return Cell::of_bool(value.get<bool>());
    if (value.is_string()) return Cell::of_text(value.get<std::string>());
    if (value.is_null()) return Cell{};
    return Cell::of_text(value.dump());
}

}  // namespace tovak::agents
