/*
 * Keeps the search index in step with the user's folders from one low-priority background thread.
 * That thread opens its own database, scans the folders, and then sleeps in poll until it is woken
 * through an eventfd, told of file changes by inotify, or has passages left to embed. Changed
 * paths gather in changed_ until the disk has been quiet for a moment, and then take the same
 * route as a full scan: index_file checks, reads, cuts and stores one file. Vectors are made last,
 * a batch at a time, so new files and requests to stop do not wait long. Other threads only set
 * stopping_ and write to the eventfd.
 */
#include "knowledge/indexer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "knowledge/vectors.h"
#include "util/log.h"

namespace tovak::knowledge {

namespace fs = std::filesystem;

namespace {

// inotify does not watch below a folder, so IN_CREATE is needed to notice new subfolders and watch
// them too. IN_ONLYDIR and IN_DONT_FOLLOW make adding a watch fail if the path has become a file
// or a link.
constexpr std::uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                     IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW;
// Progress reaches the settings page at most this often.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
// A leaving folder's files go this many to a transaction.
constexpr int kRemoveBatch = 64;

bool hidden(const fs::path& path) { return path.filename().string().starts_with('.'); }

// The digest as lower-case hex: 32 bytes give 64 characters. "%02x" keeps the leading zero, so
// byte 10 is "0a" and the length stays fixed.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

// At most `max_bytes + 1` bytes of the checked file; a link put there since is not followed.
std::optional<std::string> read_bytes(const fs::path& checked, std::size_t max_bytes) {
    const int fd = ::open(checked.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        // Stops after the first read that passes the limit, so a file that keeps growing cannot
        // fill the memory. The result is then longer than max_bytes, and that is how index_file
        // recognises a file that is too large.
        if (out.size() > max_bytes) break;
    }
    ::close(fd);
    return out;
}

// Shifting by 20 divides by 1,048,576 and rounds down: 52,428,800 gives "50 MB".
std::string megabytes(std::size_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

// Every folder and file below `dir` that is not hidden, folders before what they hold.
template <typename OnDir, typename OnFile>
void walk(const fs::path& dir, OnDir&& on_dir, OnFile&& on_file, const std::atomic<bool>& stop) {
    std::error_code ec;
    // Called before the folder is listed. When on_dir adds a watch, a file made in between is
    // either in the listing or reported as an event, so it is not missed.
    on_dir(dir);
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (stop.load()) return;
        const fs::directory_entry& entry = *it;
        if (hidden(entry.path())) {
            // Skipping the entry alone is not enough: the iterator would still go into a hidden
            // folder on its next step.
            if (entry.is_directory(ec) && !entry.is_symlink(ec)) it.disable_recursion_pending();
            continue;
        }
        if (entry.is_symlink(ec)) {
            // A linked folder is not entered (it may lead anywhere); a linked file is read if
            // the path rule allows where it leads.
            if (entry.is_regular_file(ec)) on_file(entry.path());
            continue;
        }
        if (entry.is_directory(ec)) {
            // The iterator opens this folder only when it is advanced, so here too the watch comes
            // before the listing.
            on_dir(entry.path());
        } else if (entry.is_regular_file(ec)) {
            on_file(entry.path());
        }
    }
}

}  // namespace

Indexer::Indexer(IndexerOptions options) : options_(std::move(options)) {}

Indexer::~Indexer() { stop(); }

// Does nothing while the thread is running, and can be called again after stop. If inotify is not
// available its descriptor stays negative, and the thread works on wake-ups alone.
void Indexer::start() {
    if (thread_.joinable()) return;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

// The order matters: the flag is set before the wake-up, so the thread sees it when poll returns,
// and the descriptors are closed only after the join, when nothing polls them any more.
void Indexer::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    folders_changed();
    thread_.join();
    ::close(wake_fd_);
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    wake_fd_ = inotify_fd_ = -1;
}

// May be called from another thread. It only adds to the eventfd's counter; the work is done on
// the indexer's thread. Several calls before the thread looks merge into one wake-up. Without a
// started thread it does nothing.
void Indexer::folders_changed() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    // The result can be ignored: the descriptor does not block, and a write refused because the
    // counter is full means a wake-up is already waiting.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void Indexer::lower_priority() {
    // Only this thread: the lowest nice value, the idle scheduling class for CPU and disk.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    ::setpriority(PRIO_PROCESS, tid, 19);
    // SCHED_IDLE accepts only priority 0, which the empty braces provide.
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
    constexpr int kIoprioWhoProcess = 1;
    constexpr int kIoprioClassIdle = 3;
    ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << 13);
}

// The thread's body. Each round does one kind of work, in this order: folder requests, reading
// events, applying changes, one batch of vectors. A database that cannot be opened or prepared
// ends the thread with a line in the log.
void Indexer::run() {
    lower_priority();
    auto db = storage::Database::open(options_.database);
    if (!db) {
        log::error("knowledge index: " + db.error());
        return;
    }
    db_ = std::move(*db);
    store_ = std::make_unique<KnowledgeStore>(*db_);
    if (auto made = store_->ensure_schema(); !made) {
        log::error("knowledge index: " + made.error());
        return;
    }
    // Before the loop, every folder is compared with the disk, since events are not recorded while
    // the program is not running.
    sync_folders(true);
    while (!stopping_.load()) {
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
        // The inotify entry is second so that it can be left out by passing a count of 1.
        const int ready = ::poll(fds, inotify_fd_ >= 0 ? 2 : 1, poll_timeout());
        if (stopping_.load()) break;
        // For example a signal that interrupted the wait; the entries hold nothing to act on then.
        if (ready < 0) continue;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            // Reading sets the counter back to zero; otherwise poll would return at once, again
            // and again.
            [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
            sync_folders(false);
            embedding_ = true;  // the embedding model may have changed too
            embed_retry_at_.reset();
        }
        if (inotify_fd_ >= 0 && (fds[1].revents & POLLIN)) {
            // The next poll starts a new full wait, so the settling time counts from the latest
            // event. A file saved in several steps is indexed once, after the last of them.
            read_events();
            continue;  // changes are read once they have been quiet for a moment
        }
        // Only a poll that timed out goes on from here, meaning that no request and no event was
        // waiting.
        if (ready != 0) continue;
        if (!changed_.empty()) {
            apply_changes();
            embedding_ = true;
        } else if (embedding_ && poll_timeout() == 0) {
            embed_retry_at_.reset();
            const Embedding outcome = embed_some();
            // More and Failed both keep embedding going; a failure only delays the next try by
            // embed_retry. Idle lets the thread sleep until a change or a wake-up.
            embedding_ = outcome != Embedding::Idle;
            if (outcome == Embedding::Failed)
                embed_retry_at_ = std::chrono::steady_clock::now() + options_.embed_retry;
        }
    }
    // The store was built on the database, so it goes first.
    store_.reset();
    db_.reset();
}

// Goes through the folders as the database lists them: removes those marked as leaving and scans
// the others. At start all of these are scanned, later only queued ones and those with a reindex
// request.
void Indexer::sync_folders(bool at_start) {
    auto folders = store_->all_folders();
    if (!folders) {
        log::error("knowledge index: " + folders.error());
        return;
    }
    for (const Folder& folder : *folders) {
        if (stopping_.load()) return;
        if (folder.state == kRemoving) {
            // Taken out of the map first, so that folder_of no longer assigns late events to the
            // leaving folder.
            std::erase_if(folders_, [&](const auto& entry) { return entry.second == folder.id; });
            for (;;) {
                auto gone = store_->remove_some(folder.id, kRemoveBatch);
                // Small transactions with a look at stopping_ in between: a large folder does not
                // hold up the program's exit, and its state stays kRemoving, so the next start
                // carries on.
                if (!gone || *gone || stopping_.load()) break;
            }
            continue;
        }
        auto reindex = store_->take_reindex(folder.id);
        const bool force = reindex && *reindex;
        if (!at_start && !force && folder.state != kQueued) continue;
        scan_folder(folder, force);
    }
}

// Lists the files first and indexes them afterwards, so the total is known before progress is
// shown. The folder path is checked anew on each scan, and a refusal is recorded as the folder's
// error.
void Indexer::scan_folder(const Folder& folder, bool force) {
    auto root = options_.check_path(folder.path);
    if (!root) {
        store_->finish_scan(folder.id, root.error());
        return;
    }
    // Keyed by the checked path, because the watches are set below it and folder_of compares event
    // paths with it.
    folders_[*root] = folder.id;
    store_->set_state(folder.id, kIndexing);
    std::vector<fs::path> files;
    walk(
        *root, [this](const fs::path& dir) { watch_tree(dir); },
        [&](const fs::path& file) {
            if (format_of(file)) files.push_back(file);
        },
        stopping_);
    const auto total = static_cast<std::int64_t>(files.size());
    store_->set_progress(folder.id, 0, total);
    std::set<std::string> seen;
    std::string last_error;
    auto shown = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Leaves before the clean-up below: `seen` is incomplete at this point, and the files not
        // reached yet would be taken for deleted ones.
        if (stopping_.load()) return;
        index_file(folder.id, files[i], force, last_error);
        // Every listed file is noted, also one that was skipped or failed, because it still
        // exists. The spelling must match the name index_file stores, and both use path.string().
        seen.insert(files[i].string());
        if (std::chrono::steady_clock::now() - shown >= kProgressEvery) {
            store_->set_progress(folder.id, static_cast<std::int64_t>(i + 1), total);
            shown = std::chrono::steady_clock::now();
        }
    }
    // Files gone since the last scan leave the index.
    if (auto known = store_->files_of(folder.id)) {
        for (const auto& [id, path] : *known) {
            if (!seen.contains(path)) store_->remove_file(id);
        }
    }
    store_->finish_scan(folder.id, last_error);
}

// Brings one file up to date, with the cheapest test first: size and time, then the hash of the
// content, and only then reading and cutting. `force` passes over both shortcuts. It returns false
// if the path is not a regular file of a known format; skipped and failed files return true, with
// the reason in last_error.
bool Indexer::index_file(std::int64_t folder_id, const fs::path& path, bool force,
                         std::string& last_error) {
    const auto format = format_of(path);
    if (!format) return false;
    const std::string name = path.string();
    auto checked = options_.check_path(path);
    struct stat info {};
    if (checked && (::stat(checked->c_str(), &info) != 0 || !S_ISREG(info.st_mode))) return false;
    IndexedFile seen{0,
                     checked ? static_cast<std::int64_t>(info.st_size) : 0,
                     checked ? static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                                   info.st_mtim.tv_nsec
                             : 0,
                     {}};
    // Records the file with its reason instead of passages, along with the size and time seen.
    auto skip = [&](const std::string& note) {
        store_->skip_file(folder_id, name, seen, note);
        last_error = name + "：" + note;
        return true;
    };
    if (!checked) return skip(checked.error());
    auto known = store_->file_at(name);
    const std::optional<IndexedFile> before = known ? *known : std::nullopt;
    // Same size and modification time: taken as unchanged without opening the file, which keeps
    // the scan at start fast.
    if (!force && before && before->size == seen.size && before->mtime_ns == seen.mtime_ns)
        return true;
    if (static_cast<std::size_t>(seen.size) > options_.max_file_bytes)
        return skip("文件大于 " + megabytes(options_.max_file_bytes) + "，没有索引");
    auto bytes = read_bytes(*checked, options_.max_file_bytes);
    if (!bytes) return skip("无法读取这个文件");
    // Checked a second time because the file can have grown between stat and the read.
    if (bytes->size() > options_.max_file_bytes)
        return skip("文件大于 " + megabytes(options_.max_file_bytes) + "，没有索引");
    seen.hash = sha256_hex(*bytes);
    // The file was rewritten with the same content: only the stored size and time are renewed, and
    // its passages stay as they are.
    if (!force && before && before->hash == seen.hash) {
        store_->touch_file(before->id, seen);
        return true;
    }
    auto document = read_document(*format, *bytes, options_.read);
    // The document holds its own strings, so the raw file can be released before the passages
    // double the memory in use.
    bytes.reset();
    if (!document) return skip(document.error());
    const std::vector<Chunk> chunks = chunk_document(*document, options_.chunks);
    if (auto stored = store_->store_file(folder_id, name, seen, chunks); !stored) {
        log::error("knowledge index: " + stored.error());
        last_error = name + "：无法写入索引";
    } else if (!document->note.empty()) {
        last_error = name + "：" + document->note;
    }
    return true;
}

// In milliseconds for poll: the settling time while changes wait, -1 (no limit) with nothing to
// embed, 0 when a batch is due, otherwise what is left of the pause after a failure. Waiting
// changes come first, so embedding rests until they are applied.
int Indexer::poll_timeout() const {
    if (!changed_.empty()) return options_.settle_ms;
    if (!embedding_) return -1;
    if (!embed_retry_at_) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *embed_retry_at_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// One step of the work on vectors, kept small so that the loop can look for events in between.
// More means call again, Idle that nothing is left or no model is set, Failed that the same
// passages are tried again later.
Indexer::Embedding Indexer::embed_some() {
    if (options_.model == nullptr) return Embedding::Idle;
    VectorStore vectors(*db_);
    const std::string model = vectors.model();
    if (model.empty()) return Embedding::Idle;
    // A new model's vectors replace the old ones: those go first, a batch at a time.
    auto dropped = vectors.drop_other_models(model, 256);
    if (!dropped) return Embedding::Failed;
    // Nothing new is embedded until the old vectors are all gone; each batch dropped counts as a
    // step of its own.
    if (!*dropped) return Embedding::More;
    auto missing = vectors.missing(model, options_.embed_batch);
    if (!missing) return Embedding::Failed;
    if (missing->empty()) return Embedding::Idle;
    std::vector<std::int64_t> ids;
    std::vector<std::string> texts;
    for (auto& [id, text] : *missing) {
        ids.push_back(id);
        texts.push_back(std::move(text));
    }
    auto embedded = options_.model->embed(texts, model, nullptr);
    // Vectors are matched to passages by position, so a different count makes the whole batch
    // unusable.
    if (!embedded || embedded->size() != ids.size()) {
        const std::string why = embedded ? "返回的向量个数不对" : embedded.error();
        log::warn("knowledge index: no vectors: " + why);
        vectors.set_error(why);
        return Embedding::Failed;
    }
    if (auto stored = vectors.store(model, ids, *embedded); !stored) {
        log::error("knowledge index: " + stored.error());
        return Embedding::Failed;
    }
    vectors.set_error("");
    return Embedding::More;
}

void Indexer::watch_tree(const fs::path& dir) {
    if (inotify_fd_ < 0) return;
    // Adding a folder that is already watched returns the same descriptor, so repeated scans only
    // refresh its entry. A folder that cannot be watched is still indexed by scans.
    const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kWatchMask);
    if (wd >= 0) watches_[wd] = dir;
}

void Indexer::read_events() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
        // The descriptor does not block: a read that fails with nothing left is the normal end of
        // the loop.
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events vary in length: len is the size of the padded name behind the header. The
            // step is taken before any `continue`, or the loop would stay on the same event.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Must be tested before the lookup by descriptor, since an overflow event belongs to
            // no watch.
            if (event->mask & IN_Q_OVERFLOW) {
                // Changes were lost: every folder is compared with the disk again.
                for (const auto& [root, id] : folders_) changed_.insert(root);
                continue;
            }
            // The kernel has dropped this watch, for example because the folder was deleted, so
            // its entry must go too.
            if (event->mask & IN_IGNORED) {
                watches_.erase(event->wd);
                continue;
            }
            const auto dir = watches_.find(event->wd);
            // An event without a name is about the watched folder itself, not about something in
            // it.
            if (dir == watches_.end() || event->len == 0) continue;
            const fs::path path = dir->second / event->name;
            if (!hidden(path)) changed_.insert(path);
        }
    }
}

// The id of the indexed folder that holds the path, or 0 if there is none. If one folder lies
// within another, the longer root wins. The '/' check keeps "/a/docs2/x" out of "/a/docs".
std::int64_t Indexer::folder_of(const fs::path& path) const {
    std::int64_t found = 0;
    std::size_t best = 0;
    for (const auto& [root, id] : folders_) {
        const std::string prefix = root.string();
        const std::string text = path.string();
        const bool inside =
            text == prefix ||
            (text.starts_with(prefix) && text.size() > prefix.size() && text[prefix.size()] == '/');
        if (inside && prefix.size() >= best) {
            found = id;
            best = prefix.size();
        }
    }
    return found;
}

void Indexer::apply_changes() {
    // Taken out as a whole, so that changed_ is empty while this batch is worked on; clear() makes
    // sure of it, as a moved-from set has no guaranteed content.
    const std::set<fs::path> changed = std::move(changed_);
    changed_.clear();
    for (const fs::path& path : changed) {
        // Paths not reached are not lost for good: the next start compares every folder with the
        // disk.
        if (stopping_.load()) return;
        const std::int64_t folder_id = folder_of(path);
        if (folder_id == 0) continue;
        std::string last_error;
        std::error_code ec;
        // Does not follow links, in line with walk: a link to a folder is not entered but goes to
        // index_file, which turns it away as not a regular file.
        const auto status = fs::symlink_status(path, ec);
        if (fs::is_directory(status)) {
            // A folder moved or made here: everything in it is new.
            walk(
                path, [this](const fs::path& dir) { watch_tree(dir); },
                [&](const fs::path& file) { index_file(folder_id, file, false, last_error); },
                stopping_);
        } else if (fs::exists(status)) {
            // An unchanged file costs little here, since index_file stops at its size and time.
            index_file(folder_id, path, false, last_error);
        } else if (auto known = store_->files_of(folder_id)) {
            // Gone: the file itself, or a folder with everything that was in it.
            const std::string text = path.string();
            // Whether the missing path was a file or a folder can no longer be asked, so both are
            // matched. The '/' test keeps "/a/bc" when "/a/b" is gone; a longer name that starts
            // with the text has a character at that position.
            for (const auto& [id, file] : *known) {
                if (file == text || (file.starts_with(text) && file[text.size()] == '/'))
                    store_->remove_file(id);
            }
        }
        // Writes only when there is something to report, so a change that went well leaves the
        // folder's state alone.
        if (!last_error.empty()) store_->finish_scan(folder_id, last_error);
    }
}

}  // namespace tovak::knowledge
