// Documents cut into passages for search: along headings and paragraphs, then sentences
// (Chinese ones too), a few hundred characters each with some overlap, each keeping where in
// the file it came from.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "knowledge/documents.h"

namespace tovak::knowledge {

struct Chunk {
    std::string text;
    int page = 0;  // PDF page or slide; 0 where the format has none
    std::string sheet;
    std::string heading_path;  // the headings above it, outermost first, joined by " > "
    // Characters (code points) of the document's text (its blocks joined by blank lines).
    std::size_t start = 0;
    std::size_t end = 0;
};

struct ChunkLimits {
    std::size_t target_chars = 400;  // a passage closes once it would grow past this
    std::size_t max_chars = 600;     // a longer sentence is cut into pieces of this size
    std::size_t overlap_chars = 80;  // the last sentences carried into the next passage
};

std::vector<Chunk> chunk_document(const Document& document, const ChunkLimits& limits = {});

}  // namespace tovak::knowledge
