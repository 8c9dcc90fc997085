// Documents the knowledge base's tests make for themselves: Word, PowerPoint and PDF files
// written from a few lines of text, and zips of any parts (a hostile one included).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tovak::testing {

// A zip with these parts (name → bytes), deflated.
void write_zip(const std::filesystem::path& path, const std::map<std::string, std::string>& parts);

// A .docx: each paragraph with its heading level (0 for body text).
void write_docx(const std::filesystem::path& path,
                const std::vector<std::pair<int, std::string>>& paragraphs);

// A .pptx: each slide's title and body lines.
void write_pptx(const std::filesystem::path& path,
                const std::vector<std::pair<std::string, std::vector<std::string>>>& slides);

// A PDF of plain ASCII lines, one list of lines per page, in a standard font.
void write_pdf(const std::filesystem::path& path,
               const std::vector<std::vector<std::string>>& pages);

void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace tovak::testing
