// The indexer: one thread, at the lowest priority, with its own connection to the database,
// that keeps the knowledge base in step with the folders the user added. It scans every folder
// at start and when one is added or asked to be re-indexed, follows changes through inotify,
// reads a file again only when its size, time or hash changed, and writes in one short
// transaction per file, so chat turns never wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tl/expected.hpp>

#include "knowledge/chunker.h"
#include "knowledge/documents.h"
#include "knowledge/knowledge_store.h"
#include "ports/model_client.h"

namespace tovak::knowledge {

struct IndexerOptions {
    std::filesystem::path database;
    PathRule check_path;
    std::size_t max_file_bytes = 48u << 20;
    ReadLimits read{};
    ChunkLimits chunks{};
    // How long changes must be quiet before they are read (editors write in several steps).
    int settle_ms = 150;
    // The provider's embeddings, for the passages once an embedding model is picked.
    ports::ModelClient* model = nullptr;
    int embed_batch = 16;
    // After the provider failed to embed, it is asked again this much later (or at once when
    // the folders or the model change).
    std::chrono::milliseconds embed_retry{60'000};
};

class Indexer {
  public:
    explicit Indexer(IndexerOptions options);
    ~Indexer();
    Indexer(const Indexer&) = delete;
    Indexer& operator=(const Indexer&) = delete;

    void start();
    void stop();
    // A folder was added, removed or asked to be re-indexed.
    void folders_changed();

  private:
    void run();
    void lower_priority();
    void sync_folders(bool at_start);
    void scan_folder(const Folder& folder, bool force);
    // Reads one file into the index when it changed; false when it was not a file to read.
    bool index_file(std::int64_t folder_id, const std::filesystem::path& path, bool force,
                    std::string& last_error);
    void watch_tree(const std::filesystem::path& dir);
    void read_events();
    void apply_changes();
    enum class Embedding { Idle, More, Failed };
    // Embeds a batch of passages that have no vector of the picked model yet.
    Embedding embed_some();
    // How long the loop may wait for events before it has work of its own.
    int poll_timeout() const;
    std::int64_t folder_of(const std::filesystem::path& path) const;

    IndexerOptions options_;
    std::unique_ptr<storage::Database> db_;
    std::unique_ptr<KnowledgeStore> store_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    int wake_fd_ = -1;
    int inotify_fd_ = -1;
    std::map<int, std::filesystem::path> watches_;           // watch → folder
    std::map<std::filesystem::path, std::int64_t> folders_;  // the folders' resolved paths
    std::set<std::filesystem::path> changed_;  // files and folders waiting to be read again
    bool embedding_ = true;                    // passages may be waiting for vectors
    std::optional<std::chrono::steady_clock::time_point> embed_retry_at_;
};

}  // namespace tovak::knowledge
