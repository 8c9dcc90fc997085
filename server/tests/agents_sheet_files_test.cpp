// Table files of the Agent's tools: CSV text, and .xlsx written and read back, including a
// package written by hand the way other programs lay it out.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "agents/sheet_files.h"
#include "agents_test_support.h"

namespace tovak::agents {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(CsvFiles, FieldsWithSeparatorsQuotesAndLineBreaksSurviveARoundTrip) {
    // Covers what needs quoting: a comma, doubled quotes, and both \n and \r\n inside a field,
    // which must not end the row or be changed. The empty last field of the first row must come
    // back as a third field.
    const std::vector<std::vector<std::string>> rows = {
        {"姓名", "备注", ""},
        {"张三", "逗号,在中间", "引号\"在中间\""},
        {"李四", "两行\n文字", "\r\n也算换行"},
        {"", "", "末尾空"},
    };
    const std::string text = format_csv(rows);
    EXPECT_EQ(parse_csv(text), rows);
    EXPECT_EQ(parse_csv("\xEF\xBB\xBF" + text), rows) << "a byte order mark is not a field";
}

TEST(CsvFiles, ReadsWhatSpreadsheetsWrite) {
    struct Case {
        const char* text;
        std::vector<std::vector<std::string>> rows;
    };
    // A final line break ends the last row without opening another, while a blank line in between
    // is a row with one empty field. An unclosed quote takes in the rest of the text, comma
    // included, and empty text has no rows at all.
    const Case cases[] = {
        {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
        {"a,,\n", {{"a", "", ""}}},
        {"\"x\"\"y\",z\n", {{"x\"y", "z"}}},
        {"\"未闭合,的引号", {{"未闭合,的引号"}}},
        {"", {}},
        {"a\n\nb\n", {{"a"}, {""}, {"b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_csv(c.text), c.rows);
    }
}

TEST(XlsxFiles, NumbersTextBooleansGapsAndSeveralSheetsComeBackAsWritten) {
    TempDir tmp;
    Workbook book;
    // The values test what the XML form could lose: characters that need escaping, a very small
    // and a very large number, a row without cells, and empty cells at the start and in the middle
    // of a row, whose neighbours must keep their columns.
    book.sheets.push_back(
        Sheet{"成绩",
              {{Cell::of_text("姓名"), Cell::of_text("分数"), Cell::of_text("及格")},
               {Cell::of_text("张三"), Cell::of_number(92.5), Cell::of_bool(true)},
               {},
               {Cell{}, Cell::of_number(-3e-7), Cell::of_bool(false)},
               {Cell::of_text("<&>\"'"), Cell::of_number(1e15), Cell{}, Cell::of_text("D")}}});
    book.sheets.push_back(Sheet{"第二页", {{Cell::of_number(1)}}});
    const fs::path path = tmp.path() / "book.xlsx";
    ASSERT_TRUE(write_xlsx(path, book));

    auto read = read_xlsx(path);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->sheets.size(), 2u);
    // The path given is the one read: a link standing there is not followed.
    fs::create_symlink(path, tmp.path() / "link.xlsx");
    EXPECT_FALSE(read_xlsx(tmp.path() / "link.xlsx").has_value());
    EXPECT_EQ(read->sheets[0].name, "成绩");
    EXPECT_EQ(read->sheets[1].name, "第二页");
    // Trailing empty cells are not stored; an empty row reads back empty.
    std::vector<SheetRow> want = book.sheets[0].rows;
    want[4].resize(4);
    EXPECT_EQ(read->sheets[0].rows, want);
    EXPECT_EQ(read->sheets[1].rows, book.sheets[1].rows);
    EXPECT_EQ(fs::directory_iterator(tmp.path())->path(), path) << "no partial file is left";
}

TEST(XlsxFiles, SheetNamesAreMadeValidAndUnique) {
    TempDir tmp;
    Workbook book;
    // Excel allows 31 characters in a sheet name, forbids / and : among others, and no quote may
    // stand at either end. The second name becomes A_B_C, which clashes with a_b_c, so it is named
    // after its position, as the empty third one is. The last has 33 characters and is cut to 31,
    // counted in characters and not in bytes.
    for (const char* name : {"a/b:c", "A/B:C", "", "'引号'",
                             "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三"})
        book.sheets.push_back(Sheet{name, {{Cell::of_number(1)}}});
    ASSERT_TRUE(write_xlsx(tmp.path() / "names.xlsx", book));
    auto read = read_xlsx(tmp.path() / "names.xlsx");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->sheets.size(), 5u);
    EXPECT_EQ(read->sheets[0].name, "a_b_c");
    EXPECT_EQ(read->sheets[1].name, "Sheet2") << "names differing only in case clash in Excel";
    EXPECT_EQ(read->sheets[2].name, "Sheet3");
    EXPECT_EQ(read->sheets[3].name, "引号");
    EXPECT_EQ(read->sheets[4].name,
              "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一");
}

// A package written part by part: inline strings, formula results, rich shared strings with
// phonetic guides, cells without references, an absolute relationship target, a sheet order
// that is not the file order.
class HandWrittenPackage : public ::testing::Test {
  protected:
    // The assertions leave only this helper when they fail, not the test that called it.
    void write(const std::map<std::string, std::string>& parts) {
        int error = 0;
        // Truncating matters because one test writes many packages to the same path: parts of the
        // previous case would otherwise stay in the archive.
        zip_t* archive = zip_open(path().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_NE(archive, nullptr);
        for (const auto& [name, text] : parts) {
            // The last argument 0 means that libzip neither copies nor frees the buffer. It is
            // read only in zip_close, so the strings in parts must live until then.
            zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
            // On success the archive takes over the source, so it is not freed here.
            ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
        }
        ASSERT_EQ(zip_close(archive), 0);
    }
    fs::path path() const { return tmp_.path() / "other.xlsx"; }

    // The entries passed in carry r:id attributes, so the r prefix has to be declared on this root
    // element.
    static std::string workbook(const std::string& sheets) {
        return R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)" +
               sheets + "</sheets></workbook>";
    }
    static std::string rels(const std::string& entries) {
        return R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
               entries + "</Relationships>";
    }
    // The rows go in as raw XML, which lets a test leave out cell references or use any cell type.
    static std::string sheet(const std::string& rows) {
        return R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
               rows + "</sheetData></worksheet>";
    }

    TempDir tmp_;
};

TEST_F(HandWrittenPackage, ReadsTheFormsOtherWritersUse) {
    // The workbook lists rB before rA, so b.xml is the first sheet although its sheetId is higher
    // and its file name sorts later. The target with a leading slash starts at the package root,
    // the other one at the folder of the workbook, xl.
    write({
        {"xl/workbook.xml",
         workbook(
             R"(<sheet name="前" sheetId="2" r:id="rB"/><sheet name="后" sheetId="1" r:id="rA"/>)")},
        {"xl/_rels/workbook.xml.rels",
         rels(
             R"(<Relationship Id="rA" Target="worksheets/a.xml"/><Relationship Id="rB" Target="/xl/worksheets/b.xml"/>)")},
        {"xl/sharedStrings.xml",
         R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>普通</t></si><si><r><t>富</t></r><r><t xml:space="preserve">文本 </t></r><rPh><t>ふりがな</t></rPh></si></sst>)"},
        {"xl/worksheets/b.xml",
         sheet(
             R"(<row r="1"><c r="A1" t="s"><v>1</v></c><c r="C1" t="inlineStr"><is><t>行内</t></is></c></row>)"
             R"(<row r="3"><c t="str"><f>A1&amp;"x"</f><v>公式结果</v></c><c t="b"><v>1</v></c><c><v>2.5E3</v></c><c t="e"><v>#DIV/0!</v></c></row>)")},
        {"xl/worksheets/a.xml", sheet(R"(<row><c t="s"><v>0</v></c></row>)")},
    });
    auto read = read_xlsx(path());
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->sheets.size(), 2u);
    EXPECT_EQ(read->sheets[0].name, "前");
    // Shared string 1 joins its two runs, 富 and "文本 " with its blank, and leaves out the phonetic
    // guide. C1 after A1 leaves an empty cell, and row 3 after row 1 an empty row. Cells without a
    // reference follow one another from the first column. A formula gives its stored result, 2.5E3
    // is the number 2500, and an error value is kept as text.
    const std::vector<SheetRow> want = {
        {Cell::of_text("富文本 "), Cell{}, Cell::of_text("行内")},
        {},
        {Cell::of_text("公式结果"), Cell::of_bool(true), Cell::of_number(2500),
         Cell::of_text("#DIV/0!")},
    };
    EXPECT_EQ(read->sheets[0].rows, want);
    EXPECT_EQ(read->sheets[1].rows, (std::vector<SheetRow>{{Cell::of_text("普通")}}));
}

TEST_F(HandWrittenPackage, RefusesBrokenOversizedAndHostileWorkbooks) {
    // One row has 50 cells, which fits the bound of 60 used below, while two rows make 100 and
    // must be refused.
    const std::string big_row = [] {
        std::string cells;
        for (int i = 0; i < 50; ++i) cells += "<c><v>" + std::to_string(i) + "</v></c>";
        return "<row>" + cells + "</row>";
    }();
    struct Case {
        const char* name;
        std::map<std::string, std::string> parts;
        // The first limit bounds the unpacked size of a part, the second the number of cells.
        SheetLimits limits;
        // A piece of the expected message, or null when the workbook must be read successfully.
        const char* error;
    };
    const std::string one_sheet = workbook(R"(<sheet name="S" r:id="r1"/>)");
    const std::string one_rel = rels(R"(<Relationship Id="r1" Target="worksheets/sheet1.xml"/>)");
    // Most cases are complete packages with one thing wrong, so that the message found belongs to
    // that defect. Index 7 is out of range because the package has no shared strings. In the far
    // cell case the XML holds a single cell, but XFD is column 16384 and the row is 1000000: the
    // empty places before it have to count, or a tiny file could demand a huge table.
    const Case cases[] = {
        {"no workbook", {{"a.txt", "x"}}, {}, "缺少工作簿"},
        {"missing sheet part",
         {{"xl/workbook.xml", one_sheet}, {"xl/_rels/workbook.xml.rels", one_rel}},
         {},
         "不在文件中"},
        {"bad xml", {{"xl/workbook.xml", "<workbook><sheets>"}}, {}, "不是有效的 XML"},
        {"shared string out of range",
         {{"xl/workbook.xml", one_sheet},
          {"xl/_rels/workbook.xml.rels", one_rel},
          {"xl/worksheets/sheet1.xml", sheet(R"(<row><c t="s"><v>7</v></c></row>)")}},
         {},
         "共享字符串"},
        {"inflated part over the bound",
         {{"xl/workbook.xml", one_sheet},
          {"xl/_rels/workbook.xml.rels", one_rel},
          {"xl/worksheets/sheet1.xml", sheet(big_row)}},
         SheetLimits{200, 1'000'000},
         "太大"},
        {"too many cells",
         {{"xl/workbook.xml", one_sheet},
          {"xl/_rels/workbook.xml.rels", one_rel},
          {"xl/worksheets/sheet1.xml", sheet(big_row + big_row)}},
         SheetLimits{1u << 20, 60},
         "表格太大"},
        {"a far cell counts its gap",
         {{"xl/workbook.xml", one_sheet},
          {"xl/_rels/workbook.xml.rels", one_rel},
          {"xl/worksheets/sheet1.xml",
           sheet(R"(<row r="1000000"><c r="XFD1000000"><v>1</v></c></row>)")}},
         SheetLimits{1u << 20, 1'000'000},
         "表格太大"},
        {"external entity",
         {{"xl/workbook.xml", one_sheet},
          {"xl/_rels/workbook.xml.rels", one_rel},
          {"xl/worksheets/sheet1.xml",
           R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY x SYSTEM "file:///etc/hostname">]><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row><c t="inlineStr"><is><t>&x;</t></is></c></row></sheetData></worksheet>)"}},
         {},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.parts);
        auto read = read_xlsx(path(), c.limits);
        if (c.error == nullptr) {
            // Read, but the entity stays unexpanded: no file is pulled in.
            ASSERT_TRUE(read) << read.error();
            // The file named by the entity normally ends in a line break, so a line break in a
            // cell would reveal that its content had been read.
            for (const auto& row : read->sheets[0].rows)
                for (const auto& cell : row)
                    EXPECT_EQ(cell.text.find('\n'), std::string::npos) << cell.text;
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
    // Replaces the package with plain text: a file that is no archive must give an error, not an
    // empty workbook.
    testing_support::write_file(path(), "not a zip");
    EXPECT_FALSE(read_xlsx(path()));
}

TEST(XlsxFiles, JsonFormKeepsNumbersAndEmptyCells) {
    Workbook book{{Sheet{"S",
                         {{Cell::of_number(3), Cell{}, Cell::of_number(2.5), Cell::of_text("t"),
                           Cell::of_bool(false)}}}}};
    // An empty cell is written as null so that the later ones keep their positions, and a whole
    // number appears as 3, not 3.0.
    EXPECT_EQ(workbook_json(book).dump(),
              R"({"sheets":[{"name":"S","rows":[[3,null,2.5,"t",false]]}]})");
    // Each cell goes through JSON alone and must come back equal, type included: null as an empty
    // cell, and 3 as a number although JSON holds it as an integer.
    for (const auto& cell : book.sheets[0].rows[0]) {
        EXPECT_EQ(cell_from_json(
                      workbook_json(Workbook{{Sheet{"", {{cell}}}}})["sheets"][0]["rows"][0][0]),
                  cell);
    }
}

}  // namespace
}  // namespace tovak::agents
