/*
 * Describes tools to the model and carries out the calls it makes: command families from the
 * registry, tools of the user's MCP servers, and built-in ones for files, spreadsheets and
 * knowledge search. The constructor fixes the set of families and MCP tools, definitions()
 * describes them, review() reports a call's effects before it runs, and run() does the work.
 * Lookup goes by name in the same order each time: family, MCP tool, built-in. Between calls the
 * state that carries over is the caller's TrustState, which review() updates, so calls must be
 * reviewed in the order they run. Failures come back as text for the model.
 */
#include "agents/agent_tools.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/sheet_files.h"
#include "commands/families/saved_commands_family.h"
#include "commands/guardrail.h"
#include "commands/runner.h"
#include "knowledge/knowledge_store.h"
#include "knowledge/vectors.h"
#include "protocol/protocol.h"
#include "util/checked_input.h"
#include "util/text.h"

namespace tovak::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGuardrailFamily = "安全护栏";
// The user adds servers and calls tools by hand there; a run reaches the tools themselves.
constexpr std::string_view kMcpFamily = "MCP";
// Bounds text written by an MCP server, so one long description can't crowd out the other tools in
// the model's prompt.
constexpr std::size_t kMaxMcpDescriptionChars = 2000;
// 4 << 20 is 4,194,304 bytes, the limit for text and CSV files read through read_whole_file.
constexpr std::size_t kMaxReadBytes = 4u << 20;
constexpr std::size_t kMaxDescriptionChars = 6000;

// These names are matched in definitions(), title(), review() and run(). A new built-in tool needs
// an entry in each of them; one missing from review() would run with no effects reported.
constexpr std::string_view kReadFile = "read_file";
constexpr std::string_view kWriteText = "write_text_file";
constexpr std::string_view kWriteCsv = "write_csv_file";
constexpr std::string_view kWriteExcel = "write_excel_file";
constexpr std::string_view kSearchKnowledge = "search_knowledge";
constexpr int kKnowledgePassages = 8;

// Goes into the schema of the path parameter and again into the description of read_file.
constexpr std::string_view kPathHelp =
    "文件路径：可以写“桌面/成绩.xlsx”“文档/报告.txt”“下载/…”（用户文件夹）、“~/…”或绝对路径；"
    "只能访问用户主目录中不隐藏的位置。";

// Decodes %XX pairs byte by byte, so a multi-byte UTF-8 character comes back whole from its
// separate escapes. "a%20b" becomes "a b"; a malformed or cut-off escape such as "%4" or "%zz" is
// copied as it stands.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Both characters are known to be hex digits here, so stoi can't throw and the value
            // fits one byte.
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            // Skips the two digits; the loop's own ++i steps past the percent sign.
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A family's help for the model: its action links become the command texts they carry.
std::string help_for_model(std::string_view help) {
    // Each link of the form [label](prefix@command) is replaced by its decoded command in quotes,
    // and the label is dropped. "see [Run](x@a%20b) now" becomes "see “a b” now".
    std::string out;
    std::size_t pos = 0;
    while (pos < help.size()) {
        const std::size_t open = help.find('[', pos);
        if (open == std::string_view::npos) break;
        const std::size_t middle = help.find("](", open);
        // A failed search is passed on as npos through the next two, so the single test of close
        // covers a link that lacks any of its parts.
        const std::size_t at = middle == std::string_view::npos ? middle : help.find('@', middle);
        const std::size_t close = at == std::string_view::npos ? at : help.find(')', at);
        if (close == std::string_view::npos) break;
        out.append(help.substr(pos, open - pos));
        out += "“" + percent_decode(help.substr(at + 1, close - at - 1)) + "”";
        pos = close + 1;
    }
    // Takes the tail after the last link, or everything from pos on when the loop stopped at a
    // bracket that opens no complete link.
    out.append(help.substr(pos));
    // The cut comes after the links are rewritten, so the limit counts the text the model reads
    // and not the longer encoded form.
    return util::ellipsize(out, kMaxDescriptionChars);
}

// Builds the JSON Schema text of a tool's arguments. The required list informs the model but
// enforces nothing here; each tool still checks its arguments itself.
std::string schema(const nlohmann::json& properties, const std::vector<std::string>& required) {
    return nlohmann::json{{"type", "object"}, {"properties", properties}, {"required", required}}
        .dump();
}

// Parses a call's arguments, which the model writes as JSON text. The result is an object on
// success, which the callers rely on: value() on another JSON type would throw.
tl::expected<nlohmann::json, std::string> arguments_of(const ports::ToolCall& call) {
    // A model may send nothing for a call without arguments. That counts as an empty object, so a
    // tool that needs a parameter can name the one that is missing.
    if (util::trim(call.arguments).empty()) return nlohmann::json::object();
    auto parsed = util::parse_bounded_json(call.arguments, 8 * util::kMaxJsonBytes);
    if (!parsed || !parsed->is_object())
        return tl::unexpected(std::string("参数不是有效的 JSON 对象"));
    return *parsed;
}

// Numbers and other types are refused, not converted, and get the same message as a missing
// parameter. An empty string is accepted.
tl::expected<std::string, std::string> string_argument(const nlohmann::json& args,
                                                       const char* name) {
    auto found = args.find(name);
    if (found == args.end() || !found->is_string())
        return tl::unexpected("缺少文本参数“" + std::string(name) + "”");
    return found->get<std::string>();
}

// The checked path of a call's "path" argument, for reading or for writing.
tl::expected<fs::path, std::string> path_argument(const nlohmann::json& args,
                                                  const desktop::UserFolders& folders,
                                                  desktop::PathUse use = desktop::PathUse::Change) {
    // The use defaults to Change, which the write tools and review() rely on; read_file asks for
    // Read. Review and writing thus resolve the same argument in the same way, so the file named
    // in a confirmation is the one written.
    auto written = string_argument(args, "path");
    if (!written) return tl::unexpected(written.error());
    auto path = desktop::checked_user_path(folders, *written, use);
    if (!path) {
        return tl::unexpected("只能访问用户主目录中不隐藏的文件：“" + *written + "”不可访问");
    }
    return *path;
}

// Makes "报告.XLSX" match ".xlsx". The cast to unsigned char is needed because tolower is undefined
// for negative values, which the bytes of a non-ASCII extension can be.
std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The CSV form of a cell. Strings are taken out directly because dump() would put JSON quotes
// around them; null becomes an empty field, 3 becomes "3" and true becomes "true".
std::string cell_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump();
}

// The rows of one Excel sheet, with cells built from the JSON values and not from text, so a
// number can stay a number. Rows may differ in length, and one row that is not an array rejects
// the whole table.
tl::expected<std::vector<SheetRow>, std::string> rows_of(const nlohmann::json& rows) {
    if (!rows.is_array()) return tl::unexpected(std::string("rows 应是二维数组"));
    std::vector<SheetRow> out;
    for (const auto& row : rows) {
        if (!row.is_array()) return tl::unexpected(std::string("rows 的每一行应是数组"));
        SheetRow cells;
        for (const auto& value : row) cells.push_back(cell_from_json(value));
        out.push_back(std::move(cells));
    }
    return out;
}

// Called before a write, so a file can go into a folder that doesn't exist yet.
tl::expected<void, std::string> prepare_parent(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Tests the error code and not the return value, since create_directories also returns false
    // when the directory is already there.
    if (ec) return tl::unexpected("无法创建目录“" + path.parent_path().string() + "”");
    if (fs::is_directory(path, ec)) return tl::unexpected("“" + path.string() + "”是一个目录");
    return {};
}

tl::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view bytes) {
    if (auto ready = prepare_parent(path); !ready) return ready;
    // Binary mode keeps line ends and the CSV byte order mark exactly as given on every platform.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so an error such as a full disk may first show here. The test
    // therefore comes after it, and it also catches a failed open or write because the stream
    // keeps its error state.
    file.close();
    if (!file) return tl::unexpected("写入“" + path.string() + "”失败");
    return {};
}

tl::expected<std::string, std::string> read_whole_file(const fs::path& path) {
    auto bytes = desktop::read_checked_file(path, kMaxReadBytes);
    if (bytes) return std::move(*bytes);
    // A directory gets the same message as a missing file; an unreadable one leaves the switch for
    // the general message below.
    switch (bytes.error().kind) {
        case desktop::FileReadError::Kind::Missing:
        case desktop::FileReadError::Kind::NotAFile:
            return tl::unexpected("文件“" + path.string() + "”不存在");
        case desktop::FileReadError::Kind::TooLarge:
            return tl::unexpected("文件“" + path.string() + "”太大，无法读取");
        case desktop::FileReadError::Kind::Unreadable:
            break;
    }
    return tl::unexpected("读取“" + path.string() + "”失败");
}

ToolOutcome failed(std::string why) { return ToolOutcome{false, std::move(why)}; }

// The extension chooses the form of the result: workbooks and CSV files become JSON tables, and
// other files are returned as plain text.
ToolOutcome read_file(const nlohmann::json& args, const desktop::UserFolders& folders) {
    auto path = path_argument(args, folders, desktop::PathUse::Read);
    if (!path) return failed(path.error());
    const std::string ext = lower_extension(*path);
    // Workbooks must branch off before the text check below, which would reject them as binary.
    if (ext == ".xlsx" || ext == ".xlsm") {
        std::error_code ec;
        if (!fs::is_regular_file(*path, ec)) return failed("文件“" + path->string() + "”不存在");
        auto workbook = read_xlsx(*path);
        if (!workbook) return failed(workbook.error());
        return ToolOutcome{true, workbook_json(*workbook).dump()};
    }
    auto bytes = read_whole_file(*path);
    if (!bytes) return failed(bytes.error());
    // A zero byte is valid UTF-8, so it needs its own test to keep out binary files that happen to
    // pass the first one.
    if (!util::is_valid_utf8(*bytes) || bytes->find('\0') != std::string::npos)
        return failed("“" + path->string() + "”不是文本文件");
    if (ext == ".csv") {
        nlohmann::json rows = parse_csv(*bytes);
        return ToolOutcome{true, nlohmann::json{{"rows", rows}}.dump()};
    }
    return ToolOutcome{true, *bytes};
}

// The best passages of the user's knowledge base, each with its file and place.
ToolOutcome search_knowledge(const nlohmann::json& args, ports::AgentServices& services) {
    auto query = string_argument(args, "query");
    if (!query) return failed(query.error());
    auto found =
        knowledge::search_passages(services.db, &services.model, *query, kKnowledgePassages);
    if (!found) return failed("知识库搜索失败");
    // Finding nothing is a success, so the model learns that the knowledge base has no answer
    // instead of treating the tool as broken.
    if (found->empty()) return ToolOutcome{true, "知识库中没有找到相关内容"};
    std::string out;
    for (std::size_t i = 0; i < found->size(); ++i) {
        const knowledge::Passage& passage = (*found)[i];
        // Passages are numbered from 1, and the place is added in brackets when there is one.
        out += "[" + std::to_string(i + 1) + "] 文件：" + passage.path;
        const std::string place = knowledge::passage_place(passage);
        if (!place.empty()) out += "（" + place + "）";
        out += "\n" + passage.text + "\n\n";
    }
    return ToolOutcome{true, out};
}

ToolOutcome write_text(const nlohmann::json& args, const desktop::UserFolders& folders) {
    auto path = path_argument(args, folders);
    if (!path) return failed(path.error());
    auto content = string_argument(args, "content");
    if (!content) return failed(content.error());
    if (auto written = write_whole_file(*path, *content); !written) return failed(written.error());
    // size() counts bytes, not characters: the two characters “中文” are reported as 6.
    return ToolOutcome{
        true, "已写入“" + path->string() + "”（" + std::to_string(content->size()) + " 字节）"};
}

ToolOutcome write_csv(const nlohmann::json& args, const desktop::UserFolders& folders) {
    auto path = path_argument(args, folders);
    if (!path) return failed(path.error());
    auto rows = args.find("rows");
    if (rows == args.end() || !rows->is_array()) return failed("rows 应是二维数组");
    // The table is complete before the file is opened, so a bad row ends the call with an existing
    // file unchanged.
    std::vector<std::vector<std::string>> table;
    for (const auto& row : *rows) {
        if (!row.is_array()) return failed("rows 的每一行应是数组");
        std::vector<std::string> fields;
        for (const auto& value : row) fields.push_back(cell_text(value));
        table.push_back(std::move(fields));
    }
    // A byte order mark lets spreadsheet programs read the Chinese text as UTF-8.
    if (auto written = write_whole_file(*path, "\xEF\xBB\xBF" + format_csv(table)); !written)
        return failed(written.error());
    return ToolOutcome{true,
                       "已写入“" + path->string() + "”（" + std::to_string(table.size()) + " 行）"};
}

// Accepts either "sheets" or a single table in "rows"; when both are given, "sheets" wins and
// "rows" is ignored. All rows are checked before a directory is created or the file touched.
ToolOutcome write_excel(const nlohmann::json& args, const desktop::UserFolders& folders) {
    auto path = path_argument(args, folders);
    if (!path) return failed(path.error());
    // Stricter than reading: .xlsm can be read but not written.
    if (lower_extension(*path) != ".xlsx") return failed("Excel 文件名应以 .xlsx 结尾");
    Workbook workbook;
    if (auto sheets = args.find("sheets"); sheets != args.end()) {
        if (!sheets->is_array() || sheets->empty()) return failed("sheets 应是非空数组");
        for (const auto& entry : *sheets) {
            if (!entry.is_object()) return failed("sheets 的每一项应是对象");
            // A sheet without "rows" becomes an empty sheet, while an explicit null is refused by
            // rows_of.
            auto rows = rows_of(entry.value("rows", nlohmann::json::array()));
            if (!rows) return failed(rows.error());
            const auto name = entry.find("name");
            workbook.sheets.push_back(
                Sheet{name != entry.end() && name->is_string() ? name->get<std::string>() : "",
                      std::move(*rows)});
        }
    } else {
        // Here the fallback is null, which rows_of refuses, so a call with neither "sheets" nor
        // "rows" fails instead of writing an empty workbook.
        auto rows = rows_of(args.value("rows", nlohmann::json()));
        if (!rows) return failed(rows.error());
        workbook.sheets.push_back(Sheet{args.value("sheet_name", "Sheet1"), std::move(*rows)});
    }
    if (auto ready = prepare_parent(*path); !ready) return failed(ready.error());
    if (auto written = write_xlsx(*path, workbook); !written) return failed(written.error());
    std::size_t rows = 0;
    for (const auto& sheet : workbook.sheets) rows += sheet.rows.size();
    return ToolOutcome{true, "已写入“" + path->string() + "”（" +
                                 std::to_string(workbook.sheets.size()) + " 个工作表，共 " +
                                 std::to_string(rows) + " 行）"};
}

// A Reply writer that keeps a command's answer for the model while cancellation still
// reaches the run's reply.
class StepWriter : public ports::ReplyWriter {
  public:
    // Holds a reference, so the run's writer must outlive this one.
    explicit StepWriter(ports::ReplyWriter& run) : run_(run) {}
    void append(std::string_view piece) override { text_.append(piece); }
    void replace(std::string full_text) override { text_ = std::move(full_text); }
    std::string text() const override { return text_; }
    // The middle argument is dropped; the model gets the message, a blank line and the HTML source
    // as text.
    void set_html(std::string_view message, std::string_view, std::string_view html) override {
        text_ = std::string(message) + "\n\n" + std::string(html);
    }
    bool cancelled() const override { return run_.cancelled(); }
    void set_cancel_hook(std::function<void()> hook) override {
        run_.set_cancel_hook(std::move(hook));
    }
    // Deliberately not passed on: a command that keeps its own reply out of the history must not
    // do so to the reply of the whole run.
    void exclude_from_history() override {}

  private:
    ports::ReplyWriter& run_;
    std::string text_;
};

}  // namespace

// Cuts at a character boundary and says how much was left out. The limit applies to the text kept,
// so the result with its note is longer than max_chars.
std::string cut_tool_result(std::string_view text, std::size_t max_chars) {
    const std::size_t total = util::char_count(text);
    if (total <= max_chars) return std::string(text);
    std::size_t seen = 0;
    std::size_t end = 0;
    for (; end < text.size(); ++end) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so counting the others counts
        // characters. For “中文字” with a limit of 2, the loop stops at byte 6, the start of the
        // third character; six bytes are kept and the note reports 1 omitted.
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
            if (seen == max_chars) break;
            ++seen;
        }
    }
    return std::string(text.substr(0, end)) + "\n…（结果过长，后面的 " +
           std::to_string(total - max_chars) + " 个字符已省略）";
}

AgentTools::AgentTools(const commands::CommandRegistry& commands, desktop::UserFolders folders,
                       mcp::McpService* mcp)
    : commands_(commands), folders_(std::move(folders)), mcp_(mcp) {
    // The offer is taken once, so the tools described to the model and those looked up later come
    // from the same list. Without MCP it stays empty and mcp_tool finds nothing.
    if (mcp_) offer_ = mcp_->offer();
    for (const auto& family : commands_.families()) {
        if (family->name() == kGuardrailFamily ||
            family->name() == commands::kSavedCommandsFamily || family->name() == kMcpFamily)
            continue;
        // The number is taken after the skips, so the names run without gaps: commands_1,
        // commands_2 and so on. They depend on the registry's families and their order, which must
        // match when a held call is looked up by name again. The registry keeps ownership of the
        // family.
        families_.push_back(
            FamilyTool{"commands_" + std::to_string(families_.size() + 1), family.get()});
    }
}

// The pointer leads into families_ and stays valid while that vector is unchanged; null means the
// name belongs to another kind of tool.
const AgentTools::FamilyTool* AgentTools::family_tool(const std::string& name) const {
    for (const auto& entry : families_) {
        if (entry.tool == name) return &entry;
    }
    return nullptr;
}

const mcp::OfferedTool* AgentTools::mcp_tool(const std::string& name) const {
    for (const auto& entry : offer_.tools) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

std::vector<ports::ToolDefinition> AgentTools::definitions() const {
    std::vector<ports::ToolDefinition> out;
    for (const auto& entry : offer_.tools) {
        // A server may send no usable schema. The model then gets a plain object schema, and a
        // schema without a type is marked as an object, the form arguments_of demands.
        nlohmann::json input = entry.tool.input_schema.is_object() ? entry.tool.input_schema
                                                                   : nlohmann::json::object();
        if (!input.contains("type")) input["type"] = "object";
        const std::string& about =
            entry.tool.description.empty() ? entry.tool.title : entry.tool.description;
        // The description names the server and its own tool name, since entry.name is the name
        // used for lookup. The replace handler matters in dump(): by default it throws on invalid
        // UTF-8, and one server's bad text would stop the whole list.
        out.push_back(ports::ToolDefinition{
            entry.name,
            "MCP服务“" + entry.server + "”的工具“" + entry.tool.name + "”：" +
                util::ellipsize(about, kMaxMcpDescriptionChars),
            input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    }
    const nlohmann::json command = {
        {"command", {{"type", "string"}, {"description", "一条中文指令，写法见工具说明"}}}};
    // Each family becomes one tool with a single command string; its syntax is taught by the help
    // text in the description, not by the schema.
    for (const auto& entry : families_) {
        out.push_back(ports::ToolDefinition{
            entry.tool,
            "执行「" + std::string(entry.family->name()) +
                "」类的指令。command 是一条指令文本，参数放在“”中，同类的多个步骤可用“，”连接，"
                "前一步的结果交给下一步。可用的指令：\n" +
                help_for_model(entry.family->help()),
            schema(command, {"command"})});
    }
    const nlohmann::json path = {{"type", "string"}, {"description", std::string(kPathHelp)}};
    // A cell is a single value, never a nested table; null stands for an empty one.
    const nlohmann::json cell = {{"type", {"string", "number", "boolean", "null"}}};
    const nlohmann::json rows = {{"type", "array"},
                                 {"description", "表格的行，第一行通常是表头"},
                                 {"items", {{"type", "array"}, {"items", cell}}}};
    out.push_back(ports::ToolDefinition{
        std::string(kReadFile),
        "读取文件：文本文件返回全文；.csv 返回 {\"rows\": 二维数组}；.xlsx 返回 "
        "{\"sheets\":[{\"name\":工作表名,\"rows\":二维数组}]}（数字是数字，空单元格是 null）。" +
            std::string(kPathHelp),
        schema({{"path", path}}, {"path"})});
    out.push_back(ports::ToolDefinition{
        std::string(kSearchKnowledge),
        "在用户的知识库（用户加入的文件夹中的文档）中搜索，返回最相关的段落及其文件、页码和标题。",
        schema({{"query", {{"type", "string"}, {"description", "要查找的内容"}}}}, {"query"})});
    out.push_back(ports::ToolDefinition{
        std::string(kWriteText),
        "把文本写入文件（UTF-8）。新文件直接写入；覆盖已有文件需要用户确认。",
        schema({{"path", path}, {"content", {{"type", "string"}}}}, {"path", "content"})});
    out.push_back(ports::ToolDefinition{
        std::string(kWriteCsv), "把表格写成 CSV 文件（UTF-8）。覆盖已有文件需要用户确认。",
        schema({{"path", path}, {"rows", rows}}, {"path", "rows"})});
    const nlohmann::json sheet = {{"type", "object"},
                                  {"properties", {{"name", {{"type", "string"}}}, {"rows", rows}}},
                                  {"required", nlohmann::json::array({"rows"})}};
    // Just the path is marked as required, because either "sheets" or "rows" will do; write_excel
    // checks that one of them is there.
    const nlohmann::json excel = {{"path", path},
                                  {"sheets", {{"type", "array"}, {"items", sheet}}},
                                  {"rows", rows},
                                  {"sheet_name", {{"type", "string"}}}};
    out.push_back(ports::ToolDefinition{
        std::string(kWriteExcel),
        "把表格写成 Excel 文件（.xlsx），数字按数字保存。可以给 sheets（多个工作表），"
        "或只给 rows 和可选的 sheet_name（一个工作表）。覆盖已有文件需要用户确认。",
        schema(excel, {"path"})});
    return out;
}

// The name of a step for the user. An unknown tool still gets a title, because the model can
// invent names.
std::string AgentTools::title(const ports::ToolCall& call) const {
    if (const FamilyTool* entry = family_tool(call.name)) return std::string(entry->family->name());
    if (const mcp::OfferedTool* entry = mcp_tool(call.name))
        return "MCP " + entry->server + "/" + entry->tool.name;
    if (call.name == kReadFile) return "读取文件";
    if (call.name == kSearchKnowledge) return "知识库搜索";
    if (call.name == kWriteText) return "写入文本文件";
    if (call.name == kWriteCsv) return "写入CSV文件";
    if (call.name == kWriteExcel) return "写入Excel文件";
    return "未知工具";
}

// Finds out what a call would do without running it. The trust state is both read and updated:
// what earlier calls have read can affect the judgement of this one.
ToolReview AgentTools::review(const ports::ToolCall& call, bool guardrail_on, storage::Database& db,
                              commands::TrustState& trust) const {
    ToolReview review;
    auto args = arguments_of(call);
    if (!args) return review;  // the run answers the bad arguments
    if (const FamilyTool* entry = family_tool(call.name)) {
        auto command = string_argument(*args, "command");
        if (!command) return review;
        auto steps = commands_.parse_chain(*command);
        // Text that can't be parsed gives an empty review with no refusal; run() parses it again
        // and answers with the error.
        if (!steps || !*steps) return review;
        for (const auto& step : **steps) {
            // A command of another family would slip past the tool the model chose, and
            // might be one that is never offered (the guardrail, saved commands).
            if (step.family != entry->family->name()) {
                review.refusal = "“" + step.source + "”不是「" +
                                 std::string(entry->family->name()) + "」类的指令";
                return review;
            }
        }
        const commands::FactContext facts{folders_, db};
        const commands::PolicyScope scope{commands::Author::Model, guardrail_on, facts};
        // The whole chain is reviewed as written by the model, not the user, and the guardrail
        // switch goes in through the scope.
        auto chain = commands::review_steps(commands_, **steps, scope, trust);
        review.refusal = chain.reason;
        review.effects = std::move(chain.effects);
        review.bound = std::move(chain.bound);
        return review;
    }
    if (const mcp::OfferedTool* entry = mcp_tool(call.name)) {
        const commands::FactContext facts{folders_, db};
        const commands::PolicyScope scope{commands::Author::Model, guardrail_on, facts};
        const commands::ServiceCall service_call{"MCP服务“" + entry->server + "”", entry->server,
                                                 entry->tool.name, *args,
                                                 mcp_->harmless(entry->server, entry->tool)};
        // The arguments are part of the reviewed call, along with whether the service considers
        // this tool harmless.
        auto reviewed = commands::review_service_call(service_call, scope, trust);
        review.effects = std::move(reviewed.effects);
        review.bound = std::move(reviewed.bound);
        return review;
    }
    // Recorded before the read takes place and whether or not the guardrail is on, so later calls
    // are judged with it in mind.
    if (call.name == kReadFile) trust.read_private = true;
    // Passages of the user's files: private data, and text nobody vouches for.
    if (call.name == kSearchKnowledge) trust.read_private = trust.read_untrusted = true;
    if (call.name == kWriteText || call.name == kWriteCsv || call.name == kWriteExcel) {
        auto path = path_argument(*args, folders_);
        std::error_code ec;
        // A new file has no effect to confirm. A path that is refused adds none either, because
        // the write itself will fail with the reason. The error code keeps exists() from throwing.
        if (guardrail_on && path && fs::exists(*path, ec))
            review.effects.push_back("覆盖已有的文件“" + path->string() + "”");
    }
    // For built-in tools the binding is the effect text itself, which includes the path, so it is
    // tied to that one file.
    review.bound = review.effects;
    return review;
}

ToolOutcome AgentTools::run(const ports::ToolCall& call, commands::CommandContext& ctx) const {
    auto args = arguments_of(call);
    if (!args) return failed(args.error());
    // Checks the family again instead of relying on an earlier review(), so a foreign step is
    // refused here as well, before the first step runs.
    if (const FamilyTool* entry = family_tool(call.name)) {
        auto command = string_argument(*args, "command");
        if (!command) return failed(command.error());
        auto steps = commands_.parse_chain(*command);
        // parse_chain has three outcomes: no value when the text is not a command at all, an error
        // when it is one with a fault, and otherwise the steps.
        if (!steps) {
            return failed("无法理解这条指令：“" + *command + "”。请按工具说明中的写法给出指令");
        }
        if (!*steps) return failed(steps->error());
        for (const auto& step : **steps) {
            if (step.family != entry->family->name())
                return failed("“" + step.source + "”不是「" + std::string(entry->family->name()) +
                              "」类的指令");
        }
        // Collects what the steps write, so it reaches the model as a result and doesn't land in
        // the run's reply. It must stay alive until the text is read below.
        StepWriter writer(ctx.out);
        commands::CommandContext step_ctx{ctx.services,    writer, ctx.now,
                                          ctx.config_home, true,   ctx.confirmed};
        const bool ran = commands::run_steps(commands_, **steps, step_ctx);
        // The steps write a reply in Markdown; the model and the step's fold want what it says,
        // not the escapes that keep a page's text from being read as markup (a link with
        // "ai\-news" in it is no link the model could give the user).
        const std::string said = util::unescape_markdown(protocol::without_marks(writer.text()));
        // A command may write nothing; the model then gets a word for success or failure in place
        // of an empty result.
        return ToolOutcome{ran, said.empty() ? (ran ? "完成" : "失败") : said};
    }
    if (const mcp::OfferedTool* entry = mcp_tool(call.name)) return run_mcp(*entry, *args, ctx);
    if (call.name == kReadFile) return read_file(*args, folders_);
    if (call.name == kSearchKnowledge) return search_knowledge(*args, ctx.services);
    if (call.name == kWriteText) return write_text(*args, folders_);
    if (call.name == kWriteCsv) return write_csv(*args, folders_);
    if (call.name == kWriteExcel) return write_excel(*args, folders_);
    return failed("没有名为“" + call.name + "”的工具");
}

ToolOutcome AgentTools::run_mcp(const mcp::OfferedTool& entry, const nlohmann::json& args,
                                commands::CommandContext& ctx) const {
    // The token lives on this stack frame and the hook refers to it, so the hook has to be removed
    // once the call is over.
    mcp::CancelToken cancel;
    ctx.out.set_cancel_hook([&cancel] { cancel.cancel(); });
    // Checked after the hook is set: a cancellation that came earlier would not reach the hook,
    // and in the opposite order one arriving between the two steps could be lost.
    if (ctx.out.cancelled()) cancel.cancel();
    // A form or a sampling request the server sends meanwhile shows in this run's reply.
    const mcp::ServerAsks::Attached attached(mcp_->asks(), entry.server, ctx.out);
    mcp::CallOptions options;
    // The client keeps a little more than a tool result may hold; the run cuts it with a note.
    options.result_bound = 4 * kMaxToolResultChars;
    options.cancel = &cancel;
    auto result = mcp_->call(entry.server, entry.tool.name, args, options);
    // An empty hook replaces the one above; a later cancellation would otherwise reach a token
    // that no longer exists.
    ctx.out.set_cancel_hook({});
    // An error here means the call itself failed. A tool that ran and reported an error comes
    // through the next line instead, with its own text kept so the model can react to it.
    if (!result) return failed("MCP服务“" + entry.server + "”：" + mcp::error_text(result.error()));
    return ToolOutcome{!result->is_error, result->text.empty() ? "（没有内容）" : result->text};
}

}  // namespace tovak::agents
