/*
 * Builds small documents byte by byte from plain strings. The Word and PowerPoint writers assemble
 * XML parts and pass them to write_zip, which packs them with libzip; the PDF writer lays out
 * numbered objects and their offset table itself and saves through write_text. The office files
 * hold just a few parts, not the full set an office program would write. Failures in the zip steps
 * are thrown as runtime_error.
 */
#include "support/knowledge_files.h"

#include <zip.h>

#include <fstream>
#include <stdexcept>

namespace tovak::testing {

namespace fs = std::filesystem;

void write_zip(const fs::path& path, const std::map<std::string, std::string>& parts) {
    int error = 0;
    // Truncating starts from an empty archive, so entries of an earlier file at this path do not
    // survive.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open " + path.string());
    for (const auto& [name, bytes] : parts) {
        // The final 0 tells libzip not to free the buffer, which still belongs to the string in
        // parts. The loop binds by reference for the same reason: a copy would be gone before
        // zip_close reads it.
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        // zip_file_add returns the new entry's index, so 0 is a success and only negative values
        // are errors.
        if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0)
            throw std::runtime_error("zip_file_add " + name);
    }
    // The buffers are read here, while `parts` still holds them.
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close " + path.string());
}

namespace {

// One pass over the input, so the ampersands it writes are not escaped again: a<b becomes a&lt;b.
// Quotes stay as they are, which is enough for element text but not for attribute values.
std::string xml_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '>')
            out += "&gt;";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace

void write_docx(const fs::path& path, const std::vector<std::pair<int, std::string>>& paragraphs) {
    std::string body;
    for (const auto& [level, text] : paragraphs) {
        body += "<w:p>";
        // Level 2 gives the style Heading2; level 0 writes no style at all, which makes body text.
        if (level > 0)
            body += "<w:pPr><w:pStyle w:val=\"Heading" + std::to_string(level) + "\"/></w:pPr>";
        // Without xml:space="preserve" a reader may drop spaces at the ends of the text.
        body += "<w:r><w:t xml:space=\"preserve\">" + xml_escaped(text) + "</w:t></w:r></w:p>";
    }
    write_zip(path, {{"[Content_Types].xml",
                      "<?xml version=\"1.0\"?><Types "
                      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
                     {"word/document.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
                      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                      "<w:body>" +
                          body + "</w:body></w:document>"}});
}

void write_pptx(const fs::path& path,
                const std::vector<std::pair<std::string, std::vector<std::string>>>& slides) {
    std::map<std::string, std::string> parts;
    const std::string ns =
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
        "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
    for (std::size_t i = 0; i < slides.size(); ++i) {
        std::string body;
        for (const auto& line : slides[i].second)
            body += "<a:p><a:r><a:t>" + xml_escaped(line) + "</a:t></a:r></a:p>";
        // Slide files count from 1. The map sorts names as text, so slide10.xml comes before
        // slide2.xml in the archive and entry order is not slide order. The title sits in a shape
        // marked as a title placeholder, the body lines in a second, unmarked shape.
        parts["ppt/slides/slide" + std::to_string(i + 1) + ".xml"] =
            "<?xml version=\"1.0\"?><p:sld " + ns +
            "><p:cSld><p:spTree>"
            "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:txBody>"
            "<a:p><a:r><a:t>" +
            xml_escaped(slides[i].first) +
            "</a:t></a:r></a:p></p:txBody></p:sp>"
            "<p:sp><p:nvSpPr><p:nvPr/></p:nvSpPr><p:txBody>" +
            body + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
    }
    write_zip(path, parts);
}

void write_pdf(const fs::path& path, const std::vector<std::vector<std::string>>& pages) {
    // Objects: 1 catalog, 2 pages, 3 font, then a page and its content stream per page.
    std::vector<std::string> objects(3);
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // Page i takes object 4 + 2i and its content the next number: the first page is 4 and 5,
        // the second 6 and 7. The two push_back calls below must keep this order.
        const std::size_t page_id = 4 + 2 * i;
        kids += std::to_string(page_id) + " 0 R ";
        // Text starts at 72, 720 in 12 point, and each T* moves down by the 14 set with TL. Long
        // lines are not wrapped.
        std::string stream = "BT /F1 12 Tf 72 720 Td 14 TL\n";
        for (const auto& line : pages[i]) {
            std::string escaped;
            for (char c : line) {
                // Parentheses delimit a PDF string and the backslash escapes, so f(x) is written
                // as f\(x\).
                if (c == '(' || c == ')' || c == '\\') escaped.push_back('\\');
                escaped.push_back(c);
            }
            stream += "(" + escaped + ") Tj T*\n";
        }
        stream += "ET\n";
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources "
            "<< /Font << /F1 3 0 R >> >> /Contents " +
            std::to_string(page_id + 1) + " 0 R >>");
        // The length counts the stream's bytes up to and including the newline after ET, without
        // the endstream keyword.
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                          "endstream");
    }
    // The first three slots were reserved above and are filled now, because the page list is known
    // only after the loop.
    objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[1] =
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the byte position where the object starts.
        // The first is 9, the length of the header line.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // The table has one entry more than there are objects, for the free entry 0: one page makes 5
    // objects and a count of 6.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        // Each entry must be exactly 20 bytes, which is why a space stands before the newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    write_text(path, out);
}

void write_text(const fs::path& path, const std::string& text) {
    // Creates missing folders for text and PDF files; write_zip does not, so its callers need an
    // existing folder.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tovak::testing
