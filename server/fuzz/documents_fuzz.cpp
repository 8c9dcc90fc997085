// libFuzzer target for the knowledge base's document readers and the passage cutter. The first
// byte picks the format: 'w' Word, 'p' PowerPoint, 'f' PDF, 'h' HTML, 'm' Markdown, 'c' CSV,
// anything else plain text. For Word and PowerPoint an input that starts like a zip is the
// file itself; otherwise it lists the package's parts ("@@ word/document.xml" on a line of its
// own, then the part's text), zipped first so that mutations reach the XML. Reading ends in
// blocks within the text bound, cut into passages that lie inside the document, or in a reply.
#include <libxml/xmlerror.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/chunker.h"
#include "knowledge/documents.h"
#include "util/text.h"

namespace fs = std::filesystem;
using namespace tovak::knowledge;

namespace {

fs::path folder;

void remove_folder() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

std::vector<std::pair<std::string, std::string_view>> parts_of(std::string_view listing) {
    std::vector<std::size_t> marks;
    if (listing.starts_with("@@ ")) marks.push_back(0);
    for (std::size_t at = listing.find("\n@@ "); at != std::string_view::npos;
         at = listing.find("\n@@ ", at + 1)) {
        marks.push_back(at + 1);
    }
    std::vector<std::pair<std::string, std::string_view>> parts;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const std::size_t end = i + 1 < marks.size() ? marks[i + 1] - 1 : listing.size();
        const std::string_view part = listing.substr(marks[i] + 3, end - marks[i] - 3);
        const std::size_t line_end = std::min(part.find('\n'), part.size());
        parts.emplace_back(part.substr(0, line_end),
                           part.substr(std::min(line_end + 1, part.size())));
    }
    return parts;
}

// The listing's parts as the bytes of a zip; empty when libzip refuses a name.
std::string package(std::string_view listing) {
    const fs::path path = folder / "package.zip";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) std::abort();
    for (const auto& [name, body] : parts_of(listing)) {
        zip_source_t* source = zip_source_buffer(archive, body.data(), body.size(), 0);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return {};
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void quiet(void*, const char*, ...) {}

Format format_for(char tag) {
    switch (tag) {
        case 'w':
            return Format::Docx;
        case 'p':
            return Format::Pptx;
        case 'f':
            return Format::Pdf;
        case 'h':
            return Format::Html;
        case 'm':
            return Format::Markdown;
        case 'c':
            return Format::Csv;
        default:
            return Format::Text;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xmlSetGenericErrorFunc(nullptr, quiet);
    std::string pattern = (fs::temp_directory_path() / "documents-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    std::atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Format format = format_for(static_cast<char>(data[0]));
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((format == Format::Docx || format == Format::Pptx) && !bytes.starts_with("PK")) {
        bytes = package(bytes);
        if (bytes.empty()) return 0;
    }
    ReadLimits limits;
    limits.max_text_bytes = 64u << 10;
    limits.package.max_part_bytes = 1u << 20;
    limits.package.max_total_bytes = 2u << 20;
    const auto document = read_document(format, bytes, limits);
    if (!document) {
        if (document.error().empty()) std::abort();
        return 0;
    }
    std::size_t text = 0;
    std::size_t chars = 0;
    for (const Block& block : document->blocks) {
        text += block.text.size();
        chars += tovak::util::char_count(block.text) + 2;
    }
    if (text > limits.max_text_bytes) std::abort();
    const ChunkLimits chunking{40, 60, 10};
    for (const Chunk& chunk : chunk_document(*document, chunking)) {
        if (chunk.start > chunk.end || chunk.end > chars || chunk.text.empty()) std::abort();
    }
    return 0;
}
