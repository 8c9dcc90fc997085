// libFuzzer target for the .xlsx reader, with the bounds the Agent's read_file tool uses. An
// input that starts like a zip is the file itself; any other input lists the package's parts
// ("@@ xl/workbook.xml" on a line of its own, then the part's text), which are zipped first so
// that mutations reach the XML rather than stopping at the zip's checksums. Reading ends in a
// workbook within the bounds that turns into JSON for the model, or in a reply.
#include <libxml/xmlerror.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/sheet_files.h"

namespace fs = std::filesystem;
using namespace tovak::agents;

namespace {

fs::path folder;

void remove_folder() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// "@@ name\nbody\n@@ name\nbody…" as (name, body) pairs; text before the first mark is ignored.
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

// The parts of a package listing as a zip at `path` (stored, not deflated: the parts are what
// is fuzzed here). False when libzip refuses a name.
bool write_package(std::string_view listing, const fs::path& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) std::abort();
    for (const auto& [name, body] : parts_of(listing)) {
        zip_source_t* source = zip_source_buffer(archive, body.data(), body.size(), 0);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(archive) == 0) return true;
    zip_discard(archive);
    return false;
}

void quiet(void*, const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libxml2 prints encoding errors even when told not to report parse errors; the refusal
    // is what counts here, the printed lines would only bury the fuzzer's own.
    xmlSetGenericErrorFunc(nullptr, quiet);
    std::string pattern = (fs::temp_directory_path() / "sheet-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    std::atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const fs::path path = folder / "book.xlsx";
    if (input.starts_with("PK")) {
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(input.data(), input.size());
    } else if (!write_package(input, path)) {
        return 0;
    }
    const SheetLimits limits;
    const auto workbook = read_xlsx(path);
    if (!workbook) {
        if (workbook.error().empty()) std::abort();
        return 0;
    }
    if (workbook->sheets.empty()) std::abort();
    std::size_t cells = 0;
    for (const Sheet& sheet : workbook->sheets) {
        for (const SheetRow& row : sheet.rows) cells += row.size();
    }
    if (cells > limits.max_cells) std::abort();
    (void)workbook_json(*workbook).dump();  // what read_file hands to the model
    return 0;
}
