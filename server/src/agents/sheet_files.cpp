#include "agents/sheet_files.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace tovak::agents {

namespace fs = std::filesystem;

namespace {

// ---- writing ------------------------------------------------------------------------------

// The first `count` characters of a UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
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
        if (std::string_view("[]:*?/\\").find(c) != std::string_view::npos ||
            static_cast<unsigned char>(c) < 0x20)
            name.push_back('_');
        else
            name.push_back(c);
    }
    while (!name.empty() && name.front() == '\'') name.erase(0, 1);
    while (!name.empty() && name.back() == '\'') name.pop_back();
    name = utf8_prefix(name, LXW_SHEETNAME_MAX);
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    if (name.empty() || used.contains(lower(name))) name = "Sheet" + std::to_string(position + 1);
    for (int n = 2; used.contains(lower(name)); ++n) {
        name = "Sheet" + std::to_string(position + 1) + "_" + std::to_string(n);
    }
    used.insert(lower(name));
    return name;
}

struct WorkbookCloser {
    void operator()(lxw_workbook* workbook) const {
        if (workbook != nullptr) workbook_close(workbook);
    }
};

// ---- reading ------------------------------------------------------------------------------

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// A part of the package, or nothing when it is not there; an error when it is too large or
// unreadable.
tl::expected<std::optional<std::string>, std::string> read_part(zip_t* archive,
                                                                const std::string& name,
                                                                std::size_t max_bytes) {
    const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
    if (index < 0) return std::optional<std::string>();
    std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!file) return tl::unexpected("无法读取文件中的“" + name + "”");
    std::string data;
    char buffer[16384];
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
        if (got < 0) return tl::unexpected("文件中的“" + name + "”已损坏");
        if (got == 0) break;
        // The size the directory claims is not trusted: the inflated bytes are counted.
        if (data.size() + static_cast<std::size_t>(got) > max_bytes)
            return tl::unexpected("文件中的“" + name + "”太大");
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return std::optional<std::string>(std::move(data));
}

tl::expected<XmlDoc, std::string> parse_xml(const std::string& data, const std::string& name) {
    // No network, no entity substitution, no DTD loading: the parts are data, not documents
    // that may pull in anything else.
    XmlDoc doc(xmlReadMemory(data.data(), static_cast<int>(data.size()), name.c_str(), nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return tl::unexpected("文件中的“" + name + "”不是有效的 XML");
    return doc;
}

std::string_view local_name(const xmlNode* node) {
    return reinterpret_cast<const char*>(node->name);
}

bool is_element(const xmlNode* node, std::string_view name) {
    return node->type == XML_ELEMENT_NODE && local_name(node) == name;
}

// An attribute by local name, whatever its namespace ("r:id" is "id").
std::optional<std::string> attribute(const xmlNode* node, std::string_view name,
                                     bool with_namespace = false) {
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
        if (reinterpret_cast<const char*>(attr->name) != name) continue;
        if (with_namespace != (attr->ns != nullptr)) continue;
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attr));
        std::string out = value != nullptr ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return out;
    }
    return std::nullopt;
}

std::string text_of(const xmlNode* node) {
    xmlChar* value = xmlNodeGetContent(node);
    std::string out = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return out;
}

template <typename F>
void each_element(const xmlNode* parent, std::string_view name, F&& f) {
    for (const xmlNode* node = parent->children; node != nullptr; node = node->next) {
        if (is_element(node, name)) f(node);
    }
}

// Every element of that name below `node`, in document order.
template <typename F>
void each_descendant(const xmlNode* node, std::string_view name, F&& f) {
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (local_name(child) == name) {
            f(child);
        } else {
            each_descendant(child, name, f);
        }
    }
}

// The text of a string item: its runs' <t> elements, without phonetic guides (<rPh>).
std::string rich_text(const xmlNode* item) {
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
        if (column > LXW_COL_MAX) return std::nullopt;
        ++i;
    }
    if (i == 0 || i == ref.size()) return std::nullopt;
    std::size_t row = 0;
    auto [end, error] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
    if (error != std::errc() || end != ref.data() + ref.size() || row == 0 || row > LXW_ROW_MAX)
        return std::nullopt;
    return std::make_pair(column - 1, row - 1);
}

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
    std::optional<std::string> failure;
    each_descendant(root, "sheetData", [&](const xmlNode* data) {
        each_element(data, "row", [&](const xmlNode* row) {
            if (failure) return;
            std::size_t row_index = next_row;
            if (auto r = attribute(row, "r")) {
                std::size_t number = 0;
                auto [end, error] = std::from_chars(r->data(), r->data() + r->size(), number);
                if (error == std::errc() && end == r->data() + r->size() && number >= 1 &&
                    number <= LXW_ROW_MAX)
                    row_index = number - 1;
            }
            next_row = row_index + 1;
            std::size_t next_column = 0;
            each_element(row, "c", [&](const xmlNode* c) {
                if (failure) return;
                std::size_t column = next_column;
                if (auto ref = attribute(c, "r")) {
                    if (auto position = cell_position(*ref)) column = position->first;
                }
                next_column = column + 1;
                const std::string type = attribute(c, "t").value_or("n");
                Cell cell;
                if (type == "inlineStr") {
                    each_element(c, "is",
                                 [&](const xmlNode* is) { cell = Cell::of_text(rich_text(is)); });
                } else {
                    std::optional<std::string> value;
                    each_element(c, "v", [&](const xmlNode* v) { value = text_of(v); });
                    if (!value) return;
                    if (type == "s") {
                        std::size_t index = 0;
                        auto [end, error] =
                            std::from_chars(value->data(), value->data() + value->size(), index);
                        if (error != std::errc() || index >= shared.size()) {
                            failure = "单元格引用了不存在的共享字符串";
                            return;
                        }
                        cell = Cell::of_text(shared[index]);
                    } else if (type == "b") {
                        cell = Cell::of_bool(*value == "1");
                    } else if (type == "str" || type == "e") {
                        cell = Cell::of_text(*value);
                    } else {
                        cell = number_cell(*value);
                    }
                }
                if (cell.kind == Cell::Kind::Empty) return;
                // Cells are counted with the gaps before them, which take room too.
                const std::size_t needed =
                    (row_index >= sheet.rows.size() ? row_index - sheet.rows.size() + 1 : 0) +
                    column + 1;
                if (needed > cells_left) {
                    failure = "表格太大";
                    return;
                }
                cells_left -= needed;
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
                        case Cell::Kind::Empty:
                            break;
                        case Cell::Kind::Number:
                            error =
                                worksheet_write_number(worksheet, row, col, cell.number, nullptr);
                            break;
                        case Cell::Kind::Text:
                            error = worksheet_write_string(worksheet, row, col, cell.text.c_str(),
                                                           nullptr);
                            break;
                        case Cell::Kind::Boolean:
                            error = worksheet_write_boolean(worksheet, row, col,
                                                            cell.number != 0 ? 1 : 0, nullptr);
                            break;
                    }
                    if (error != LXW_NO_ERROR) {
                        return tl::unexpected("写入第" + std::to_string(r + 1) + "行第" +
                                              std::to_string(c + 1) + "列失败：" +
                                              lxw_strerror(error));
                    }
                }
            }
        }
        lxw_error closed = workbook_close(book.release());
        if (closed != LXW_NO_ERROR) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            return tl::unexpected("保存工作簿失败：" + std::string(lxw_strerror(closed)));
        }
    }
    std::error_code error;
    fs::rename(partial, path, error);
    if (error) {
        fs::remove(partial, error);
        return tl::unexpected(std::string("保存工作簿失败：无法写入目标文件"));
    }
    return {};
}

tl::expected<Workbook, std::string> read_xlsx(const fs::path& path, const SheetLimits& limits) {
    // libxml2 wants its global state set up once before threads use it.
    static std::once_flag xml_ready;
    std::call_once(xml_ready, [] { xmlInitParser(); });
    int error = 0;
    // The caller checked this path: a link put in its place since is refused, not followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::unique_ptr<zip_t, ZipCloser> archive(fd < 0 ? nullptr
                                                     : zip_fdopen(fd, ZIP_RDONLY, &error));
    if (!archive) {
        if (fd >= 0) ::close(fd);
        return tl::unexpected(std::string("不是有效的 Excel（.xlsx）文件"));
    }

    auto workbook_part = read_part(archive.get(), "xl/workbook.xml", limits.max_part_bytes);
    if (!workbook_part) return tl::unexpected(workbook_part.error());
    if (!*workbook_part)
        return tl::unexpected(std::string("不是有效的 Excel（.xlsx）文件：缺少工作簿"));
    auto workbook_doc = parse_xml(**workbook_part, "xl/workbook.xml");
    if (!workbook_doc) return tl::unexpected(workbook_doc.error());

    std::map<std::string, std::string> targets;  // relationship id → part
    auto rels = read_part(archive.get(), "xl/_rels/workbook.xml.rels", limits.max_part_bytes);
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
    auto strings = read_part(archive.get(), "xl/sharedStrings.xml", limits.max_part_bytes);
    if (!strings) return tl::unexpected(strings.error());
    if (*strings) {
        auto strings_doc = parse_xml(**strings, "xl/sharedStrings.xml");
        if (!strings_doc) return tl::unexpected(strings_doc.error());
        if (const xmlNode* root = xmlDocGetRootElement(strings_doc->get())) {
            each_element(root, "si", [&](const xmlNode* si) { shared.push_back(rich_text(si)); });
        }
    }

    Workbook out;
    std::size_t cells_left = limits.max_cells;
    const xmlNode* root = xmlDocGetRootElement(workbook_doc->get());
    std::optional<std::string> failure;
    each_descendant(root, "sheet", [&](const xmlNode* entry) {
        if (failure) return;
        const std::string name = attribute(entry, "name").value_or("");
        auto id = attribute(entry, "id", true);
        std::string part;
        if (id && targets.contains(*id)) {
            part = targets[*id];
        } else {
            // A package without relationships: the usual place of the n-th sheet.
            part = "xl/worksheets/sheet" + std::to_string(out.sheets.size() + 1) + ".xml";
        }
        auto data = read_part(archive.get(), part, limits.max_part_bytes);
        if (!data) {
            failure = data.error();
            return;
        }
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

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    bool any = false;  // the current row has begun
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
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
            field.clear();
            any = true;
        } else if (c == '\n' || c == '\r') {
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
    if (any || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string format_csv(const std::vector<std::vector<std::string>>& rows) {
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) out.push_back(',');
            const std::string& field = row[i];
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

nlohmann::json workbook_json(const Workbook& workbook) {
    nlohmann::json sheets = nlohmann::json::array();
    for (const auto& sheet : workbook.sheets) {
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& row : sheet.rows) {
            nlohmann::json cells = nlohmann::json::array();
            for (const auto& cell : row) {
                switch (cell.kind) {
                    case Cell::Kind::Empty:
                        cells.push_back(nullptr);
                        break;
                    case Cell::Kind::Number:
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

Cell cell_from_json(const nlohmann::json& value) {
    if (value.is_number()) return Cell::of_number(value.get<double>());
    if (value.is_boolean()) return Cell::of_bool(value.get<bool>());
    if (value.is_string()) return Cell::of_text(value.get<std::string>());
    if (value.is_null()) return Cell{};
    return Cell::of_text(value.dump());
}

}  // namespace tovak::agents
