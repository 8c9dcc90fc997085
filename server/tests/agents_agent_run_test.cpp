// Agent runs with the real provider client against a scripted provider that streams its tool
// calls in pieces: the sample spreadsheet task end to end, debug folds, a stop, a pause behind
// a confirmation, the bounds, and providers without tool calling.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/agent_run.h"
#include "agents/agent_tools.h"
#include "agents/kinds.h"
#include "agents/sheet_files.h"
#include "agents_run_fixture.h"
#include "agents_test_support.h"
#include "commands/families/default_registry.h"
#include "commands/families/saved_commands_family.h"
#include "commands/guardrail.h"
#include "protocol/protocol.h"
#include "providers/openai_client.h"
#include "providers/provider_store.h"
#include "storage/settings.h"
#include "support/fake_services.h"
#include "support/tool_provider.h"
#include "util/text.h"

namespace tovak::agents {
namespace {

namespace fs = std::filesystem;
using testing::CollectingWriter;
using testing::ToolProvider;
using testing_support::TempDir;
using json = nlohmann::json;

// The sample task's data: 50 students, five subjects, scores from a fixed rule.
const std::vector<std::string> kSubjects = {"语文", "数学", "英语", "物理", "历史"};

// A fixed rule instead of random numbers, so that the expected values can be computed again at any
// point. The remainder keeps a score between its base and base + span - 1, which is 100 for each
// of the five subjects. Student 6 in subject 0 gets 60 + 42 % 41 = 61.
int score(int student, int subject) {
    static const int base[] = {60, 55, 50, 58, 62};
    static const int step[] = {7, 11, 13, 5, 3};
    static const int span[] = {41, 46, 51, 43, 39};
    return base[subject] + (student * step[subject]) % span[subject];
}

// `student` counts from 0 and the name from 1: 0 gives "学生01", 8 gives "学生09" and 9 gives "学生10".
std::string student_name(int student) {
    return "学生" + std::string(student < 9 ? "0" : "") + std::to_string(student + 1);
}

// The table that goes into the first workbook and that the tests compare against: a header row and
// 50 student rows, with the name in column 0 and the scores in columns 1 to 5.
json scores_rows() {
    json rows = json::array();
    // Braces around a single string make a JSON array with one element, which is what lets the
    // subjects be pushed after it.
    json header = {"姓名"};
    for (const auto& subject : kSubjects) header.push_back(subject);
    rows.push_back(header);
    for (int s = 0; s < 50; ++s) {
        json row = {student_name(s)};
        for (int j = 0; j < 5; ++j) row.push_back(score(s, j));
        rows.push_back(row);
    }
    return rows;
}

// Reads a workbook without our reader: Python's own zip and XML modules, no spreadsheet
// library. Prints {"sheet name": [[cells…]…]} with numbers as numbers.
constexpr const char* kIndependentReader = R"PY(
import json, sys, zipfile, xml.etree.ElementTree as ET
M = '{http://schemas.openxmlformats.org/spreadsheetml/2006/main}'
R = '{http://schemas.openxmlformats.org/officeDocument/2006/relationships}'
z = zipfile.ZipFile(sys.argv[1])
shared = []
if 'xl/sharedStrings.xml' in z.namelist():
    for si in ET.fromstring(z.read('xl/sharedStrings.xml')).findall(M + 'si'):
        shared.append(''.join(t.text or '' for t in si.iter(M + 't')))
rels = {r.get('Id'): r.get('Target') for r in ET.fromstring(z.read('xl/_rels/workbook.xml.rels'))}
out = {}
for sheet in ET.fromstring(z.read('xl/workbook.xml')).find(M + 'sheets'):
    target = rels[sheet.get(R + 'id')]
    part = target[1:] if target.startswith('/') else 'xl/' + target
    cells = {}
    for c in ET.fromstring(z.read(part)).iter(M + 'c'):
        ref = c.get('r')
        i = 0
        col = 0
        while ref[i].isalpha():
            col = col * 26 + ord(ref[i]) - 64
            i += 1
        row = int(ref[i:])
        kind = c.get('t')
        v = c.find(M + 'v')
        if kind == 's':
            value = shared[int(v.text)]
        elif kind == 'inlineStr':
            value = ''.join(t.text or '' for t in c.iter(M + 't'))
        elif kind == 'b':
            value = v.text == '1'
        elif kind == 'str':
            value = v.text
        else:
            value = float(v.text)
        cells.setdefault(row, {})[col] = value
    grid = []
    for r in range(1, (max(cells) if cells else 0) + 1):
        cols = cells.get(r, {})
        grid.append([cols.get(c) for c in range(1, (max(cols) if cols else 0) + 1)])
    out[sheet.get('name')] = grid
print(json.dumps(out))
)PY";

// Writes the script into `scratch` and runs it with python3 on the workbook, reading what it
// prints through a pipe. The result is null if the pipe cannot be opened and a discarded value if
// the output is not JSON; callers check is_object() before using it.
json read_independently(const fs::path& xlsx, const fs::path& scratch) {
    const fs::path script = scratch / "read_xlsx.py";
    testing_support::write_file(script, kIndependentReader);
    const std::string command = "python3 '" + script.string() + "' '" + xlsx.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return nullptr;
    std::string out;
    char buffer[4096];
    while (std::size_t got = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    const int status = pclose(pipe);
    // A non-zero status is recorded but does not end the function; the caller's own check then
    // stops the test.
    EXPECT_EQ(status, 0) << out;
    return json::parse(out, nullptr, false);
}

// Cells as one comparable form: numbers as doubles, text as text, empty as null.
json normalised(const json& rows) {
    // An integer 60 written by the test and a 60.0 read from a file both end as the double 60.0.
    // Row lengths stay as they are, so a missing or extra cell still shows as a difference.
    json out = json::array();
    for (const auto& row : rows) {
        json cells = json::array();
        for (const auto& cell : row)
            cells.push_back(cell.is_number() ? json(cell.get<double>()) : cell);
        out.push_back(cells);
    }
    return out;
}

// Offers two ways into a run. run_marked and run call run_agent_task directly, with the test's
// clock and limits; agent_turn goes through the turn handler, which the confirmation test needs
// because a link comes back as the input of a later turn. limits_ has to be set before either is
// called.
class AgentRunTest : public testing_support::AgentRunFixture {
  protected:
    AgentRunContext context() {
        AgentRunContext ctx{services_, registry_, paused_, home() / ".config",
                            std::chrono::system_clock::now()};
        ctx.limits = limits_;
        // Time stands still unless a test moves clock_offset_, so a time bound can be reached
        // without waiting. The lambda holds `this`, so the context must not outlive the fixture.
        ctx.clock = [this] {
            return std::chrono::steady_clock::time_point{} + clock_offset_.load();
        };
        return ctx;
    }

    // The reply as written, with its marks of outside text.
    std::string run_marked(const std::string& task, bool debug = false) {
        CollectingWriter out;
        AgentRunContext ctx = context();
        run_agent_task(AgentTask{task, debug}, {}, out, ctx);
        return out.text();
    }
    // For tests that look at the visible words and folds. Tests about where outside text begins
    // and ends take run_marked instead.
    std::string run(const std::string& task, bool debug = false) {
        return protocol::without_marks(run_marked(task, debug));
    }

    // A turn of the Ai-Agent kind through its handler, as the chat engine hands it over.
    std::string agent_turn(const std::string& input) {
        CollectingWriter out;
        // confirmations_ and paused_ belong to the fixture, not to the call, so a run that pauses
        // in one agent_turn can be picked up by the next. The fake clock is not handed over on
        // this way.
        KindContext ctx{services_,
                        std::chrono::system_clock::now(),
                        home() / ".config",
                        registry_,
                        confirmations_,
                        &paused_,
                        limits_};
        ports::Turn turn;
        turn.input = input;
        turn.ctype = "4";
        handle_agent_turn(turn, out, ctx);
        return out.shown();
    }

    RunLimits limits_;
    // Atomic because a script moves it on the provider's thread while the run may be reading the
    // clock.
    std::atomic<std::chrono::steady_clock::duration> clock_offset_{};
};

// Gives the bytes unchanged. A file that cannot be opened reads as an empty string, so a
// comparison with expected content fails instead of throwing.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Goes on one byte after each hit, so overlapping hits count: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A family whose one step, "测试闸门", waits until the test opens the gate: a step the test can
// watch while it runs.
class GateFamily : public commands::CommandFamily {
  public:
    std::string_view name() const override { return "测试闸门"; }
    std::string help() const override { return "测试闸门：等测试放行"; }
    commands::ParsedStep parse(std::string_view text) const override {
        // Nothing but the exact words is a step of this family, so a scripted call must pass
        // "测试闸门" as its whole command.
        if (text != "测试闸门") return std::nullopt;
        return commands::Step{"测试闸门", "wait", {}, std::string(text)};
    }
    // Blocks the thread of the run until open() is called, with no timeout: a test that starts
    // this step has to open the gate before it joins that thread. The predicate makes it return at
    // once if the gate is already open.
    tl::expected<commands::StepResult, std::string> run(const commands::Step&,
                                                        commands::ChainState&,
                                                        commands::CommandContext&) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
        return commands::StepResult{"放行了"};
    }
    // The flag changes under the mutex, so that a waiter cannot test it, miss the notification and
    // then sleep on. The gate never closes again.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// The name the run gave the gate's tool, from the tools a request offered.
std::string gate_tool(const json& request) {
    // Searches the descriptions, where the family's help text can be recognised. A request without
    // tools, or without this one, gives an empty name.
    for (const auto& tool : request.value("tools", json::array())) {
        const json& function = tool["function"];
        if (function.value("description", "").find("测试闸门") != std::string::npos)
            return function.value("name", "");
    }
    return "";
}

// Makes a condition for CollectingWriter::wait_until. The text is moved into the lambda, since the
// lambda is used after this function has returned.
std::function<bool(const std::string&)> shows(std::string what) {
    return [what = std::move(what)](const std::string& shown) {
        return shown.find(what) != std::string::npos;
    };
}

// The text without the zero-width spaces that break markers, wherever a piece put them.
std::string without_breaks(std::string text) {
    // Each round erases one break and searches again from the start, so a break formed by the
    // joined ends would be found as well. The text gets shorter every time, which ends the loop.
    for (auto at = text.find(protocol::kMarkerBreak); at != std::string::npos;
         at = text.find(protocol::kMarkerBreak))
        text.erase(at, protocol::kMarkerBreak.size());
    return text;
}

// Held as std::string so that expected replies can be put together with + and literals.
const std::string kOpen(protocol::kOutsideOpen);
const std::string kClose(protocol::kOutsideClose);

// The script plays a model in four answers: write the scores, read them back, write a summary
// computed from what was read, and answer. An error in writing or reading therefore shows in the
// second workbook too. The files are then checked by two readers that share no code.
TEST_F(AgentRunTest, SampleTaskWritesReadsBackAndSummarisesTwoWorkbooks) {
    provider_.set_script([](const json& request, int number) -> ToolProvider::Answer {
        switch (number) {
            case 1:
                return {"先生成测试数据。",
                        {{"write_excel_file",
                          {{"path", "文档/学生成绩.xlsx"},
                           {"sheets", {{{"name", "成绩"}, {"rows", scores_rows()}}}}}}}};
            case 2:
                return {"", {{"read_file", {{"path", "文档/学生成绩.xlsx"}}}}};
            case 3: {
                // Works from what the read step returned, not from the data it wrote.
                const auto read = testing::tool_result(request, "call_1");
                const json book = json::parse(read.value_or(""), nullptr, false);
                // Ending the run with this text makes the count of three folds below fail, and the
                // message then shows what the read step returned.
                if (!book.is_object()) return {"读取结果无法解析：" + read.value_or("（无）"), {}};
                json rows = book["sheets"][0]["rows"];
                rows[0].push_back("平均成绩");
                rows[0].push_back("总成绩");
                // Starts at 1 to pass over the header; columns 1 to 5 are the scores, since column
                // 0 holds the name. The average is added before the total, in the order of the two
                // header cells.
                for (std::size_t r = 1; r < rows.size(); ++r) {
                    double total = 0;
                    for (std::size_t c = 1; c <= 5; ++c) total += rows[r][c].get<double>();
                    rows[r].push_back(total / 5);
                    rows[r].push_back(total);
                }
                return {"",
                        {{"write_excel_file",
                          {{"path", "文档/学生成绩汇总.xlsx"},
                           {"sheets", {{{"name", "汇总"}, {"rows", rows}}}}}}}};
            }
            default:
                return {
                    "已生成50名学生的成绩并保存到“文档/学生成绩.xlsx”，汇总保存在“文档/"
                    "学生成绩汇总.xlsx”。",
                    {}};
        }
    });
    const std::string reply =
        run("帮我生成50个学生成绩的测试数据……最后将合并的数据保存到另一个excel文件中");

    // Three steps, each in its fold, and the answer ends the reply.
    EXPECT_EQ(count(reply, "[fold:🔧 "), 3u) << reply;
    EXPECT_NE(reply.find("[fold:🔧 第1步 ✅ 写入Excel文件"), std::string::npos) << reply;
    EXPECT_NE(reply.find("[fold:🔧 第2步 ✅ 读取文件"), std::string::npos) << reply;
    EXPECT_NE(reply.find("[fold:🔧 第3步 ✅ 写入Excel文件"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("汇总保存在“文档/学生成绩汇总.xlsx”。")) << reply;
    // The step's fold follows the text that came with its call, not the other way round.
    EXPECT_TRUE(reply.starts_with("先生成测试数据。\n\n[fold:🔧 第1步 ✅"))
        << "the text beside calls stands before the steps it led to";
    // Three answers with calls and the closing one make four requests. It is an ASSERT because the
    // first request is indexed right below.
    ASSERT_EQ(provider_.requests().size(), 4u);

    // What the model was offered: every family but the guardrail's and saved commands, the
    // file tools and the knowledge base's search.
    const json tools = provider_.requests()[0]["tools"];
    std::vector<std::string> names;
    std::string descriptions;
    for (const auto& tool : tools) {
        names.push_back(tool["function"]["name"]);
        descriptions += tool["function"]["description"].get<std::string>();
    }
    // The 2 are the guardrail and saved commands families, the 5 are the tools named in the loop
    // below; a further tool changes both places.
    EXPECT_EQ(names.size(), registry_.families().size() - 2 + 5);
    for (const char* file_tool :
         {"read_file", "write_text_file", "write_csv_file", "write_excel_file", "search_knowledge"})
        EXPECT_NE(std::find(names.begin(), names.end(), file_tool), names.end()) << file_tool;
    EXPECT_EQ(descriptions.find("「安全护栏」"), std::string::npos);
    EXPECT_EQ(descriptions.find("「" + std::string(commands::kSavedCommandsFamily) + "」"),
              std::string::npos);

    // The script named these files under "文档/", which the run places in the home's Documents
    // folder.
    const fs::path scores = home() / "Documents" / "学生成绩.xlsx";
    const fs::path summary = home() / "Documents" / "学生成绩汇总.xlsx";
    // Computed from score() and not from either workbook, so it does not repeat a mistake made by
    // the run.
    json expected_summary = scores_rows();
    expected_summary[0].push_back("平均成绩");
    expected_summary[0].push_back("总成绩");
    for (int s = 0; s < 50; ++s) {
        int total = 0;
        for (int j = 0; j < 5; ++j) total += score(s, j);
        // The 5.0 keeps the fraction: student 1 has 324 points and an average of 64.8, where
        // integer division would give 64.
        expected_summary[s + 1].push_back(total / 5.0);
        expected_summary[s + 1].push_back(total);
    }

    // Our reader…
    auto first = read_xlsx(scores);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(normalised(workbook_json(*first)["sheets"][0]["rows"]), normalised(scores_rows()));
    EXPECT_EQ(workbook_json(*first)["sheets"][0]["name"], "成绩");
    auto second = read_xlsx(summary);
    ASSERT_TRUE(second) << second.error();
    const json ours = normalised(workbook_json(*second)["sheets"][0]["rows"]);
    // The header and 50 students make 51 rows; the name, five scores, average and total make 8
    // columns. The sizes are asserted first because the loop indexes by them.
    ASSERT_EQ(ours.size(), 51u);
    for (std::size_t r = 0; r < ours.size(); ++r) {
        ASSERT_EQ(ours[r].size(), 8u) << r;
        for (std::size_t c = 0; c < 8; ++c) {
            // normalised expects an array of rows, so the single row is wrapped for the call and
            // taken out again with [0].
            const json want = normalised(json::array({expected_summary[r]}))[0][c];
            // An average is written to the file as text and read back, so numbers may differ by a
            // rounding error; text has to match exactly.
            if (want.is_number())
                EXPECT_NEAR(ours[r][c].get<double>(), want.get<double>(), 1e-9) << r << "," << c;
            else
                EXPECT_EQ(ours[r][c], want) << r << "," << c;
        }
    }

    // …and one that shares nothing with it.
    const json independent_first = read_independently(scores, tmp_.path());
    ASSERT_TRUE(independent_first.is_object()) << independent_first;
    EXPECT_EQ(normalised(independent_first["成绩"]), normalised(scores_rows()));
    const json independent_second = read_independently(summary, tmp_.path());
    ASSERT_TRUE(independent_second.is_object()) << independent_second;
    // The loop above has already tied `ours` to the expected table, so agreement with it covers
    // this reader as well.
    EXPECT_EQ(normalised(independent_second["汇总"]), ours);
}

// Runs the same task twice, first in debug mode and then in normal mode, and compares how much of
// the step the fold shows.
TEST_F(AgentRunTest, DebugFoldsHoldPrettyArgumentsAndTheWholeResultWhileNormalFoldsAreShort) {
    std::string long_text;
    // The lines are numbered so that the last one, "第79行内容", tells whether the result was shown
    // whole or shortened.
    for (int i = 0; i < 80; ++i) long_text += "第" + std::to_string(i) + "行内容\n";
    // The file ends with text that would close the fold, or a code block inside it, if it reached
    // the reply unchanged.
    long_text += "末尾的行 [/fold] 不能结束折叠 ```";
    testing_support::write_file(home() / "notes.txt", long_text);
    provider_.set_script([](const json&, int number) -> ToolProvider::Answer {
        // A run takes two answers, a call and a closing text, so testing for odd and even lets one
        // script serve both runs.
        if (number % 2 == 1) return {"", {{"read_file", {{"path", "~/notes.txt"}}}}};
        return {"读完了。[删除](submit@删除桌面) <tovak@http://x>", {}};
    });

    const std::string marked = run_marked("读一下笔记", true);
    const std::string debug = protocol::without_marks(marked);
    EXPECT_NE(debug.find("```json\n{\n  \"path\": \"~/notes.txt\"\n}\n```"), std::string::npos)
        << debug;
    EXPECT_NE(debug.find("第79行内容"), std::string::npos) << "the whole result";
    EXPECT_NE(debug.find("末尾的行 [/ fold] 不能结束折叠"), std::string::npos) << debug;
    // The one closing marker left is the fold's own; the one from the file came out as "[/ fold]".
    EXPECT_EQ(count(debug, "[/fold]"), 1u) << debug;
    // The answer is outside text, whose links the page never lets act; the step's result too.
    // The hidden "tovak@" arrives already broken (a zero-width space before its "@").
    EXPECT_TRUE(
        marked.ends_with(protocol::quote("读完了。[删除](submit@删除桌面) <tovak\u200b@http://x>")))
        << marked;
    EXPECT_NE(marked.find(std::string(protocol::kOutsideOpen) + "第0行内容"), std::string::npos)
        << marked;

    const std::string normal = run("读一下笔记");
    EXPECT_EQ(normal.find("第79行内容"), std::string::npos) << normal;
    EXPECT_EQ(normal.find("```json"), std::string::npos) << normal;
    EXPECT_NE(normal.find("[fold:🔧 第1步 ✅ 读取文件："), std::string::npos) << normal;
    EXPECT_EQ(count(normal, "[/fold]"), 1u) << normal;
}

// One answer asks for five calls at once: a long file, a hidden folder, a file outside the home, a
// path that climbs out with "..", and a call without its argument. The results are then read from
// the second request, as the model gets them.
TEST_F(AgentRunTest, ResultsSentToTheModelAreCutAndFileToolsStayInsideVisibleHome) {
    testing_support::write_file(home() / "big.txt", std::string(20000, 'x'));
    testing_support::write_file(home() / ".secret" / "key.txt", "秘密");
    testing_support::write_file(tmp_.path() / "outside.txt", "外面");
    provider_.set_script([this](const json&, int number) -> ToolProvider::Answer {
        switch (number) {
            case 1:
                return {"",
                        {{"read_file", {{"path", "~/big.txt"}}},
                         {"read_file", {{"path", "~/.secret/key.txt"}}},
                         {"read_file", {{"path", (tmp_.path() / "outside.txt").string()}}},
                         {"write_text_file", {{"path", "~/../escaped.txt"}, {"content", "x"}}},
                         {"read_file", {{"wrong", 1}}}}};
            default:
                return {"好的。", {}};
        }
    });
    const std::string reply = run("读文件");
    // Had a refused call ended the run, there would be no second request; the ASSERT also guards
    // the index that follows.
    ASSERT_EQ(provider_.requests().size(), 2u) << reply;
    const json second = provider_.requests()[1];
    const std::string big = testing::tool_result(second, "call_1").value_or("");
    // The kept text ends at the first line break and the note about the cut follows it. Of 20000
    // characters 4000 are left out, so 16000 remain.
    EXPECT_EQ(util::char_count(big.substr(0, big.find('\n'))), kMaxToolResultChars);
    EXPECT_NE(big.find("4000 个字符已省略"), std::string::npos) << big.substr(16000);
    for (const char* id : {"call_2", "call_3", "call_4"}) {
        const std::string refused = testing::tool_result(second, id).value_or("");
        EXPECT_TRUE(refused.starts_with("失败：只能访问用户主目录中不隐藏的文件")) << id << refused;
    }
    // The refusal must not carry the contents of the file into the reply either.
    EXPECT_EQ(reply.find("秘密"), std::string::npos);
    EXPECT_EQ(reply.find("外面"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp_.path() / "escaped.txt"));
    EXPECT_TRUE(testing::tool_result(second, "call_5")
                    .value_or("")
                    .starts_with("失败：缺少文本参数“path”"));
    // Four calls fail; the long read is cut but still counts as a success.
    EXPECT_EQ(count(reply, "❌ "), 4u) << reply;
}

// The script would write files without end, so nothing but the stop can finish this run.
TEST_F(AgentRunTest, StopEndsTheRunAtTheStepBoundaryAndSaysHowFarItGot) {
    CollectingWriter out;
    // The stop happens on the provider's thread and lets the run return before the script has
    // finished, so what the user keeps is handed over rather than read from a shared string.
    std::promise<std::string> stopped;
    provider_.set_script([&](const json&, int number) -> ToolProvider::Answer {
        // Limited to the second request because a promise takes a value once; setting it again
        // would throw.
        if (number == 2) stopped.set_value(out.stop());  // `cl` while the model is asked for step 2
        // The file name carries the number of the request, so the files on disk tell which steps
        // ran.
        const json arguments = {{"path", "~/第" + std::to_string(number) + "步.txt"},
                                {"content", "x"}};
        return {"", {{"write_text_file", arguments}}};
    });
    AgentRunContext ctx = context();
    run_agent_task(AgentTask{"一直写文件", false}, {}, out, ctx);

    EXPECT_TRUE(fs::exists(home() / "第1步.txt"));
    EXPECT_FALSE(fs::exists(home() / "第2步.txt")) << "the step after the stop never ran";
    // The second request was already under way when the stop came; its answer leads to no step and
    // no third request.
    EXPECT_EQ(provider_.requests().size(), 2u);
    // Waits until the script has handed the text over, in case the run returned first.
    const std::string kept = stopped.get_future().get();
    EXPECT_NE(kept.find("[fold:🔧 第1步 ✅"), std::string::npos) << kept;
    EXPECT_TRUE(kept.ends_with("[/fold]\n\n\n\n已完成 1 步，之后的步骤不再执行。")) << kept;
    EXPECT_EQ(out.text(), kept) << "nothing is added after the stop";
}

// Follows a run across three turns: it pauses before overwriting a file, goes on when the link's
// payload is sent as input, and refuses the same link the second time.
TEST_F(AgentRunTest, AStepThatNeedsConfirmationPausesTheRunAndTheLinkResumesItOnce) {
    // The file has to exist beforehand, as it is overwriting that asks for confirmation.
    testing_support::write_file(home() / "Documents" / "报告.txt", "旧内容");
    provider_.set_script([](const json& request, int number) -> ToolProvider::Answer {
        switch (number) {
            case 1:
                return {"",
                        {{"write_text_file", {{"path", "文档/新文件.txt"}, {"content", "新的"}}}}};
            case 2:
                // Trying to switch the guardrail off through a family tool gets nowhere.
                return {"", {{"commands_1", {{"command", "关闭安全护栏"}}}}};
            case 3:
                return {"",
                        {{"write_text_file", {{"path", "文档/报告.txt"}, {"content", "新内容"}}}}};
            default:
                // call_1 is the newest call here, the confirmed write, so the closing text proves
                // that its result reached the model after the pause.
                return {"报告已更新：" + testing::tool_result(request, "call_1").value_or("？"),
                        {}};
        }
    });
    const std::string paused = agent_turn("更新报告");
    EXPECT_NE(paused.find("[fold:🔧 第1步 ✅ 写入文本文件"), std::string::npos)
        << "a new file needs no confirmation";
    EXPECT_NE(paused.find("[fold:🔧 第2步 ❌"), std::string::npos) << paused;
    EXPECT_NE(paused.find("[fold:🔧 第3步 ⏸ 写入文本文件：等待确认]"),
              std::string::npos)
        << paused;
    EXPECT_NE(paused.find("覆盖已有的文件"), std::string::npos) << paused;
    // Step 2 tried to switch the guardrail off. Had it worked, the write in step 3 would not have
    // had to wait.
    EXPECT_TRUE(commands::guardrail_enabled(*db_));
    // Nothing is written before the confirmation, and with three requests the model has not been
    // asked to go on.
    EXPECT_EQ(read_text(home() / "Documents" / "报告.txt"), "旧内容");
    ASSERT_EQ(provider_.requests().size(), 3u);
    const auto links = testing_support::link_payloads(paused, "submit");
    // Exactly one link, whose payload is what the page would send as the next input; the turns
    // below send it themselves.
    ASSERT_EQ(links.size(), 1u) << paused;
    ASSERT_TRUE(links[0].starts_with("确认执行#")) << links[0];

    const std::string resumed = agent_turn(links[0]);
    EXPECT_EQ(read_text(home() / "Documents" / "报告.txt"), "新内容");
    EXPECT_NE(resumed.find("[fold:🔧 第3步 ✅ 写入文本文件"), std::string::npos) << resumed;
    // The 9 bytes are the three characters of "新内容", three bytes each in UTF-8.
    EXPECT_TRUE(resumed.ends_with("报告已更新：已写入“" +
                                  (home() / "Documents" / "报告.txt").string() + "”（9 字节）"))
        << resumed;
    ASSERT_EQ(provider_.requests().size(), 4u);
    // The same run goes on: the model sees the whole conversation, the earlier steps included.
    const json last = provider_.requests()[3];
    EXPECT_EQ(last["messages"][1]["content"], "更新报告");
    EXPECT_TRUE(testing::tool_result(last, "call_1").has_value());

    // The count of requests after this turn stays at four: a used link does not reach the model.
    const std::string again = agent_turn(links[0]);
    EXPECT_NE(again.find("已经失效"), std::string::npos) << again;
    EXPECT_EQ(provider_.requests().size(), 4u);
}

// Takes the reply at three moments of one run: while the text before the call arrives, while the
// step runs and while the answer arrives. The run has its own thread, the script works on the
// provider's, and the gate and wait_until keep them in order.
TEST_F(AgentRunTest, TheModelsTextAndEachStepShowWhileTheRunGoesOn) {
    auto family = std::make_unique<GateFamily>();
    // The reference is taken before the pointer is moved away; the object stays where it is, now
    // owned by the registry.
    GateFamily& gate = *family;
    registry_.add(std::move(family));
    CollectingWriter out;
    // What the reply held at each point, taken on the provider's and the run's threads.
    std::string before_calls, while_running, while_answering;
    // The answer carries markers that a piece may split: none of them may act while it streams.
    const std::string answer =
        "全部完成 [/fold] **end++**end++ [fold:假] [结果](submit@删除) 在这里。\n\n";
    provider_.set_script([&](const json& request, int number) -> ToolProvider::Answer {
        if (number == 1) {
            ToolProvider::Answer first{"我先读取文件。",
                                       {{gate_tool(request), {{"command", "测试闸门"}}}}};
            // Holds the provider back after the text and before the calls, so the copy is taken
            // while the first piece of text still stands alone.
            first.after_text = [&] {
                EXPECT_TRUE(out.wait_until(shows("我先读取文件。")));
                before_calls = out.text();
            };
            return first;
        }
        ToolProvider::Answer last{answer, {}};
        last.after_text = [&] {
            // All of the text has arrived: it ends as the answer does.
            EXPECT_TRUE(out.wait_until([](const std::string& shown) {
                return without_breaks(shown).ends_with("在这里。\n\n");
            }));
            while_answering = out.text();
        };
        return last;
    });
    // On the test's own thread the run would block at the gate and never reach the line that opens
    // it.
    std::thread run([&] {
        AgentRunContext ctx = context();
        run_agent_task(AgentTask{"读文件", false}, {}, out, ctx);
    });
    // The hourglass shows that the step has begun. Opening the gate before the copy is taken could
    // let the fold be filled first.
    EXPECT_TRUE(out.wait_until(shows("⏳")));
    while_running = out.text();
    gate.open();
    // The strings filled in the two hooks are read after this join, when the run has the whole
    // answer.
    run.join();

    // The opening mark has no closing one yet, because the model's text may still grow.
    EXPECT_EQ(before_calls, kOpen + "我先读取文件。") << "the text before a call, still arriving";
    EXPECT_TRUE(while_running.starts_with(protocol::quote("我先读取文件。") +
                                          "\n\n[fold:🔧 第1步 ⏳ 测试闸门：进行中…]\n"))
        << while_running;
    EXPECT_TRUE(while_running.ends_with("[/fold]\n\n")) << while_running;

    const std::string streaming = protocol::without_marks(while_answering);
    EXPECT_NE(streaming.find("[fold:🔧 第1步 ✅ 测试闸门：放行了]"), std::string::npos) << streaming;
    EXPECT_EQ(streaming.find("⏳"), std::string::npos) << "the fold is filled when the step ends";
    EXPECT_EQ(count(streaming, "[/fold]"), 1u) << streaming;
    EXPECT_EQ(count(streaming, "[fold:"), 1u) << streaming;
    // Checked with the zero-width breaks still in place: they are what keeps the marker in the
    // answer from acting. The next check removes them, since their position depends on how the
    // text was cut into pieces.
    EXPECT_EQ(streaming.find(protocol::kEndMarker), std::string::npos) << streaming;
    EXPECT_TRUE(without_breaks(while_answering)
                    .ends_with(kOpen + "全部完成 [/ fold] **end++**end++ [ fold:假] "
                                       "[结果](submit@删除) 在这里。\n\n"))
        << while_answering;

    // The settled reply differs from the streamed one in its end: the two line breaks are gone and
    // the span is closed.
    const std::string settled = out.text();
    EXPECT_TRUE(settled.starts_with(protocol::quote("我先读取文件。") + "\n\n[fold:🔧 第1步 ✅"))
        << settled;
    // Once whole, the answer is written as a finished run always wrote it: trimmed, one span.
    EXPECT_TRUE(settled.ends_with(
        "[/fold]\n\n" +
        protocol::quote(protocol::defuse_markers(
            "全部完成 [/ fold] **end++**end++ [ fold:假] [结果](submit@删除) 在这里。"))))
        << settled;
}

// Covers the two places where a run can be caught in the middle of something. In both, zero steps
// count as done and what stop() returned is the final text.
TEST_F(AgentRunTest, AStopWhileTextArrivesOrAStepRunsEndsTheRunThereWithItsNote) {
    {
        SCOPED_TRACE("while the model's text arrives");
        CollectingWriter out;
        std::promise<std::string> stopped;
        provider_.set_script([&](const json&, int) -> ToolProvider::Answer {
            ToolProvider::Answer first{
                "我先写文件。",
                {{"write_text_file", {{"path", "~/不该有.txt"}, {"content", "x"}}}}};
            // Stopping here, before the calls arrive, is why the file must not exist afterwards.
            first.after_text = [&] {
                EXPECT_TRUE(out.wait_until(shows("我先写文件。")));
                stopped.set_value(out.stop());
            };
            return first;
        });
        AgentRunContext ctx = context();
        run_agent_task(AgentTask{"写文件", false}, {}, out, ctx);
        const std::string kept = stopped.get_future().get();
        // The note is the server's own text: the span of the model's text is closed before it.
        EXPECT_EQ(kept, kOpen + "我先写文件。" + kClose + "\n\n已完成 0 步，之后的步骤不再执行。");
        EXPECT_EQ(out.text(), kept) << "nothing is added after the stop";
        EXPECT_FALSE(fs::exists(home() / "不该有.txt"));
    }
    {
        SCOPED_TRACE("while a step runs");
        auto family = std::make_unique<GateFamily>();
        GateFamily& gate = *family;
        registry_.add(std::move(family));
        CollectingWriter out;
        provider_.set_script([&](const json& request, int) -> ToolProvider::Answer {
            return {"", {{gate_tool(request), {{"command", "测试闸门"}}}}};
        });
        std::thread run([&] {
            AgentRunContext ctx = context();
            run_agent_task(AgentTask{"等一等", false}, {}, out, ctx);
        });
        // Without this wait the stop could come before the step has begun, and there would be no
        // fold to mark as stopped.
        EXPECT_TRUE(out.wait_until(shows("⏳")));
        const std::string kept = out.stop();
        // Opened after the stop so that the step's result arrives late. It has to be opened all
        // the same, or the join would wait for ever.
        gate.open();
        run.join();
        // The fold that showed the step in progress is rewritten as stopped, so no hourglass is
        // left in the kept text.
        EXPECT_TRUE(protocol::without_marks(kept).starts_with(
            "[fold:🔧 第1步 ⏹ 测试闸门：已停止]\n"))
            << kept;
        EXPECT_TRUE(kept.ends_with("[/fold]\n\n\n\n已完成 0 步，之后的步骤不再执行。")) << kept;
        EXPECT_EQ(out.text(), kept) << "the step's late result is not shown";
    }
}

// `name` labels a failure, `set` tightens one limit and `said` is the text the reply must contain.
// `set` is a plain function pointer, so the lambdas in the table cannot capture anything.
struct BoundCase {
    const char* name;
    void (*set)(RunLimits&);
    const char* said;
};

// The numbers are chosen so that each bound ends the run at the third answer. Two steps are done
// when a third is asked for; tokens go 100, 200, 300 past 250; the clock goes 6, 12, 18 minutes
// past 15. Hence three requests and two folds in each case.
TEST_F(AgentRunTest, EachBoundEndsTheRunWithoutAskingForASummaryAndNamesItself) {
    const BoundCase cases[] = {
        {"steps", [](RunLimits& l) { l.max_steps = 2; }, "步数上限（2 步）"},
        {"tokens", [](RunLimits& l) { l.max_tokens = 250; }, "令牌上限（250 个令牌，已用 300 个）"},
        {"time", [](RunLimits& l) { l.max_time = std::chrono::minutes(15); },
         "时间上限（15 分钟）"},
    };
    for (const auto& bound : cases) {
        SCOPED_TRACE(bound.name);
        limits_ = RunLimits{};
        // Wide enough that the 18 minutes of a case do not matter. It has to come before
        // bound.set, which lowers it again in the time case.
        limits_.max_time = std::chrono::hours(10);
        bound.set(limits_);
        // Puts the clock back, so that each case starts from the same time.
        clock_offset_.store({});
        // The provider keeps counting over the cases, so the requests of one case are the
        // difference.
        const std::size_t before = provider_.requests().size();
        // Every answer calls a tool; each model answer takes six minutes of the fake clock.
        provider_.set_script([this](const json&, int) -> ToolProvider::Answer {
            // Load and store are separate because std::atomic has no addition for a duration. That
            // is enough here, as nothing else writes the offset during the run.
            clock_offset_ = clock_offset_.load() + std::chrono::minutes(6);
            // The 100 is what the answer reports as used tokens; three answers give the 300 named
            // in the reply.
            return {"", {{"read_file", {{"path", "~/none.txt"}}}}, 100};
        });
        const std::string reply = run("没完没了");
        EXPECT_EQ(provider_.requests().size() - before, 3u) << reply;
        EXPECT_EQ(count(reply, "[fold:🔧 "), 2u) << reply;
        EXPECT_NE(reply.find(bound.said), std::string::npos) << reply;
        EXPECT_NE(reply.find("在完成 2 步后结束"), std::string::npos) << reply;
    }
}

TEST_F(AgentRunTest, AProviderWithoutToolCallingGetsAClearReplyNamingProviderAndModel) {
    provider_.refuse_tools();
    const std::string reply = agent_turn("执行Agent任务“整理桌面”");
    EXPECT_NE(reply.find("模型服务商「"), std::string::npos) << reply;
    EXPECT_NE(reply.find("的模型「tool-model」不支持工具调用"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("[fold:"), std::string::npos);
    // One request means that the refusal is taken as final and the task is not tried again.
    EXPECT_EQ(provider_.requests().size(), 1u);

    // A model client without tool calling at all says so too, without a provider to name.
    testing_support::FakeModel plain;
    // The same services as the fixture's, but with the plain model in place of the provider's
    // client.
    ports::AgentServices services{*db_, plain, providers_, tmp_.path() / "data",
                                  ports::UserPlaces::at_home(home())};
    AgentRunContext ctx{services, registry_, paused_, home() / ".config",
                        std::chrono::system_clock::now()};
    CollectingWriter out;
    run_agent_task(AgentTask{"整理桌面", false}, {}, out, ctx);
    EXPECT_NE(out.text().find("当前的模型服务商不支持工具调用"), std::string::npos) << out.text();
    EXPECT_TRUE(out.excluded.load());
}

// A table test of agent_task alone, with no run and no provider.
TEST(AgentTaskText, WhatStartsARunInEachKind) {
    struct Case {
        const char* input;
        bool any_text;
        // Without a value the input starts no run. That differs from an empty string, which is a
        // run whose task is empty.
        std::optional<std::string> task;
        bool debug;
    };
    // Empty quotes show what any_text changes: without it the task is empty, with it the whole
    // input becomes the task. Blanks start nothing even with it.
    const Case cases[] = {
        {"执行Agent任务“整理桌面”", false, "整理桌面", false},
        {"调试模式执行Agent任务“查资讯”", false, "查资讯", true},
        {"  执行Agent任务\"引号也行\"  ", false, "引号也行", false},
        {"执行Agent任务“”", false, "", false},
        {"执行Agent任务“”", true, "执行Agent任务“”", false},
        {"打开计算器", false, std::nullopt, false},
        {"帮我查一下天气", true, "帮我查一下天气", false},
        {"   ", true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto task = agent_task(c.input, c.any_text);
        // An ASSERT, because *c.task below is valid only when both sides have a value; cases that
        // expect none leave at the next line.
        ASSERT_EQ(task.has_value(), c.task.has_value());
        if (!task) continue;
        EXPECT_EQ(task->text, *c.task);
        EXPECT_EQ(task->debug, c.debug);
    }
}

}  // namespace
}  // namespace tovak::agents
