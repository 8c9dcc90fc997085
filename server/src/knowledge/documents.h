// The text of the user's documents, read for the knowledge base: plain text, Markdown, CSV,
// HTML, Excel, Word, PowerPoint and PDF files, each as blocks of headings and text with the
// page, sheet or slide they sit on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "knowledge/zip_package.h"

namespace tovak::knowledge {

enum class Format { Text, Markdown, Csv, Html, Xlsx, Docx, Pptx, Pdf };

// The format a file is read as, by its extension; nothing for files the knowledge base skips.
std::optional<Format> format_of(const std::filesystem::path& path);

struct Block {
    enum class Kind { Heading, Text };
    Kind kind = Kind::Text;
    int level = 0;  // headings: 1 is the top
    std::string text;
    int page = 0;         // the PDF page or slide, from 1; 0 where the format has none
    std::string sheet{};  // the workbook's sheet
};

struct Document {
    std::vector<Block> blocks;
    std::string note;  // what was left out, when the text was cut
};

struct ReadLimits {
    PackageLimits package{};
    std::size_t max_cells = 500'000;
    // The text kept from one document, in bytes; the rest is left out with a note.
    std::size_t max_text_bytes = 8u << 20;
};

// The document's blocks from its bytes. Broken or hostile files answer an error (one
// sentence), never more than the limits allow.
tl::expected<Document, std::string> read_document(Format format, std::string_view bytes,
                                                  const ReadLimits& limits = {});

}  // namespace tovak::knowledge
