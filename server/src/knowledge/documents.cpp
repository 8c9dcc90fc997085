/*
 * Turns the raw bytes of one file into an ordered list of heading and text blocks. read_document
 * picks a reader by format, and each reader feeds a Blocks collector, which trims every block,
 * drops empty ones and enforces the limit on text bytes. Plain text, Markdown and CSV first pass
 * one UTF-8 check, while the other formats are parsed into a tree, cells or pages and walked in
 * reading order. The loops over lines, rows, HTML nodes, slides and pages ask Blocks whether it is
 * full, so a huge file stops costing work once its text has been cut. Failures come back as one
 * sentence for the user, and a cut text is still a success, with a note.
 */
#include "knowledge/documents.h"

#include <libxml/HTMLparser.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <memory>

#include "knowledge/workbook.h"
#include "util/checked_input.h"
#include "util/text.h"

namespace tovak::knowledge {

namespace {

// Works byte by byte, which is enough for the extensions, tag names and style names compared here.
// The cast to unsigned char is required: tolower on a negative char is undefined, and bytes of
// multi-byte characters can be negative.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// At most `max_bytes` of the text, never cutting a character.
std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
    // would fall inside a character, so it moves back to that character's first byte. With "价格" (3
    // bytes each) and a limit of 4, end goes from 4 to 3 and "价" is kept whole.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// Collects blocks and keeps the text within its bound.
class Blocks {
  public:
    explicit Blocks(std::size_t max_bytes) : left_(max_bytes) {}

    // Levels are held within 1 to 9, the widest range a reader produces (Word outline levels reach
    // 9).
    void heading(int level, std::string text, int page = 0) {
        add(Block{Block::Kind::Heading, std::clamp(level, 1, 9), std::move(text), page, {}});
    }
    void text(std::string text, int page = 0, std::string sheet = {}) {
        add(Block{Block::Kind::Text, 0, std::move(text), page, std::move(sheet)});
    }
    // True only once text has really been lost, not when the budget is used up exactly. Readers
    // use it to stop early; blocks added after that are ignored anyway.
    bool full() const { return cut_; }

    // Callable only on an rvalue, hence the std::move(out).done() in the readers: the blocks are
    // moved out and the collector must not be used afterwards.
    Document done() && {
        Document out{std::move(blocks_), {}};
        if (cut_) out.note = "文字太多，只索引了前一部分";
        return out;
    }

  private:
    // Both kinds of block pass through here, so the trimming, the dropping of empty text and the
    // byte budget hold for all readers. Callers may therefore flush an empty paragraph without
    // checking it first.
    void add(Block block) {
        block.text = util::trim(block.text);
        if (block.text.empty() || cut_) return;
        // The first block that does not fit is shortened to the remaining bytes, and cut_ then
        // refuses everything after it. With 10 bytes left and a block of 25, at most 10 are kept;
        // a later short block is not squeezed in, so the result has no gap in the middle.
        if (block.text.size() > left_) {
            block.text = utf8_prefix(block.text, left_);
            cut_ = true;
        }
        left_ -= block.text.size();
        // Checked again because the shortening can leave nothing, for example when the budget was
        // already 0.
        if (!block.text.empty()) blocks_.push_back(std::move(block));
    }

    // In document order, which the chunker relies on to know the headings above a passage.
    std::vector<Block> blocks_;
    // Bytes still allowed. Only block text is charged, after trimming; sheet names are not.
    std::size_t left_;
    bool cut_ = false;
};

// Paragraphs are separated by blank lines.
void add_paragraphs(Blocks& out, std::string_view text, int page = 0) {
    // Lines gathered since the last blank one, joined by line feeds. For "a\nb\n\nc" the empty
    // third line emits "a\nb", and "c" is emitted after the loop.
    std::string paragraph;
    std::size_t start = 0;
    // The test is <= so that a last line without a line feed is still handled. When the text ends
    // in a line feed, start equals the size once and yields an empty line, which is harmless.
    while (start <= text.size() && !out.full()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line(text.substr(start, end - start));
        if (util::trim(line).empty()) {
            out.text(std::move(paragraph), page);
            // A moved-from string has an unspecified value, so it is cleared before lines are
            // added to it again.
            paragraph.clear();
        } else {
            if (!paragraph.empty()) paragraph += '\n';
            paragraph += line;
        }
        start = end + 1;
    }
    out.text(std::move(paragraph), page);
}

// The common entry for the plain text formats: strips a byte order mark, refuses anything that is
// not UTF-8 and removes carriage returns, so that the line splitters only need to look for '\n'.
tl::expected<std::string, std::string> as_text(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    // A zero byte is valid UTF-8, so it needs a test of its own; it is the usual sign of a binary
    // file or of UTF-16.
    if (bytes.find('\0') != std::string_view::npos || !util::is_valid_utf8(bytes))
        return tl::unexpected(std::string("不是 UTF-8 文本"));
    std::string text(bytes);
    std::erase(text, '\r');
    return text;
}

// "## Title" is a heading of level 2; fenced code is text whatever it holds.
void add_markdown(Blocks& out, std::string_view text) {
    std::string paragraph;
    // Inside a fence neither '#' nor a blank line is special, so a code sample with empty lines or
    // "# comment" lines stays in one block.
    bool fenced = false;
    auto flush = [&] {
        out.text(std::move(paragraph));
        paragraph.clear();
    };
    std::size_t start = 0;
    while (start <= text.size() && !out.full()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Toggled before the line is classified. The fence line itself has no '#' and is not
        // blank, so it is kept as part of the paragraph text.
        if (line.starts_with("```") || line.starts_with("~~~")) fenced = !fenced;
        std::size_t level = 0;
        while (!fenced && level < line.size() && line[level] == '#') ++level;
        // One to six '#' followed by a space or the end of the line. "## Title" gives level 2,
        // while "#tag" and a run of seven stay text. The space left in front of the title is
        // trimmed by Blocks.
        if (level >= 1 && level <= 6 && (level == line.size() || line[level] == ' ')) {
            // The paragraph above has to go out first, or its text would land under the new
            // heading.
            flush();
            out.heading(static_cast<int>(level), std::string(line.substr(level)));
        } else if (!fenced && util::trim(line).empty()) {
            flush();
        } else {
            if (!paragraph.empty()) paragraph += '\n';
            paragraph += line;
        }
    }
    flush();
}

// Each row is a text of its own, its cells named by the header row ("价格：3元；数量：2").
void add_table(Blocks& out, const std::vector<std::vector<std::string>>& rows,
               const std::string& sheet) {
    if (rows.empty()) return;
    // The first row serves as the header and is also emitted as a row of its own, without labels,
    // so its words can be found too.
    const std::vector<std::string>& header = rows.front();
    for (std::size_t r = 0; r < rows.size() && !out.full(); ++r) {
        std::string line;
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            // Blank cells are left out together with their label. A row with only blank cells
            // gives an empty line, which Blocks drops.
            if (util::trim(rows[r][c]).empty()) continue;
            if (!line.empty()) line += "；";
            // Cells beyond the end of the header, or under a blank header cell, are added without
            // a label.
            if (r > 0 && c < header.size() && !util::trim(header[c]).empty())
                line += util::trim(header[c]) + "：";
            line += rows[r][c];
        }
        out.text(std::move(line), 0, sheet);
    }
}

std::string cell_text(const Cell& cell) {
    switch (cell.kind) {
        case Cell::Kind::Empty:
            return {};
        case Cell::Kind::Text:
            return cell.text;
        case Cell::Kind::Boolean:
            return cell.number != 0 ? "TRUE" : "FALSE";
        case Cell::Kind::Number: {
            char buffer[64];
            // to_chars writes the shortest digits that read back to the same number and ignores
            // the locale, so 3 becomes "3" and 0.1 becomes "0.1".
            auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, cell.number);
            return error == std::errc() ? std::string(buffer, end) : std::string();
        }
    }
    return {};
}

// Converts each sheet to rows of strings and hands them to add_table, so each sheet has its own
// header row. All sheets share one Blocks and thus one byte budget; once it is spent, add_table
// returns without adding rows.
tl::expected<Document, std::string> read_workbook(std::string_view bytes,
                                                  const ReadLimits& limits) {
    auto workbook =
        read_xlsx_bytes(bytes, SheetLimits{limits.package.max_part_bytes, limits.max_cells,
                                           limits.package.max_total_bytes});
    if (!workbook) return tl::unexpected(workbook.error());
    Blocks out(limits.max_text_bytes);
    for (const Sheet& sheet : workbook->sheets) {
        std::vector<std::vector<std::string>> rows;
        for (const SheetRow& row : sheet.rows) {
            std::vector<std::string> cells;
            for (const Cell& cell : row) cells.push_back(cell_text(cell));
            rows.push_back(std::move(cells));
        }
        add_table(out, rows, sheet.name);
    }
    return std::move(out).done();
}

// ---- HTML ----------------------------------------------------------------------------------

bool is_block_tag(std::string_view tag) {
    // Tags that end the running paragraph before and after their content. Other tags are inline
    // and leave the text around them joined. Names are compared in lower case, so the caller
    // lowers them first.
    static const char* const kBlocks[] = {
        "p",  "div", "li",      "ul",      "ol",   "td",     "th",      "tr",     "table",
        "br", "pre", "section", "article", "main", "header", "footer",  "aside",  "nav",
        "dt", "dd",  "dl",      "hr",      "form", "figure", "caption", "address"};
    return std::find(std::begin(kBlocks), std::end(kBlocks), tag) != std::end(kBlocks) ||
           tag == "blockquote" || tag == "figcaption";
}

int heading_level(std::string_view tag) {
    // The range check on the second character keeps "hr" out, which has the same length and first
    // letter.
    if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') return tag[1] - '0';
    return 0;
}

// Visits a node and its following siblings, depth first. `pending` is shared by the whole
// recursion, so text can run through inline tags: "a <b>c</b> d" is gathered as one paragraph and
// goes out only at the next block tag or heading.
void walk_html(const xmlNode* node, Blocks& out, std::string& pending) {
    for (const xmlNode* child = node; child != nullptr && !out.full(); child = child->next) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
            if (child->content != nullptr) pending += reinterpret_cast<const char*>(child->content);
            continue;
        }
        if (child->type != XML_ELEMENT_NODE) continue;
        const std::string tag = lower(reinterpret_cast<const char*>(child->name));
        // These are skipped with everything below them, since their content is code or is not
        // shown as part of the page.
        if (tag == "script" || tag == "style" || tag == "noscript" || tag == "template" ||
            tag == "head")
            continue;
        if (const int level = heading_level(tag)) {
            out.text(std::move(pending));
            pending.clear();
            // The heading takes the text of its whole subtree at once, so its children are not
            // walked; otherwise the title would appear a second time as text.
            out.heading(level, text_of(child));
            continue;
        }
        const bool block = is_block_tag(tag);
        if (block) {
            out.text(std::move(pending));
            pending.clear();
        }
        walk_html(child->children, out, pending);
        if (block) {
            out.text(std::move(pending));
            pending.clear();
        }
    }
}

tl::expected<Document, std::string> read_html(std::string_view bytes, const ReadLimits& limits) {
    prepare_xml();
    std::unique_ptr<xmlDoc, XmlDocFree> doc(htmlReadMemory(
        bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8",
        HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER));
    if (!doc) return tl::unexpected(std::string("不是有效的网页文件"));
    Blocks out(limits.max_text_bytes);
    std::string pending;
    // The root can be missing for an empty page, which then gives a document without blocks rather
    // than an error.
    if (const xmlNode* root = xmlDocGetRootElement(doc.get())) walk_html(root, out, pending);
    // Text after the last block tag is still pending when the walk ends.
    out.text(std::move(pending));
    return std::move(out).done();
}

// ---- Word and PowerPoint -------------------------------------------------------------------

// The text of one paragraph (<w:p> or <a:p>): its runs' text, tabs and breaks.
void paragraph_text(const xmlNode* node, std::string& out) {
    // Descends through wrappers such as runs and links, taking text only from "t" elements. Local
    // names are compared, without the prefix, which is why one function serves both Word and
    // PowerPoint.
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        const std::string_view name = local_name(child);
        if (name == "t") {
            out += text_of(child);
        } else if (name == "tab") {
            out += '\t';
        } else if (name == "br" || name == "cr") {
            // The property elements must be passed over: a Word paragraph's tab stops are also
            // elements named "tab" and would otherwise add tabs to the text.
            out += '\n';
        } else if (name != "pPr" && name != "rPr" && name != "instrText" && name != "delText") {
            paragraph_text(child, out);
        }
    }
}

// "Heading2", "heading 2", "Title" → 2, 2, 1; other styles are text. An outline level set on
// the paragraph counts as well.
int word_heading_level(const xmlNode* paragraph) {
    int level = 0;
    each_element(paragraph, "pPr", [&](const xmlNode* properties) {
        each_element(properties, "pStyle", [&](const xmlNode* style) {
            const std::string value = lower(attribute(style, "val", true).value_or(""));
            if (value == "title") level = 1;
            if (value.starts_with("heading")) {
                // back() is valid here because the value starts with "heading" and so is not
                // empty.
                const char last = value.back();
                if (last >= '1' && last <= '9') level = last - '0';
            }
        });
        // Runs after the style, so an explicit outline level wins over the style's. Values count
        // from 0: "0" becomes level 1 and "8" level 9. "9", which Word uses for body text, changes
        // nothing.
        each_element(properties, "outlineLvl", [&](const xmlNode* outline) {
            const std::string value = attribute(outline, "val", true).value_or("");
            if (value.size() == 1 && value[0] >= '0' && value[0] <= '8') level = value[0] - '0' + 1;
        });
    });
    return level;
}

// Reads only the main part of the package and visits its paragraphs in document order; paragraphs
// inside tables are descendants as well and come out one by one.
tl::expected<Document, std::string> read_docx(std::string_view bytes, const ReadLimits& limits) {
    auto package = ZipPackage::open_bytes(bytes, "Word（.docx）", limits.package);
    if (!package) return tl::unexpected(package.error());
    auto part = package->part("word/document.xml");
    if (!part) return tl::unexpected(part.error());
    // Two failures are kept apart: the part could not be read (above), or the package opened but
    // has no such part.
    if (!*part) return tl::unexpected(std::string("不是有效的 Word（.docx）文件：缺少正文"));
    auto doc = parse_xml(**part, "word/document.xml");
    if (!doc) return tl::unexpected(doc.error());
    Blocks out(limits.max_text_bytes);
    if (const xmlNode* root = xmlDocGetRootElement(doc->get())) {
        each_descendant(root, "p", [&](const xmlNode* paragraph) {
            std::string text;
            paragraph_text(paragraph, text);
            if (const int level = word_heading_level(paragraph))
                out.heading(level, std::move(text));
            else
                out.text(std::move(text));
        });
    }
    return std::move(out).done();
}

// A shape is a title if a placeholder element anywhere below it has one of the two title types; a
// placeholder without a type counts as ordinary text.
bool is_title_shape(const xmlNode* shape) {
    bool title = false;
    each_descendant(shape, "ph", [&](const xmlNode* placeholder) {
        const std::string type = attribute(placeholder, "type").value_or("");
        if (type == "title" || type == "ctrTitle") title = true;
    });
    return title;
}

// "ppt/slides/slide12.xml" → 12.
std::optional<int> slide_number(const std::string& name) {
    constexpr std::string_view prefix = "ppt/slides/slide";
    if (!name.starts_with(prefix) || !name.ends_with(".xml")) return std::nullopt;
    // What remains between the prefix and ".xml": for "ppt/slides/slide12.xml" that is 22 - 16 - 4
    // = 2 characters, "12". The two parts cannot overlap, so the subtraction does not wrap.
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    int number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The number must fill the whole remainder, so "slide12a.xml" is refused, as is a name without
    // digits.
    if (error != std::errc() || end != digits.data() + digits.size() || number < 1)
        return std::nullopt;
    return number;
}

tl::expected<Document, std::string> read_pptx(std::string_view bytes, const ReadLimits& limits) {
    auto package = ZipPackage::open_bytes(bytes, "PowerPoint（.pptx）", limits.package);
    if (!package) return tl::unexpected(package.error());
    // Keyed by number rather than by name, because sorted names would put slide10 before slide2.
    std::map<int, std::string> slides;
    for (const std::string& name : package->part_names()) {
        if (auto number = slide_number(name)) slides[*number] = name;
    }
    if (slides.empty()) return tl::unexpected(std::string("PowerPoint 文件中没有幻灯片"));
    Blocks out(limits.max_text_bytes);
    int shown = 0;  // slides are numbered as shown, whatever their part names
    for (const auto& [number, name] : slides) {
        // Counted before anything can skip the slide, so an empty one still takes up its page
        // number. Parts 1, 3 and 7 are shown as pages 1, 2 and 3.
        ++shown;
        auto part = package->part(name);
        if (!part) return tl::unexpected(part.error());
        auto doc = parse_xml(**part, name);
        if (!doc) return tl::unexpected(doc.error());
        const xmlNode* root = xmlDocGetRootElement(doc->get());
        if (root == nullptr) continue;
        each_descendant(root, "sp", [&](const xmlNode* shape) {
            const bool title = is_title_shape(shape);
            each_descendant(shape, "p", [&](const xmlNode* paragraph) {
                std::string text;
                paragraph_text(paragraph, text);
                if (title)
                    out.heading(1, std::move(text), shown);
                else
                    out.text(std::move(text), shown);
            });
        });
        if (out.full()) break;
    }
    return std::move(out).done();
}

// ---- PDF -------------------------------------------------------------------------------------

void quiet_poppler(const std::string&, void*) {}

tl::expected<Document, std::string> read_pdf(std::string_view bytes, const ReadLimits& limits) {
    // Poppler reports damage on stderr; the file's note says it instead.
    poppler::set_debug_error_function(quiet_poppler, nullptr);
    // Poppler takes the length as an int, so a larger size has to be refused before the cast.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return tl::unexpected(std::string("PDF 文件太大"));
    // Poppler does not copy raw data, so `bytes` has to stay alive as long as the document does;
    // here both last until the function returns.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return tl::unexpected(std::string("不是有效的 PDF 文件"));
    if (doc->is_locked()) return tl::unexpected(std::string("PDF 文件有密码保护"));
    Blocks out(limits.max_text_bytes);
    const int pages = doc->pages();
    for (int i = 0; i < pages && !out.full(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        // A page that cannot be opened is passed over and the others keep their real numbers,
        // since the number comes from the index.
        if (!page) continue;
        const poppler::byte_array utf8 = page->text().to_utf8();
        std::string text(utf8.begin(), utf8.end());
        // Decoding and encoding again yields valid UTF-8, which the cutting by characters in
        // Blocks depends on.
        if (!util::is_valid_utf8(text)) text = util::encode_utf8(util::decode_utf8(text));
        std::erase(text, '\r');
        // A form feed becomes a line feed, so that it separates lines like any other break.
        std::replace(text.begin(), text.end(), '\f', '\n');
        add_paragraphs(out, text, i + 1);
    }
    return std::move(out).done();
}

}  // namespace

std::optional<Format> format_of(const std::filesystem::path& path) {
    static const std::map<std::string, Format, std::less<>> kFormats = {
        {".txt", Format::Text},          {".text", Format::Text}, {".md", Format::Markdown},
        {".markdown", Format::Markdown}, {".csv", Format::Csv},   {".html", Format::Html},
        {".htm", Format::Html},          {".xlsx", Format::Xlsx}, {".docx", Format::Docx},
        {".pptx", Format::Pptx},         {".pdf", Format::Pdf}};
    // The extension is lowered first, so "Report.PDF" is read as a PDF. A file named just ".txt"
    // has no extension for std::filesystem and gives nothing.
    const auto found = kFormats.find(lower(path.extension().string()));
    if (found == kFormats.end()) return std::nullopt;
    return found->second;
}

// The only way into the readers. The caller chooses the format, normally through format_of; the
// content is not used to guess another one, so a wrongly named file ends in its reader's error.
tl::expected<Document, std::string> read_document(Format format, std::string_view bytes,
                                                  const ReadLimits& limits) {
    switch (format) {
        case Format::Text:
        case Format::Markdown:
        case Format::Csv: {
            auto text = as_text(bytes);
            if (!text) return tl::unexpected(text.error());
            Blocks out(limits.max_text_bytes);
            if (format == Format::Text) add_paragraphs(out, *text);
            if (format == Format::Markdown) add_markdown(out, *text);
            if (format == Format::Csv) add_table(out, parse_csv(*text), {});
            return std::move(out).done();
        }
        case Format::Html:
            return read_html(bytes, limits);
        case Format::Xlsx:
            return read_workbook(bytes, limits);
        case Format::Docx:
            return read_docx(bytes, limits);
        case Format::Pptx:
            return read_pptx(bytes, limits);
        case Format::Pdf:
            return read_pdf(bytes, limits);
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new format is not handled.
    return tl::unexpected(std::string("不支持的文件格式"));
}

}  // namespace tovak::knowledge
