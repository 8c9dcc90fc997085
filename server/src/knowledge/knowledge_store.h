// The knowledge base's tables: the folders the user added (with their indexing state), the
// files read from them and their passages, searchable through a full-text index of the
// passages' CJK-spaced copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "knowledge/chunker.h"
#include "storage/database.h"

namespace tovak::knowledge {

using storage::Result;

// What a folder is doing, as its row says.
inline constexpr std::string_view kQueued = "queued";      // waits for its first scan
inline constexpr std::string_view kIndexing = "indexing";  // being scanned now
inline constexpr std::string_view kReady = "ready";        // everything read is in the index
inline constexpr std::string_view kRemoving = "removing";  // leaving the index

struct Folder {
    std::int64_t id = 0;
    std::string path;
    std::string state;
    std::int64_t files_total = 0;  // files to read in the running scan
    std::int64_t files_done = 0;
    std::int64_t files = 0;          // files whose text is in the index
    std::int64_t indexed_bytes = 0;  // their size on disk
    std::int64_t skipped = 0;        // files left out, each with a note
    std::string last_error;
};

// A file as the index last saw it.
struct IndexedFile {
    std::int64_t id = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string hash;
};

struct SkippedFile {
    std::string path;
    std::string note;
};

// One passage found by a search, with where it lies.
struct Passage {
    std::int64_t chunk_id = 0;
    std::string path;
    int page = 0;
    std::string sheet;
    std::string heading_path;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string text;
    double score = 0;  // larger is better
};

// The path rule for reads: the resolved path to open, or why the file may not be read (hidden,
// outside home, the app's own data). It takes paths as users write them, too ("文档/资料").
using PathRule =
    std::function<tl::expected<std::filesystem::path, std::string>(const std::filesystem::path&)>;

class KnowledgeStore {
  public:
    explicit KnowledgeStore(storage::Database& db) : db_(db) {}

    Result<void> ensure_schema();

    // ---- folders (the settings page and the commands) ----
    // The folder's id; an existing folder is queued for a fresh scan.
    Result<std::int64_t> add_folder(const std::string& path);
    Result<std::vector<Folder>> folders();  // leaving ones not listed
    Result<std::optional<Folder>> folder_at(const std::string& path);
    Result<bool> mark_removing(std::int64_t id);
    Result<bool> queue_reindex(std::int64_t id);
    Result<std::vector<SkippedFile>> skipped_files(std::int64_t folder_id, int limit);

    // ---- the indexer ----
    // Folders as the indexer walks them, leaving ones included.
    Result<std::vector<Folder>> all_folders();
    Result<void> set_state(std::int64_t folder_id, std::string_view state);
    Result<void> set_progress(std::int64_t folder_id, std::int64_t done, std::int64_t total);
    Result<void> finish_scan(std::int64_t folder_id, const std::string& last_error);
    // Whether the user asked for a fresh scan since; cleared by the answer.
    Result<bool> take_reindex(std::int64_t folder_id);
    Result<std::optional<IndexedFile>> file_at(const std::string& path);
    Result<std::vector<std::pair<std::int64_t, std::string>>> files_of(std::int64_t folder_id);
    // The file's passages replace what the index held for it, in one transaction.
    Result<void> store_file(std::int64_t folder_id, const std::string& path,
                            const IndexedFile& seen, const std::vector<Chunk>& chunks);
    // A file left out: its passages go, the note stays for the settings page.
    Result<void> skip_file(std::int64_t folder_id, const std::string& path, const IndexedFile& seen,
                           const std::string& note);
    Result<void> touch_file(std::int64_t file_id, const IndexedFile& seen);
    Result<void> remove_file(std::int64_t file_id);
    // Removes up to `batch` files of a leaving folder; the folder goes once it has none.
    Result<bool> remove_some(std::int64_t folder_id, int batch);

    // ---- search ----
    // The best passages for the question by BM25, at most `limit`.
    Result<std::vector<Passage>> search(std::string_view question, int limit);
    // The passages of these ids, in the order given (ids no longer held are left out).
    Result<std::vector<Passage>> passages(const std::vector<std::int64_t>& ids);
    // Whether the path is a file whose text the index holds.
    Result<bool> holds_file(const std::string& path);

  private:
    storage::Database& db_;
};

// Adds the folder the user wrote, once the path rule allows it and it is a folder: its
// resolved path, or the sentence saying why not. Nothing on disk changes.
tl::expected<std::filesystem::path, std::string> add_knowledge_folder(storage::Database& db,
                                                                      const PathRule& rule,
                                                                      std::string_view written);

// Where a passage lies, for people: "第2页 · 年度总结 > 销售" (empty when the file is all).
std::string passage_place(const Passage& passage);

}  // namespace tovak::knowledge
