/*
 * Checks the way from files on disk to cited answers: documents become blocks, blocks become
 * passages, the indexer stores passages and their vectors in the background, and searches,
 * commands and the Agent tool read them back. The base fixture owns a home folder, a database and
 * the indexer; the command and hybrid fixtures add services or a provider client to it. Because
 * the indexer works on its own thread, tests change files or rows, wake it with folders_changed
 * when the change is in the database, and then poll with a time limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_tools.h"
#include "agents/sheet_files.h"
#include "agents_test_support.h"
#include "commands/families/default_registry.h"
#include "commands/runner.h"
#include "commands/trust_policy.h"
#include "desktop/user_paths.h"
#include "knowledge/chunker.h"
#include "knowledge/documents.h"
#include "knowledge/indexer.h"
#include "knowledge/knowledge_store.h"
#include "knowledge/vectors.h"
#include "protocol/protocol.h"
#include "providers/openai_client.h"
#include "providers/provider_store.h"
#include "storage/settings.h"
#include "support/knowledge_files.h"
#include "support/scripted_provider.h"
#include "support/server_process.h"
#include "util/text.h"

namespace tovak::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::write_docx;
using testing::write_pdf;
using testing::write_pptx;
using testing::write_text;
using testing::write_zip;

// Binary mode keeps packages and PDFs byte for byte. A file that cannot be opened gives an empty
// string, not an error.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The result of format_of is dereferenced unchecked, so callers must pass a name whose format is
// known.
tl::expected<Document, std::string> read_file(const fs::path& path, const ReadLimits& limits = {}) {
    return read_document(*format_of(path), read_all(path), limits);
}

// "H2:标题", "T:text", "T3:text on page 3", "T@Sheet:row": the blocks in a form a table can hold.
std::vector<std::string> described(const Document& document) {
    std::vector<std::string> out;
    for (const Block& block : document.blocks) {
        // The level and the page follow each other without a separator, so "H12" is a heading of
        // level 1 on page 2, not one of level 12. Page 0 and an empty sheet name mean "no such
        // place" and add nothing.
        std::string tag = block.kind == Block::Kind::Heading ? "H" + std::to_string(block.level)
                                                             : std::string("T");
        if (block.page > 0) tag += std::to_string(block.page);
        if (!block.sheet.empty()) tag += "@" + block.sheet;
        out.push_back(tag + ":" + block.text);
    }
    return out;
}

TEST(KnowledgeDocuments, EachFormatGivesItsHeadingsTextAndPlaces) {
    testing::TempDir dir;
    const fs::path d = dir.path();
    // A single line break stays inside its paragraph, and the run of three breaks must separate
    // two paragraphs without leaving an empty block between them.
    write_text(d / "a.txt", "第一段。\n还是第一段\n\n\n第二段");
    // The line inside the code fence looks like a heading but has to stay text, together with its
    // fence.
    write_text(d / "a.md", "# 总览\n介绍\n\n## 安装\n```\n# not a heading\n```\n");
    // Starts with a byte order mark that must not end up in the first column name, and quotes a
    // cell that contains the separator. Rows after the first are expected with the column name
    // before each value.
    write_text(d / "a.csv", "\xEF\xBB\xBF名称,价格\n苹果,3\n\"梨,大\",5\n");
    // Neither the title nor the script's text may show up among the blocks, and inline markup must
    // not split a paragraph.
    write_text(
        d / "a.html",
        "<html><head><title>t</title><script>var x='秘密';</script></head><body>"
        "<h1>标题</h1><p>一段<b>粗体</b>文字</p><ul><li>甲</li><li>乙</li></ul></body></html>");
    // The number is the heading level, with 0 for a body paragraph.
    write_docx(d / "a.docx", {{1, "第一章"}, {0, "正文第一段。"}, {2, "小节"}, {0, "正文第二段"}});
    // Each slide has a title and its lines. The title is expected as a level 1 heading, and the
    // slide's number takes the place of the page.
    write_pptx(d / "a.pptx", {{"开场", {"欢迎"}}, {"预算", {"一百万", "两年"}}});
    write_pdf(d / "a.pdf", {{"First page line"}, {"Second page, line one", "line two"}});
    agents::Workbook book;
    book.sheets.push_back({"销售",
                           {{agents::Cell::of_text("月份"), agents::Cell::of_text("金额")},
                            {agents::Cell::of_text("一月"), agents::Cell::of_number(12.5)}}});
    ASSERT_TRUE(agents::write_xlsx(d / "a.xlsx", book));

    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a.txt", {"T:第一段。\n还是第一段", "T:第二段"}},
        {"a.md", {"H1:总览", "T:介绍", "H2:安装", "T:```\n# not a heading\n```"}},
        {"a.csv", {"T:名称；价格", "T:名称：苹果；价格：3", "T:名称：梨,大；价格：5"}},
        {"a.html", {"H1:标题", "T:一段粗体文字", "T:甲", "T:乙"}},
        {"a.docx", {"H1:第一章", "T:正文第一段。", "H2:小节", "T:正文第二段"}},
        {"a.pptx", {"H11:开场", "T1:欢迎", "H12:预算", "T2:一百万", "T2:两年"}},
        {"a.pdf", {"T1:First page line", "T2:Second page, line one\nline two"}},
        {"a.xlsx", {"T@销售:月份；金额", "T@销售:月份：一月；金额：12.5"}},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        auto document = read_file(d / name);
        ASSERT_TRUE(document) << document.error();
        EXPECT_EQ(described(*document), expected);
    }
}

TEST(KnowledgeDocuments, HostileAndBrokenFilesAnswerAnErrorWithinTheirBounds) {
    testing::TempDir dir;
    const fs::path d = dir.path();
    // 64 MB of one letter deflates to a few tens of KB.
    write_zip(d / "bomb.docx", {{"word/document.xml", std::string(64u << 20, 'a')}});
    write_text(d / "broken.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 9 0 R >>\n%%EOF");
    // Has to come after bomb.docx is written, since it is cut from its first 200 bytes. A zip
    // keeps its directory at the end, so the cut file has lost it.
    write_text(d / "cut.docx", read_all(d / "bomb.docx").substr(0, 200));
    // A readable package that has no slides: the error must say so rather than return an empty
    // document.
    write_zip(d / "empty.pptx", {{"ppt/presentation.xml", "<p/>"}});
    // The length is given because the text holds a zero byte; without it the string would end
    // after "abc".
    write_text(d / "binary.txt", std::string("abc\0def", 7));
    ReadLimits limits;
    // 4 MB per unpacked part, against the 64 MB in bomb.docx.
    limits.package.max_part_bytes = 4u << 20;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bomb.docx", "解压后太大"},  {"broken.pdf", "PDF"},   {"cut.docx", "Word"},
        {"empty.pptx", "没有幻灯片"}, {"binary.txt", "UTF-8"},
    };
    for (const auto& [name, said] : cases) {
        SCOPED_TRACE(name);
        auto document = read_file(d / name, limits);
        ASSERT_FALSE(document);
        EXPECT_NE(document.error().find(said), std::string::npos) << document.error();
    }
}

TEST(KnowledgeDocuments, TextBeyondTheBoundIsLeftOutWithANote) {
    ReadLimits limits;
    limits.max_text_bytes = 1000;
    std::string text;
    // The paragraphs take 10 to 12 bytes each in UTF-8, 2290 in all, so the bound of 1000 cuts in.
    // Whole paragraphs fit up to 991 bytes: ten of 10 bytes and 81 of 11. That is why the check
    // below accepts a little less than 1000.
    for (int i = 0; i < 200; ++i) text += "第" + std::to_string(i) + "段。\n\n";
    auto document = read_document(Format::Text, text, limits);
    ASSERT_TRUE(document);
    std::size_t kept = 0;
    for (const Block& block : document->blocks) kept += block.text.size();
    EXPECT_LE(kept, 1000u);
    EXPECT_GT(kept, 900u);
    EXPECT_FALSE(document->note.empty());
}

// ---- chunking ------------------------------------------------------------------------------

Document text_blocks(std::vector<Block> blocks) { return Document{std::move(blocks), {}}; }

// With these limits a passage closes before it would pass 24 characters, and a last sentence of up
// to 8 is repeated in the next one. The four sentences have 7, 8, 7 and 7 characters: three make
// 22, a fourth would make 29. The third, with its 7, is carried over, so the second passage has
// 14.
TEST(KnowledgeChunks, PassagesFollowSentencesAndKeepTheirPlace) {
    ChunkLimits limits{24, 30, 8};
    const std::string first = "今天天气很好。我们去公园散步！你要一起来吗？我在门口等你。";
    const Document document =
        text_blocks({{Block::Kind::Heading, 1, "旅行", 0, {}},
                     {Block::Kind::Heading, 2, "周末", 0, {}},
                     {Block::Kind::Text, 0, first, 3, {}},
                     {Block::Kind::Heading, 2, "计划", 0, {}},
                     {Block::Kind::Text, 0, "Go home. It is 3.5 km.", 3, {}}});
    const auto chunks = chunk_document(document, limits);
    ASSERT_EQ(chunks.size(), 3u);
    // Sentences close passages at 。！？; the last sentence of a passage opens the next one.
    EXPECT_EQ(chunks[0].text, "今天天气很好。我们去公园散步！你要一起来吗？");
    EXPECT_EQ(chunks[1].text, "你要一起来吗？我在门口等你。");
    EXPECT_EQ(chunks[0].heading_path, "旅行 > 周末");
    EXPECT_EQ(chunks[0].page, 3);
    // A full stop inside a number is no sentence end; a new heading starts a new passage.
    EXPECT_EQ(chunks[2].text, "Go home. It is 3.5 km.");
    EXPECT_EQ(chunks[2].heading_path, "旅行 > 计划");

    // The character range points at the passage in the document's text.
    std::string whole;
    // Rebuilds the text the offsets refer to: all blocks, headings included, joined by a blank
    // line. The two headings and their separators take 8 characters, so the first passage runs
    // from 8 to 30 and the second, which repeats a sentence, from 23 to 37.
    for (const Block& block : document.blocks) whole += (whole.empty() ? "" : "\n\n") + block.text;
    // Offsets count code points, not bytes, and the end is exclusive; slicing the UTF-8 string
    // directly would cut in the wrong places.
    const auto cps = util::decode_utf8(whole);
    for (const Chunk& chunk : chunks) {
        const std::vector<char32_t> part(cps.begin() + static_cast<long>(chunk.start),
                                         cps.begin() + static_cast<long>(chunk.end));
        EXPECT_EQ(util::encode_utf8(part), chunk.text);
    }
}

// There is no sentence end to cut at, so the length limit of 120 decides. Each piece starts 20
// characters before the end of the last one: 0 to 120, 100 to 220, 200 to 250.
TEST(KnowledgeChunks, ALongSentenceIsCutIntoOverlappingPieces) {
    ChunkLimits limits{100, 120, 20};
    std::string run;
    for (int i = 0; i < 250; ++i) run += "字";
    const auto chunks = chunk_document(text_blocks({{Block::Kind::Text, 0, run, 0, {}}}), limits);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].start, 0u);
    EXPECT_EQ(chunks[0].end, 120u);
    EXPECT_EQ(chunks[1].start, 100u);
    EXPECT_EQ(chunks[2].start, 200u);
    EXPECT_EQ(chunks.back().end, 250u);
    for (const Chunk& chunk : chunks) EXPECT_LE(util::char_count(chunk.text), 120u);
}

// ---- the indexer on a home folder ------------------------------------------------------------

class KnowledgeIndexerTest : public ::testing::Test {
  protected:
    // The database lies beside the home folder, not in it, so the indexer's own writes do not
    // touch the tree it watches. The schema is made here, before a test starts the indexer on the
    // same file.
    void SetUp() override {
        home_ = dir_.path() / "home";
        docs_ = home_ / "资料";
        fs::create_directories(docs_);
        folders_.home = home_;
        folders_.config_home = home_ / ".config";
        folders_.app_data = {home_ / ".local/share/tovak-server"};
        db_path_ = dir_.path() / "server.db";
        auto db = storage::Database::open(db_path_);
        ASSERT_TRUE(db) << db.error();
        db_ = std::move(*db);
        store_ = std::make_unique<KnowledgeStore>(*db_);
        ASSERT_TRUE(store_->ensure_schema());
    }
    // Runs before the members go, those of derived fixtures included. The hybrid fixture's client
    // is destroyed before this class's indexer, which holds a plain pointer to it, so the indexer
    // has to be stopped by then.
    void TearDown() override {
        if (indexer_) indexer_->stop();
    }

    // Six readable files of different formats, then what must stay out: a hidden folder, a hidden
    // file and a link to a file outside home. These repeat the word 橙子 from the fruit file, so
    // that one search would reveal them. Tests rely on the counts of six files and one skipped.
    void write_corpus() {
        write_text(docs_ / "水果.txt",
                   "橙子的价格是每斤八元。苹果的价格是每斤五元。\n\n香蕉产自海南，每年三月上市。");
        write_text(docs_ / "notes.md",
                   "# Server\n\nThe backup runs every night at two o'clock.\n\n# Garden\n\n"
                   "Tomatoes need watering twice a week.");
        write_docx(docs_ / "报告.docx", {{1, "年度总结"}, {0, "今年的销售额增长了百分之二十。"}});
        agents::Workbook book;
        book.sheets.push_back({"人员",
                               {{agents::Cell::of_text("姓名"), agents::Cell::of_text("城市")},
                                {agents::Cell::of_text("王小明"), agents::Cell::of_text("杭州")}}});
        ASSERT_TRUE(agents::write_xlsx(docs_ / "名单.xlsx", book));
        write_pdf(docs_ / "manual.pdf",
                  {{"Introduction to the device"}, {"Press the red button to reset the router."}});
        write_pptx(docs_ / "汇报.pptx",
                   {{"开场", {"大家好"}}, {"明年计划", {"明年开设三家新门店"}}});
        write_text(docs_ / ".secret/key.txt", "橙子 hidden secret");
        write_text(docs_ / ".hidden.txt", "橙子 hidden file");
        write_text(dir_.path() / "outside.txt", "橙子 outside home");
        fs::create_symlink(dir_.path() / "outside.txt", docs_ / "link.txt");
    }

    // The caller's options are kept except for the database and the path check, which are set
    // here. It may be called again after stop() and then puts a new Indexer in place of the old
    // one.
    void start(IndexerOptions options = {}) {
        options.database = db_path_;
        // The same path rule that the desktop steps use decides what may be indexed. The callback
        // reads folders_, which therefore must not change while the indexer runs.
        options.check_path = [this](const fs::path& path) {
            return desktop::readable_user_path(folders_, path.string());
        };
        indexer_ = std::make_unique<Indexer>(std::move(options));
        indexer_->start();
    }

    // The row has to be stored before the indexer is woken, or it would look and find nothing new.
    // A failed assertion leaves this helper but not the calling test.
    void add_folder(const fs::path& path) {
        ASSERT_TRUE(store_->add_folder(path.string()));
        indexer_->folders_changed();
    }

    // Waits (bounded) until the condition holds, checking the state again and again.
    static bool eventually(const std::function<bool()>& holds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (holds()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last look, for a condition that came true during the final sleep.
        return holds();
    }

    // Holds for exactly one folder in the ready state. With a second folder it stays false, so
    // tests that add one wait for a search hit instead.
    bool folder_ready() {
        auto folders = store_->folders();
        return folders && folders->size() == 1 && folders->front().state == kReady;
    }

    // The files of the best five passages.
    std::vector<std::string> top_files(const std::string& question) {
        // One entry for each passage, so a file can appear more than once. A failed search gives
        // the same empty list as a search without hits.
        std::vector<std::string> out;
        auto found = store_->search(question, 5);
        if (found) {
            for (const Passage& p : *found) out.push_back(fs::path(p.path).filename().string());
        }
        return out;
    }

    static bool holds(const std::vector<std::string>& files, const std::string& name) {
        return std::find(files.begin(), files.end(), name) != files.end();
    }

    // Members are destroyed from the bottom up: first the indexer, then the store, then the
    // database they use, and the folder with all the files last.
    testing::TempDir dir_;
    fs::path home_, docs_, db_path_;
    desktop::UserFolders folders_;
    std::unique_ptr<storage::Database> db_;
    std::unique_ptr<KnowledgeStore> store_;
    std::unique_ptr<Indexer> indexer_;
};

TEST_F(KnowledgeIndexerTest, QuestionsFindTheirPassagesWithFileAndPage) {
    write_corpus();
    start();
    add_folder(docs_);
    ASSERT_TRUE(eventually([&] { return folder_ready(); }));

    const std::vector<std::pair<std::string, std::string>> questions = {
        {"橙子多少钱", "水果.txt"},
        {"香蕉什么时候上市", "水果.txt"},
        {"when does the backup run", "notes.md"},
        {"销售额增长", "报告.docx"},
        {"王小明在哪个城市", "名单.xlsx"},
        {"how do I reset the router", "manual.pdf"},
    };
    for (const auto& [question, file] : questions) {
        SCOPED_TRACE(question);
        EXPECT_TRUE(holds(top_files(question), file));
    }
    // With a limit of 1 the right passage has to come first, not merely be among the hits; the
    // router is mentioned on the second page alone.
    auto found = store_->search("reset the router", 1);
    ASSERT_TRUE(found && found->size() == 1);
    EXPECT_EQ(found->front().page, 2);
    EXPECT_EQ(found->front().path, (docs_ / "manual.pdf").string());
    found = store_->search("新门店", 1);
    ASSERT_TRUE(found && found->size() == 1);
    EXPECT_EQ(passage_place(found->front()), "第2张幻灯片 · 明年计划");
    found = store_->search("tomatoes watering", 1);
    ASSERT_TRUE(found && found->size() == 1);
    EXPECT_EQ(found->front().heading_path, "Garden");

    // Hidden files and folders, and a link leading out of home, are never read.
    auto everything = store_->search("橙子 hidden outside", 20);
    ASSERT_TRUE(everything);
    for (const Passage& p : *everything) {
        EXPECT_EQ(fs::path(p.path).filename(), "水果.txt") << p.path;
    }
    auto folders = store_->folders();
    ASSERT_TRUE(folders);
    // The hidden files count neither as indexed nor as skipped.
    EXPECT_EQ(folders->front().files, 6);
    EXPECT_EQ(folders->front().skipped, 1);  // the link, with its note
}

TEST_F(KnowledgeIndexerTest, ChangedFilesAreReadAgainAndDeletedOnesLeave) {
    write_corpus();
    start();
    add_folder(docs_);
    ASSERT_TRUE(eventually([&] { return folder_ready(); }));

    // No folders_changed from here on: the indexer has to notice changes on disk by itself.
    write_text(docs_ / "水果.txt", "西瓜每个二十元。");
    EXPECT_TRUE(eventually([&] { return holds(top_files("西瓜"), "水果.txt"); }));
    // The new text being found is not enough; the passages of the old text must be gone as well.
    EXPECT_TRUE(eventually([&] { return !holds(top_files("橙子"), "水果.txt"); }));

    fs::remove(docs_ / "notes.md");
    EXPECT_TRUE(eventually([&] { return top_files("backup night").empty(); }));

    // The folder is made while the indexer runs, so a file in a directory that did not exist at
    // the start has to be noticed too.
    fs::create_directories(docs_ / "新");
    write_text(docs_ / "新" / "计划.md", "明年去云南旅行。");
    EXPECT_TRUE(eventually([&] { return holds(top_files("云南旅行"), "计划.md"); }));
    fs::remove_all(docs_ / "新");
    EXPECT_TRUE(eventually([&] { return top_files("云南旅行").empty(); }));
}

TEST_F(KnowledgeIndexerTest, AtStartOnlyWhatChangedWhileStoppedIsReadAgain) {
    write_corpus();
    start();
    add_folder(docs_);
    ASSERT_TRUE(eventually([&] { return folder_ready(); }));
    // Stopped before the edits below, so the running indexer cannot see them and the next start
    // has to find them by comparing.
    indexer_->stop();

    auto before = store_->search("销售额", 5);
    // Must not be empty, since the first hit's id is compared after the restart.
    ASSERT_TRUE(before && !before->empty());
    write_text(docs_ / "notes.md", "The garage door code is 4711.");
    fs::remove(docs_ / "水果.txt");
    start();
    EXPECT_TRUE(eventually([&] { return holds(top_files("garage door code"), "notes.md"); }));
    EXPECT_TRUE(eventually([&] { return top_files("橙子").empty(); }));
    // The unchanged document kept its passages (same ids: not read again).
    auto after = store_->search("销售额", 5);
    ASSERT_TRUE(after && !after->empty());
    // Passages that were stored again would have been given new ids, so an equal id shows that the
    // file was left alone.
    EXPECT_EQ(after->front().chunk_id, before->front().chunk_id);
}

TEST_F(KnowledgeIndexerTest, HostileFilesAreSkippedWithANoteAndTheRestIsIndexed) {
    write_text(docs_ / "ok.txt", "正常的文件，提到了长城。");
    write_zip(docs_ / "bomb.docx", {{"word/document.xml", std::string(64u << 20, 'a')}});
    write_text(docs_ / "broken.pdf", "%PDF-1.7\n%garbage\n");
    write_text(docs_ / "big.txt", std::string(300000, 'x'));
    IndexerOptions options;
    options.read.package.max_part_bytes = 4u << 20;
    // Just big.txt, with 300000 bytes, is over this limit. The packed bomb.docx is far smaller
    // than that and has to be caught by the limit on unpacked parts.
    options.max_file_bytes = 200000;
    start(options);
    add_folder(docs_);
    // The folder becomes ready although three of its four files could not be read.
    ASSERT_TRUE(eventually([&] { return folder_ready(); }));
    EXPECT_TRUE(holds(top_files("长城"), "ok.txt"));
    auto skipped = store_->skipped_files(store_->folders()->front().id, 10);
    ASSERT_TRUE(skipped);
    std::map<std::string, std::string> notes;
    // Keyed by the bare file name, so the size check below also shows that ok.txt is not among the
    // skipped files.
    for (const auto& file : *skipped) notes[fs::path(file.path).filename().string()] = file.note;
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_NE(notes["bomb.docx"].find("解压后太大"), std::string::npos);
    EXPECT_NE(notes["broken.pdf"].find("PDF"), std::string::npos);
    EXPECT_NE(notes["big.txt"].find("没有索引"), std::string::npos);
    // The folder itself reports the trouble too, next to its ready state.
    EXPECT_FALSE(store_->folders()->front().last_error.empty());
}

TEST_F(KnowledgeIndexerTest, ARemovedFolderLeavesTheIndex) {
    write_corpus();
    start();
    add_folder(docs_);
    ASSERT_TRUE(eventually([&] { return folder_ready(); }));
    const std::int64_t id = store_->folders()->front().id;
    // Removal has two steps: the mark hides the folder from searches at once, and the indexer
    // deletes the rows after it is woken.
    ASSERT_TRUE(store_->mark_removing(id));
    EXPECT_TRUE(top_files("橙子").empty());  // at once, before the rows are gone
    indexer_->folders_changed();
    EXPECT_TRUE(eventually([&] {
        // Counts the rows in the search table directly, because a search would already come back
        // empty after the mark alone.
        auto rows = db_->query_one("SELECT COUNT(*) FROM knowledge_fts");
        auto folders = store_->all_folders();
        return rows && *rows && (*rows)->integer(0) == 0 && folders && folders->empty();
    }));
}

// ---- using it: the 知识库 commands and the Agent's tool ---------------------------------------

class KnowledgeCommandsTest : public KnowledgeIndexerTest {
  protected:
    // The base set-up comes first, as the registry and the services are built from its home folder
    // and database. Each test then starts with a complete index.
    void SetUp() override {
        KnowledgeIndexerTest::SetUp();
        ports::UserPlaces places = ports::UserPlaces::at_home(home_);
        places.app_data = folders_.app_data;
        registry_ =
            std::make_unique<commands::CommandRegistry>(commands::make_default_registry(places));
        services_ = std::make_unique<ports::AgentServices>(
            ports::AgentServices{*db_, model_, providers_, dir_.path(), places,
                                 [this] { indexer_->folders_changed(); }});
        write_corpus();
        start();
        add_folder(docs_);
        ASSERT_TRUE(eventually([&] { return folder_ready(); }));
    }

    // Runs one typed chain as the 指令 kind does once the guardrail let it through.
    std::string run(const std::string& input) {
        // The result has two layers, an error and an input that is no chain, and both end the
        // helper with an empty reply. EXPECT is used because ASSERT cannot leave a function that
        // returns a value.
        auto steps = registry_->parse_chain(input);
        EXPECT_TRUE(steps && *steps) << input;
        if (!steps || !*steps) return {};
        testing_support::FakeWriter out;
        commands::CommandContext ctx{*services_, out, std::chrono::system_clock::now(),
                                     folders_.config_home};
        commands::run_steps(*registry_, **steps, ctx);
        return out.text();
    }

    // Judges a chain as if a model had written it, without running a step. The trust state is
    // carried from call to call and updated here, so a test that needs a clean judgement passes a
    // new one.
    commands::PolicyReview review_as_model(const std::string& input, commands::TrustState& trust) {
        auto steps = registry_->parse_chain(input);
        EXPECT_TRUE(steps && *steps) << input;
        const commands::FactContext facts{folders_, *db_};
        const commands::PolicyScope scope{commands::Author::Model, true, facts};
        return commands::review_steps(*registry_, **steps, scope, trust);
    }

    // Whether `needle` lies in `reply` outside every span of outside text.
    static bool written_by_server(const std::string& reply, const std::string& needle) {
        // Compares the last opening and the last closing mark before the needle. With marks at 10
        // and 40, a needle at 50 is the server's, while one at 20 has an opening mark and no
        // closing one after it and is not. A missing needle gives false, and only the first
        // occurrence counts.
        const std::size_t at = reply.find(needle);
        if (at == std::string::npos) return false;
        const std::size_t open = reply.rfind(protocol::kOutsideOpen, at);
        const std::size_t close = reply.rfind(protocol::kOutsideClose, at);
        return open == std::string::npos || (close != std::string::npos && close > open);
    }

    std::unique_ptr<commands::CommandRegistry> registry_;
    testing_support::FakeModel model_;
    testing_support::FakeProviders providers_;
    std::unique_ptr<ports::AgentServices> services_;
};

TEST_F(KnowledgeCommandsTest, QuestionsAreAnsweredFromThePassagesWithCitationsThatOpenTheFile) {
    // The third number has no passage behind it, so it shows what happens to a citation the model
    // made up.
    model_.answer = "橙子每斤八元[1]，香蕉三月上市[2]。见[9]。";
    const std::string reply = run("知识库问答“橙子和香蕉的价格与上市时间”");

    ASSERT_EQ(model_.requests.size(), 1u);
    // The passages travel in the last message, numbered and with their file, ahead of the question
    // they belong to.
    const std::string prompt = model_.requests[0].messages.back().content;
    const std::string fruit = (docs_ / "水果.txt").string();
    EXPECT_NE(prompt.find("橙子的价格是每斤八元"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("[1] 文件：" + fruit), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("问题：橙子和香蕉的价格与上市时间"), std::string::npos);

    // The citations are the server's own links to the system's open step; the model's words
    // stay outside text, and a number with no passage stays its text.
    const std::string cite =
        "[\\[1\\]](submit@" + util::percent_encode("打开“" + fruit + "”") + ")";
    EXPECT_TRUE(written_by_server(reply, cite)) << reply;
    EXPECT_FALSE(written_by_server(reply, "橙子每斤八元")) << reply;
    EXPECT_FALSE(written_by_server(reply, "[9]")) << reply;
    EXPECT_NE(protocol::without_marks(reply).find("`" + fruit + "`"), std::string::npos);
}

TEST_F(KnowledgeCommandsTest, SearchListsPassagesWithTheirFileAndPage) {
    const std::string reply = protocol::without_marks(run("知识库搜索“reset the router”"));
    EXPECT_NE(reply.find("`" + (docs_ / "manual.pdf").string() + "` · 第2页"), std::string::npos)
        << reply;
    EXPECT_NE(reply.find("Press the red button"), std::string::npos);
    // Searching answers from the index alone; no model is asked.
    EXPECT_TRUE(model_.requests.empty());

    const std::string listed = protocol::without_marks(run("查看知识库"));
    EXPECT_NE(listed.find("`" + docs_.string() + "`：6 个文件"), std::string::npos) << listed;
}

TEST_F(KnowledgeCommandsTest, WhatASearchReturnsCountsAsPrivateAndAddingAFolderFollowsThePathRule) {
    commands::TrustState trust;
    // The search itself needs no confirmation. What it leaves behind are the two flags, which
    // later steps are judged by.
    EXPECT_TRUE(review_as_model("知识库搜索“橙子”", trust).effects.empty());
    EXPECT_TRUE(trust.read_private);
    EXPECT_TRUE(trust.read_untrusted);

    // A model widening what its later runs can read must be confirmed; hidden folders never.
    fs::create_directories(home_ / "新资料");
    // A new state, because the flags set by the search above would otherwise count against this
    // step.
    commands::TrustState fresh;
    const auto add = review_as_model("添加知识库“~/新资料”", fresh);
    // The effect shown for confirmation names the full path, with "~" already resolved, so the
    // user sees which folder is meant.
    ASSERT_EQ(add.effects.size(), 1u);
    EXPECT_NE(add.effects[0].find((home_ / "新资料").string()), std::string::npos);
    fs::create_directories(home_ / ".ssh");
    EXPECT_TRUE(review_as_model("添加知识库“~/.ssh”", fresh).refusal);
    // The step refuses by itself as well, so the rule holds for a chain that did not go through
    // the review.
    EXPECT_EQ(run("添加知识库“~/.ssh”").find("已把"), std::string::npos);

    // The user's own step adds it, and the indexer reads it.
    write_text(home_ / "新资料" / "a.txt", "敦煌的壁画很有名。");
    // Run directly as the user's own chain, without the review for model-written steps. The wait
    // below also shows that the command woke the indexer.
    EXPECT_NE(run("添加知识库“~/新资料”").find("已把"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return holds(top_files("敦煌壁画"), "a.txt"); }));
}

TEST_F(KnowledgeCommandsTest, TheAgentToolReturnsPassagesWithSources) {
    agents::AgentTools tools(*registry_, folders_);
    bool offered = false;
    for (const auto& definition : tools.definitions())
        offered |= definition.name == "search_knowledge";
    EXPECT_TRUE(offered);
    const ports::ToolCall call{"c1", "search_knowledge", R"({"query":"王小明在哪个城市"})"};
    commands::TrustState trust;
    // The flag is set by reviewing the call, before the tool has run.
    tools.review(call, true, *db_, trust);
    EXPECT_TRUE(trust.read_private);
    testing_support::FakeWriter out;
    commands::CommandContext ctx{*services_, out, std::chrono::system_clock::now(),
                                 folders_.config_home, true};
    const auto outcome = tools.run(call, ctx);
    ASSERT_TRUE(outcome.ok);
    // A spreadsheet hit names its worksheet where a PDF hit would name a page.
    EXPECT_NE(outcome.result.find("文件：" + (docs_ / "名单.xlsx").string() + "（工作表“人员”）"),
              std::string::npos)
        << outcome.result;
    EXPECT_NE(outcome.result.find("杭州"), std::string::npos);
}

// ---- hybrid search with the provider's embeddings -------------------------------------------

class KnowledgeHybridTest : public KnowledgeIndexerTest {
  protected:
    // Settings come before the provider store and the store before the client, as each is built on
    // the one before. No embedding model is picked here, so the index is complete without vectors
    // and tests choose the moment when embedding starts.
    void SetUp() override {
        KnowledgeIndexerTest::SetUp();
        settings_ = std::make_unique<storage::Settings>(*db_);
        ASSERT_TRUE(settings_->init());
        providers_ = std::make_unique<providers::ProviderStore>(*db_, *settings_);
        ASSERT_TRUE(providers_->init());
        const nlohmann::json form = {{"baseurl", provider_.base_url()},
                                     {"apikey", "sk-embed-key"},
                                     {"textmodel", "plain"},
                                     {"imginfomodel", ""},
                                     {"textthink", "0"},
                                     {"imginfothink", "0"},
                                     {"voicemodel", ""},
                                     {"voicetype", ""},
                                     {"imagemodel", ""}};
        // An empty list would mean that the form was not taken over, and the client would have no
        // provider to call.
        ASSERT_FALSE(providers_->apply(form.dump()).reply["apis"].empty());
        client_ = std::make_unique<providers::OpenAiClient>(*providers_);
        write_corpus();
        IndexerOptions options;
        options.model = client_.get();
        start(options);
        add_folder(docs_);
        ASSERT_TRUE(eventually([&] { return folder_ready(); }));
    }

    // The choice is stored in the database, where the indexer finds it, so it has to be written
    // before the indexer is woken.
    void pick(const std::string& model) {
        ASSERT_TRUE(VectorStore(*db_).set_model(model));
        indexer_->folders_changed();
    }

    bool embedded_with(const std::string& model) {
        auto progress = VectorStore(*db_).progress();
        // The check for more than zero matters: in an empty index 0 vectors equal 0 chunks, and
        // the wait would end before there was work to do.
        return progress && progress->model == model && progress->chunks > 0 &&
               progress->vectors == progress->chunks;
    }

    std::vector<std::string> hybrid_files(const std::string& question) {
        std::vector<std::string> out;
        // Takes the route that joins word hits and vector hits; top_files asks the store for word
        // hits alone.
        auto found = search_passages(*db_, client_.get(), question, 5);
        if (found) {
            for (const Passage& p : *found) out.push_back(fs::path(p.path).filename().string());
        }
        return out;
    }

    int embedding_requests(const std::string& model) const {
        int n = 0;
        for (const auto& request : provider_.requests()) {
            // Counts requests for passages and for questions alike, since both go to the same
            // address with the same model name.
            if (request.value("__path", "") == "/v1/embeddings" &&
                request.value("model", "") == model)
                ++n;
        }
        return n;
    }

    testing::ScriptedProvider provider_;
    std::unique_ptr<storage::Settings> settings_;
    std::unique_ptr<providers::ProviderStore> providers_;
    std::unique_ptr<providers::OpenAiClient> client_;
};

TEST_F(KnowledgeHybridTest, VectorsFindWhatWordsMissAndANewModelEmbedsAgain) {
    // No model picked: words alone, and nothing is sent to the provider.
    const std::string question = "柑橘卖多少钱";
    // The words alone have to miss the file first; otherwise finding it later would prove nothing
    // about the vectors.
    EXPECT_FALSE(holds(top_files(question), "水果.txt"));
    EXPECT_FALSE(holds(hybrid_files(question), "水果.txt"));
    EXPECT_EQ(embedding_requests(""), 0);
    EXPECT_TRUE(provider_.requests().empty());

    pick("embed-a");
    ASSERT_TRUE(eventually([&] { return embedded_with("embed-a"); }));
    EXPECT_EQ(provider_.requests().front()["__authorization"], "Bearer sk-embed-key");
    // The fused ranking holds the passage the words could not find, and keeps what they find.
    EXPECT_TRUE(holds(hybrid_files(question), "水果.txt"));
    EXPECT_TRUE(holds(hybrid_files("reset the router"), "manual.pdf"));

    pick("embed-b");
    ASSERT_TRUE(eventually([&] { return embedded_with("embed-b"); }));
    EXPECT_GE(embedding_requests("embed-b"), 1);
    // Vectors of different models cannot be compared, so those of the former model must be gone,
    // not just left unused.
    auto stale = db_->query_one("SELECT COUNT(*) FROM knowledge_vectors WHERE model != 'embed-b'");
    ASSERT_TRUE(stale && *stale);
    EXPECT_EQ((*stale)->integer(0), 0);

    // A changed file gets its vectors with its new passages.
    write_text(docs_ / "水果.txt", "柑子今年特别甜。");
    // Both conditions are needed: the new passage can be found by its words before its vector has
    // been stored.
    EXPECT_TRUE(eventually(
        [&] { return holds(top_files("特别甜"), "水果.txt") && embedded_with("embed-b"); }));
}

// A provider that refuses to embed a few times (down for a while), then answers.
// The nearest passages come from vectors held in memory: they follow what another connection
// (the indexer's) stores and removes, a vector stored below the newest one is found too, and
// the order is the exact cosine order.
TEST(KnowledgeVectors, HeldVectorsFollowTheTableAndComeBackInExactOrder) {
    testing_support::TempDir tmp;
    // Two connections to one file stand for the indexer, which writes, and the search, which
    // reads.
    auto writer = storage::Database::open(tmp.path() / "index.db");
    auto reader = storage::Database::open(tmp.path() / "index.db");
    ASSERT_TRUE(writer && reader);
    ASSERT_TRUE(KnowledgeStore(**writer).ensure_schema());
    KnowledgeStore store(**writer);
    const auto folder = store.add_folder("/v").value();
    // A fixed seed gives the same vectors on each run, so a failure can be repeated.
    std::mt19937 random(5);
    std::normal_distribution<float> normal;
    const auto random_vector = [&] {
        std::vector<float> v(16);
        for (float& x : v) x = normal(random);
        return v;
    };
    // Stores one file of `count` passages; their ids.
    const auto add_file = [&](const std::string& name, int count) {
        // All passages have the same text, so nothing but their vectors can tell them apart.
        std::vector<Chunk> chunks(static_cast<std::size_t>(count), Chunk{"文字", 0, {}, {}, 0, 2});
        EXPECT_TRUE(store.store_file(folder, "/v/" + name, {0, 1, 1, "h"}, chunks));
        std::vector<std::int64_t> ids;
        // Read back in id order, so that the i-th id can be paired with the i-th vector in embed.
        const auto rows = (*writer)->query(
            "SELECT c.id FROM knowledge_chunks c JOIN knowledge_files f ON f.id = c.file_id "
            "WHERE f.path = ?1 ORDER BY c.id",
            {"/v/" + name});
        for (const auto& row : rows.value_or(std::vector<storage::Row>{}))
            ids.push_back(row.integer(0));
        return ids;
    };
    // A copy of what was stored, against which the exact order is worked out. Removals are not
    // mirrored, so exact_ids must not be used after a file has been removed.
    std::map<std::int64_t, std::vector<float>> held;
    const auto embed = [&](const std::vector<std::int64_t>& ids,
                           const std::vector<std::vector<float>>& vectors) {
        ASSERT_TRUE(VectorStore(**writer).store("m", ids, vectors));
        for (std::size_t i = 0; i < ids.size(); ++i) held[ids[i]] = vectors[i];
    };
    // Divides by both lengths, so that only the direction counts; a vector of zeros would have no
    // defined result.
    const auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
        double dot = 0, na = 0, nb = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            dot += a[i] * b[i];
            na += a[i] * a[i];
            nb += b[i] * b[i];
        }
        return dot / std::sqrt(na * nb);
    };
    // Asks through the reader's connection with a new VectorStore each time, so whatever the
    // writer changed has to be noticed across connections.
    const auto nearest_ids = [&](const std::vector<float>& query, int limit) {
        std::vector<std::int64_t> out;
        const auto found = VectorStore(**reader).nearest("m", query, limit);
        EXPECT_TRUE(found) << found.error();
        for (const auto& [id, score] : found.value_or(decltype(found)::value_type{}))
            out.push_back(id);
        return out;
    };
    const auto exact_ids = [&](const std::vector<float>& query, int limit) {
        std::vector<std::pair<double, std::int64_t>> scored;
        // The score is negated so that an ascending sort puts the closest first: 0.9 becomes -0.9
        // and comes before -0.2. Equal scores are ordered by the smaller id.
        for (const auto& [id, v] : held) scored.emplace_back(-cosine(query, v), id);
        std::sort(scored.begin(), scored.end());
        std::vector<std::int64_t> out;
        for (int i = 0; i < limit && i < static_cast<int>(scored.size()); ++i)
            out.push_back(scored[static_cast<std::size_t>(i)].second);
        return out;
    };

    const auto many = add_file("many.txt", 600);
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < many.size(); ++i) vectors.push_back(random_vector());
    embed(many, vectors);
    const auto query = random_vector();
    EXPECT_EQ(nearest_ids(query, 20), exact_ids(query, 20));

    // Stored by the other connection after the first query: found at once.
    const auto late = add_file("late.txt", 1);
    // The query itself serves as the vector, which gives the highest possible cosine, 1, and makes
    // the expected winner certain.
    embed(late, {query});
    EXPECT_EQ(nearest_ids(query, 1), late);
    // A passage with a smaller id than the newest vector gets its vector last.
    const auto unembedded = add_file("unembedded.txt", 1);
    const auto newest = add_file("newest.txt", 1);
    embed(newest, {random_vector()});
    // More than a repeat: this query lets the reader take in the newest vector first. If it then
    // looked just for ids above the highest it knows, it would miss the next one.
    EXPECT_EQ(nearest_ids(query, 1), late);
    embed(unembedded, {query});
    // Both passages hold the query as their vector and tie at 1, so they are compared as a set and
    // not in order.
    const auto two = nearest_ids(query, 2);
    EXPECT_EQ(std::set<std::int64_t>(two.begin(), two.end()),
              (std::set<std::int64_t>{late[0], unembedded[0]}));
    // A file that leaves the index takes its vectors along.
    ASSERT_TRUE(store.remove_file(store.file_at("/v/late.txt").value()->id));
    // With the late file gone, the other exact match is the one left to win.
    EXPECT_EQ(nearest_ids(query, 1), unembedded);
}

class FlakyEmbeddings : public testing_support::FakeModel {
  public:
    tl::expected<std::vector<std::vector<float>>, std::string> embed(
        const std::vector<std::string>& texts, std::string_view, ports::ReplyWriter*) override {
        // fetch_sub returns the value before the subtraction, so the calls that see 3, 2 and 1
        // fail and the one that sees 0 succeeds. The counter is atomic because the indexer's
        // thread calls this while the test reads it.
        if (failures_left.fetch_sub(1) > 0) return tl::unexpected(std::string("服务暂时不可用"));
        // One vector for each text, as the caller pairs them by position. They are all the same,
        // since this test looks at progress and not at ranking.
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0});
    }
    std::atomic<int> failures_left{3};
};

TEST_F(KnowledgeIndexerTest, EmbeddingIsTriedAgainAfterTheProviderFailed) {
    ASSERT_TRUE(storage::Settings(*db_).init());
    write_corpus();
    FlakyEmbeddings flaky;
    IndexerOptions options;
    options.model = &flaky;
    // Short enough for three failures and a success to fit easily into the 20 seconds that
    // eventually() waits.
    options.embed_retry = std::chrono::milliseconds(20);
    start(options);
    ASSERT_TRUE(VectorStore(*db_).set_model("m"));
    add_folder(docs_);
    EXPECT_TRUE(eventually([&] {
        auto progress = VectorStore(*db_).progress();
        // The message left by the failed tries has to be cleared as well once embedding succeeds.
        return progress && progress->chunks > 0 && progress->vectors == progress->chunks &&
               progress->error.empty();
    }));
    EXPECT_LE(flaky.failures_left.load(), 0);
}

TEST_F(KnowledgeHybridTest, AProviderWithoutEmbeddingsLeavesWordSearchWorkingAndSaysWhy) {
    pick("no-embeddings");
    // Waits for the error, because with this model the count of vectors would not reach the count
    // of passages.
    ASSERT_TRUE(eventually([&] {
        auto progress = VectorStore(*db_).progress();
        return progress && !progress->error.empty();
    }));
    EXPECT_NE(VectorStore(*db_).progress()->error.find("404"), std::string::npos)
        << VectorStore(*db_).progress()->error;
    // Asked through the joined search: when the question cannot be embedded either, the word hits
    // still have to come back.
    EXPECT_TRUE(holds(hybrid_files("橙子多少钱"), "水果.txt"));
}

}  // namespace
}  // namespace tovak::knowledge
