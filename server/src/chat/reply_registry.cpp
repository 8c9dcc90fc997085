/*
 * Runs each chat turn on its own thread and keeps the growing reply both in memory, for pollers,
 * and in the database, for later. start() registers a LiveReply and launches a worker; the agent
 * writes into it, and each change raises a version that wakes pollers and shows what is unsaved. A
 * saver thread and the polls themselves write unsaved versions, and finished replies leave memory
 * after a while. Completed turns are also stored as exchanges, from which the next turn's history
 * is built. init() has to succeed before the first start(), and shutdown() ends open replies with
 * a note.
 */
#include "chat/reply_registry.h"

#include <algorithm>

#include "protocol/protocol.h"
#include "providers/thinking_fold.h"
#include "util/log.h"

namespace tovak::chat {
namespace {

// Wall-clock time, because these values are stored and compared after a restart. Durations within
// one run use the steady clock instead.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string with_end_marker(std::string text) {
    text.append(protocol::kEndMarker);
    return text;
}

// What a finished reply contributes to later turns' history: the visible answer only, as text.
std::string history_text(std::string_view marked) {
    // Keeps the string alive that the view below points into; the two must not be merged into one
    // expression.
    const std::string plain = protocol::without_marks(marked);
    std::string_view text = plain;
    if (text.starts_with(protocol::kHtmlMarker)) {
        // Keeps what stands between the first two markers. With M for the marker, "MhelloMrest"
        // gives "hello"; without a second marker, everything after the first is kept.
        const std::size_t start = protocol::kHtmlMarker.size();
        const std::size_t end = text.find(protocol::kHtmlMarker, start);
        text = text.substr(start,
                           end == std::string_view::npos ? std::string_view::npos : end - start);
    }
    return providers::strip_thinking(text);
}

// An empty string counts as blank. Only these four ASCII characters are skipped, so a full-width
// space is content.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// The state of one reply, shared by its worker, pollers, the saver and shutdown through shared
// pointers. mutex_ guards the text, its version counters and the finished flag. Once finished, the
// text is frozen: later writes by the agent are ignored without an error.
class LiveReply : public ports::ReplyWriter {
  public:
    LiveReply(std::string mid, std::string ctype, std::string input)
        : mid_(std::move(mid)), ctype_(std::move(ctype)), input_(std::move(input)) {}

    void append(std::string_view piece) override {
        if (piece.empty()) return;
        std::lock_guard lock(mutex_);
        // An agent may go on writing for a moment after its reply was cancelled; those pieces are
        // dropped here, so nothing follows the closing note.
        if (finished_) return;
        text_.append(piece);
        changed_locked();
    }

    void replace(std::string full_text) override {
        std::lock_guard lock(mutex_);
        // Setting the same text again is no change: the version stays, no poller wakes and nothing
        // is saved.
        if (finished_ || full_text == text_) return;
        text_ = std::move(full_text);
        changed_locked();
    }

    std::string text() const override {
        std::lock_guard lock(mutex_);
        return text_;
    }

    void set_html(std::string_view message, std::string_view title,
                  std::string_view html) override {
        replace(protocol::html_reply(message, title, html));
    }

    bool cancelled() const override { return cancelled_.load(); }

    void set_cancel_hook(std::function<void()> hook) override {
        // cancel() runs the hook under this mutex, so replacing the hook waits until a running one
        // has returned. For the same reason a hook must not set a hook itself.
        std::lock_guard lock(hook_mutex_);
        hook_ = std::move(hook);
    }

    void exclude_from_history() override { exclude_from_history_.store(true); }

    // Marks the reply cancelled and lets blocking work stop; the text stays as it is.
    void cancel() {
        // The flag goes first, so that work woken by the hook already sees cancelled() as true.
        cancelled_.store(true);
        std::lock_guard lock(hook_mutex_);
        if (hook_) hook_();
    }

    // Ends the reply once: closes a thinking fold left open, adds the note (the server's own
    // text, after any span of outside text left open), wakes pollers.
    bool finish(std::string_view note) {
        std::lock_guard lock(mutex_);
        // Worker, cancel and shutdown may all try to end the reply. The first one wins and its
        // note stands; the others get false and change nothing.
        if (finished_) return false;
        std::string closed = providers::close_open_thinking(text_);
        if (!note.empty()) closed = protocol::close_open_span(std::move(closed));
        if (closed != text_) text_ = std::move(closed);
        text_.append(note);
        // Set before the wake-up and under the same lock, so a woken poller sees the final text
        // and the end together.
        finished_ = true;
        finished_at_ = std::chrono::steady_clock::now();
        changed_locked();
        return true;
    }

    const std::string& mid() const { return mid_; }
    const std::string& ctype() const { return ctype_; }
    const std::string& input() const { return input_; }
    bool excluded() const { return exclude_from_history_.load(); }

    // Text, version and flag are copied under one lock, so the version recorded as saved really
    // belongs to the text that was written.
    struct Snapshot {
        std::string text;
        std::uint64_t version;
        bool finished;
    };
    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        return {text_, version_, finished_};
    }

    // Returns the whole text so far, with the end marker once finished, or nullopt if the time ran
    // out without news. A finished reply is answered at once whatever `len` says.
    std::optional<std::string> wait_for_news(std::optional<std::size_t> len,
                                             std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // `len` counts the text as the page received it, with its reply mark.
        auto news = [&] {
            // With a length, news means a different size: for a mark of m bytes and a text of 10,
            // a page sending m + 10 waits, and is answered when the text reaches 15. Without one,
            // news is a version later than the last given to a poll of that sort.
            if (finished_ || text_.empty()) return false;
            return len ? text_.size() + protocol::kReplyMark.size() != *len
                       : version_ > answered_without_len_;
        };
        // The condition is tested before sleeping, so a timeout of 0 simply looks once and
        // returns; poll_at_once() uses that.
        changed_.wait_for(lock, timeout, [&] { return finished_ || news(); });
        if (finished_) return with_end_marker(protocol::marked_reply(text_));
        if (!news()) return std::nullopt;
        if (!len) answered_without_len_ = version_;
        return protocol::marked_reply(text_);
    }

    // Held while a version of the text is taken and written, so that two savers (the saver
    // thread and a poll) never write an older text over a newer one.
    std::mutex& save_mutex() { return save_mutex_; }

    // Version 0 counts as saved, because start() has already tried to insert the row with an empty
    // text.
    bool needs_saving(std::uint64_t& version) const {
        std::lock_guard lock(mutex_);
        version = version_;
        return version_ != saved_version_;
    }
    void mark_saved(std::uint64_t version) {
        std::lock_guard lock(mutex_);
        // The maximum keeps the mark from moving backwards. If the text went from version 7 to 9
        // during the write, marking 7 leaves the reply in need of saving.
        saved_version_ = std::max(saved_version_, version);
    }
    bool evictable(std::chrono::steady_clock::time_point now, std::chrono::minutes keep) const {
        std::lock_guard lock(mutex_);
        // An unsaved reply stays in memory however old it is, so a failed write can be tried again
        // before the text is let go.
        return finished_ && saved_version_ == version_ && now - finished_at_ > keep;
    }

  private:
    void changed_locked() {
        ++version_;
        changed_.notify_all();
    }

    // Never changed after construction, which is why their getters take no lock.
    const std::string mid_;
    const std::string ctype_;
    const std::string input_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::uint64_t version_ = 0;
    // Shared by the polls that send no length: a version given to one of them is not news to the
    // next.
    std::uint64_t answered_without_len_ = 0;
    std::uint64_t saved_version_ = 0;
    bool finished_ = false;
    std::chrono::steady_clock::time_point finished_at_;

    std::mutex save_mutex_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> exclude_from_history_{false};
    // Separate from mutex_, so that a hook may itself read or write the reply's text.
    std::mutex hook_mutex_;
    std::function<void()> hook_;
};

ReplyRegistry::ReplyRegistry(storage::Database& db, ports::AgentRegistry& agents,
                             ports::AgentServices& services, RegistryOptions options)
    : db_(db), agents_(agents), services_(services), options_(options) {}

ReplyRegistry::~ReplyRegistry() { shutdown(std::chrono::milliseconds(0)); }

// The saver thread starts last, so a failure on the way returns with no thread running.
storage::Result<void> ReplyRegistry::init() {
    auto schema =
        db_.migrate("chat", {"CREATE TABLE replies (mid TEXT PRIMARY KEY, ctype TEXT NOT NULL,"
                             " text TEXT NOT NULL DEFAULT '', done INTEGER NOT NULL DEFAULT 0,"
                             " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                             "CREATE TABLE exchanges (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                             " mid TEXT NOT NULL UNIQUE, ctype TEXT NOT NULL, input TEXT NOT NULL,"
                             " reply TEXT NOT NULL, created_at INTEGER NOT NULL);"
                             "CREATE INDEX exchanges_by_kind ON exchanges(ctype, id);",
                             // Cleared exchanges stay a while, out of every history, so that the
                             // user can take the clearing back.
                             "ALTER TABLE exchanges ADD COLUMN cleared_at INTEGER;"});
    if (!schema) return schema;

    // A row not marked done at this point belongs to a process that ended mid-reply, and no worker
    // will complete it. It gets the interruption note here, so that a page resuming it receives an
    // end.
    auto cut_off = db_.query("SELECT mid, text FROM replies WHERE done = 0");
    if (!cut_off) return tl::unexpected(cut_off.error());
    for (const auto& row : *cut_off) {
        std::string text = protocol::close_open_span(providers::close_open_thinking(row.text(1)));
        text.append(kInterruptedNote);
        auto closed =
            db_.run("UPDATE replies SET text = ?2, done = 1, updated_at = ?3 WHERE mid = ?1",
                    {row.text(0), text, now_ms()});
        if (!closed) return tl::unexpected(closed.error());
    }
    if (!cut_off->empty())
        log::info("closed " + std::to_string(cut_off->size()) + " cut-off replies");

    // Runs after the cut-off replies were closed: those have just got a fresh updated_at and so
    // are not taken for old ones.
    forget_old_replies();

    saver_ = std::thread([this] { saver_loop(); });
    return {};
}

// Returns a shared pointer, so the reply stays usable for the caller even if the saver evicts it
// right afterwards.
std::shared_ptr<LiveReply> ReplyRegistry::find(std::string_view mid) {
    std::lock_guard lock(mutex_);
    auto it = replies_.find(std::string(mid));
    return it == replies_.end() ? nullptr : it->second;
}

bool ReplyRegistry::start(ports::Turn turn) {
    // The smaller of what the page asked for and the configured limit: with a limit of 20, a
    // request for 50 gets 20. It is read before this turn is registered, so the turn is not part
    // of its own history.
    turn.history = history(turn.ctype, std::min(turn.history_count, options_.max_history));
    auto reply = std::make_shared<LiveReply>(turn.mid, turn.ctype, turn.input);
    std::shared_ptr<LiveReply> replaced;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        // A repeated identifier replaces the earlier reply within one locked step, so a poll finds
        // either the old or the new one, not a gap.
        auto& slot = replies_[turn.mid];
        replaced = std::move(slot);
        slot = reply;
    }
    if (replaced) {
        // Done outside mutex_, since the cancel hook is foreign code. The reply's own finish() is
        // used, not the registry's, which would save the old text into the row that both replies
        // share.
        replaced->cancel();
        replaced->finish("");
    }
    const std::int64_t now = now_ms();
    // persist() only updates, so the row has to exist before the worker writes. A repeated
    // identifier resets the row but keeps created_at. A failure here is logged and the turn still
    // runs from memory.
    auto saved = db_.run(
        "INSERT INTO replies(mid, ctype, text, done, created_at, updated_at) "
        "VALUES(?1, ?2, '', 0, ?3, ?3) ON CONFLICT(mid) DO UPDATE SET ctype = excluded.ctype, "
        "text = '', done = 0, updated_at = excluded.updated_at",
        {turn.mid, turn.ctype, now});
    if (!saved) log::error("reply not saved: " + saved.error());
    {
        // Counted before the thread exists, so that shutdown() cannot see zero while a worker is
        // about to start.
        std::lock_guard lock(workers_mutex_);
        ++running_workers_;
    }
    // The thread is detached and running_workers_ is the only trace of it. It notifies while
    // holding the lock, so that shutdown() cannot return, and the registry go away, before
    // notify_all() is through.
    std::thread([this, reply, turn = std::move(turn)]() mutable {
        run_turn(std::move(reply), std::move(turn));
        std::lock_guard lock(workers_mutex_);
        --running_workers_;
        workers_done_.notify_all();
    }).detach();
    return true;
}

// Catches everything, because an exception leaving a thread would end the whole process. Failures
// are told to the page after whatever text was already written, and stay out of history. A reply
// meanwhile replaced under its identifier is not recorded either, as find() then returns the newer
// one.
void ReplyRegistry::run_turn(std::shared_ptr<LiveReply> reply, ports::Turn turn) {
    const auto started = std::chrono::steady_clock::now();
    try {
        if (is_blank(turn.input)) {
            // Nothing to pass on: no agent or model is asked about an empty input.
            reply->replace(std::string(kEmptyInputReply));
            reply->exclude_from_history();
        } else if (const ports::AgentHandler* handler = agents_.find(turn.ctype)) {
            (*handler)(turn, *reply, services_);
        } else {
            // Excluded from history because it is the server's own notice, not an answer a later
            // turn should build on.
            reply->replace("暂不支持这种对话类型。");
            reply->exclude_from_history();
        }
    } catch (const std::exception& e) {
        log::error(std::string("agent failed: ") + e.what());
        reply->append("\n\n❌ 处理这条消息时出错了，请稍后再试。");
        reply->exclude_from_history();
    } catch (...) {
        log::error("agent failed");
        reply->append("\n\n❌ 处理这条消息时出错了，请稍后再试。");
        reply->exclude_from_history();
    }
    // Into the history before the end is visible: the page may send its next turn at once.
    if (find(reply->mid()) == reply) record_exchange(*reply, turn.input);
    // Without effect if a cancel or the shutdown ended the reply first, so their note remains.
    finish(*reply, "");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    log::info("reply finished: kind " + turn.ctype + ", " +
              std::to_string(reply->snapshot().text.size()) + " bytes, " +
              std::to_string(elapsed.count()) + " ms");
}

void ReplyRegistry::finish(LiveReply& reply, std::string_view note) {
    // Only the caller that really ended the reply saves it.
    if (reply.finish(note)) persist(reply);
}

void ReplyRegistry::persist(LiveReply& reply) {
    // Held from the version check to the end of the write. A second saver waits here, then usually
    // finds nothing left to save and returns.
    std::lock_guard saving(reply.save_mutex());
    std::uint64_t version = 0;
    if (!reply.needs_saving(version)) return;
    // May already be newer than the version just tested, which is why its own version is the one
    // marked below.
    const auto snap = reply.snapshot();
    // Stored with the reply mark, because poll_waiting() later returns the row's text as it is and
    // adds just the end marker.
    auto saved = db_.run("UPDATE replies SET text = ?2, done = ?3, updated_at = ?4 WHERE mid = ?1",
                         {reply.mid(), protocol::marked_reply(snap.text),
                          static_cast<std::int64_t>(snap.finished), now_ms()});
    // The version stays unsaved, so the next saver round or poll tries again.
    if (!saved) {
        log::error("reply not saved: " + saved.error());
        return;
    }
    reply.mark_saved(snap.version);
}

void ReplyRegistry::record_exchange(const LiveReply& reply, std::string_view input) {
    if (reply.excluded()) return;
    const std::string answer = history_text(reply.snapshot().text);
    // Empty when nothing visible is left once thinking is stripped; such a turn would add a
    // question without an answer.
    if (answer.empty()) return;
    // A repeated identifier updates its row in place and keeps the id, and with it the position in
    // the history order.
    auto saved = db_.run(
        "INSERT INTO exchanges(mid, ctype, input, reply, created_at) VALUES(?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(mid) DO UPDATE SET ctype = excluded.ctype, input = excluded.input, "
        "reply = excluded.reply, created_at = excluded.created_at",
        {reply.mid(), reply.ctype(), std::string(input), answer, now_ms()});
    if (!saved) log::error("history not saved: " + saved.error());
    // Only the latest exchanges are ever sent along.
    (void)db_.run(
        "DELETE FROM exchanges WHERE ctype = ?1 AND id NOT IN "
        "(SELECT id FROM exchanges WHERE ctype = ?1 ORDER BY id DESC LIMIT 200)",
        {reply.ctype()});
}

// Takes the newest rows by descending id and turns them round, so the result runs from old to new:
// of ids 5 to 8 with a count of 2, the query gives 8, 7 and the caller gets 7, 8. A failed query
// gives an empty history, and the turn goes on without it.
std::vector<std::pair<std::string, std::string>> ReplyRegistry::history(std::string_view ctype,
                                                                        int count) {
    std::vector<std::pair<std::string, std::string>> out;
    if (count <= 0) return out;
    auto rows = db_.query(
        "SELECT input, reply FROM exchanges WHERE ctype = ?1 AND cleared_at IS NULL "
        "ORDER BY id DESC LIMIT ?2",
        {std::string(ctype), static_cast<std::int64_t>(count)});
    if (!rows) return out;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it)
        out.emplace_back(it->text(0), it->text(1));
    return out;
}

// Keeps replies still being written from entering the history after it was cleared or forgotten;
// their exchange is recorded only at the end of the turn. A null `mids` means the whole kind. Both
// callers do this before they touch the table.
void ReplyRegistry::exclude_live(std::string_view ctype, const std::vector<std::string>* mids) {
    std::lock_guard lock(mutex_);
    for (auto& [mid, reply] : replies_) {
        if (reply->ctype() != ctype) continue;
        if (mids && std::find(mids->begin(), mids->end(), mid) == mids->end()) continue;
        reply->exclude_from_history();
    }
}

// Deletes for good what was cleared strictly before the given moment; exchanges not cleared are
// left alone.
storage::Result<void> ReplyRegistry::forget_cleared(std::string_view ctype, std::int64_t before) {
    auto forgotten = db_.run(
        "DELETE FROM exchanges WHERE ctype = ?1 AND cleared_at IS NOT NULL AND cleared_at < ?2",
        {std::string(ctype), before});
    if (!forgotten) return tl::unexpected(forgotten.error());
    return {};
}

storage::Result<void> ReplyRegistry::clear_history(std::string_view ctype) {
    exclude_live(ctype, nullptr);
    // The comparison in forget_cleared() is strict, hence the now + 1: an exchange cleared in this
    // very millisecond, say at 1000, goes because 1000 < 1001.
    const std::int64_t now = now_ms();
    // A clearing that can no longer be taken back is final now: only the latest one can be.
    if (auto final = forget_cleared(ctype, now + 1); !final) return final;
    // The exchanges of one clearing share one time, so they expire together.
    auto cleared =
        db_.run("UPDATE exchanges SET cleared_at = ?2 WHERE ctype = ?1 AND cleared_at IS NULL",
                {std::string(ctype), now});
    if (!cleared) return tl::unexpected(cleared.error());
    return {};
}

storage::Result<bool> ReplyRegistry::restore_history(std::string_view ctype) {
    const std::int64_t now = now_ms();
    // Clearings from before this moment can no longer be undone and are deleted first; what still
    // carries a cleared_at afterwards may be restored.
    const std::int64_t undo_from = now - options_.clear_undo.count();
    if (auto final = forget_cleared(ctype, undo_from); !final) return tl::unexpected(final.error());
    // MIN over no rows is NULL, so COALESCE supplies a number. The smallest cleared id serves the
    // next test: clearing took the kind's whole visible history, so a visible row with a greater
    // id came later. With 4 to 6 cleared and 7 new, 7 > 4 refuses the restoring.
    auto counts = db_.query_one(
        "SELECT COUNT(*), COALESCE(MIN(id), 0) FROM exchanges WHERE ctype = ?1 AND cleared_at IS "
        "NOT NULL",
        {std::string(ctype)});
    if (!counts) return tl::unexpected(counts.error());
    if (!*counts || (*counts)->integer(0) == 0) return false;
    // Nothing half-restored: a kind that had new exchanges since the clearing keeps what it has.
    auto newer = db_.query_one(
        "SELECT COUNT(*) FROM exchanges WHERE ctype = ?1 AND cleared_at IS NULL AND id > ?2",
        {std::string(ctype), (*counts)->integer(1)});
    if (!newer) return tl::unexpected(newer.error());
    if (*newer && (*newer)->integer(0) > 0) return false;
    auto restored = db_.run(
        "UPDATE exchanges SET cleared_at = NULL WHERE ctype = ?1 AND cleared_at IS NOT NULL",
        {std::string(ctype)});
    if (!restored) return tl::unexpected(restored.error());
    return true;
}

// Deletes one identifier after another and stops at the first failure; those before it stay
// deleted. An identifier without a row is simply passed over.
storage::Result<void> ReplyRegistry::forget(std::string_view ctype,
                                            const std::vector<std::string>& mids) {
    exclude_live(ctype, &mids);
    for (const auto& mid : mids) {
        auto forgotten = db_.run("DELETE FROM exchanges WHERE ctype = ?1 AND mid = ?2",
                                 {std::string(ctype), mid});
        if (!forgotten) return tl::unexpected(forgotten.error());
    }
    return {};
}

std::optional<std::string> ReplyRegistry::poll_at_once(std::string_view mid,
                                                       std::optional<std::size_t> len) {
    // A zero wait, so no thread is held up. Finished and unknown replies get their full answer
    // here already.
    std::string answer = poll_waiting(mid, len, std::chrono::milliseconds(0));
    // Only a live reply with nothing new answers "": that poll waits.
    if (answer.empty()) return std::nullopt;
    return answer;
}

std::string ReplyRegistry::poll(std::string_view mid, std::optional<std::size_t> len) {
    return poll_waiting(mid, len, options_.long_poll);
}

// Looks in memory first and then in the table. The order loses nothing, since a reply is evicted
// only after its final text was saved.
std::string ReplyRegistry::poll_waiting(std::string_view mid, std::optional<std::size_t> len,
                                        std::chrono::milliseconds wait) {
    if (auto reply = find(mid)) {
        auto news = reply->wait_for_news(len, wait);
        if (!news) return {};
        // Whatever a poll shows must survive a crash of this process: the page keeps it and a
        // resumed reply must not come back shorter. Saving here costs one write per answered
        // poll rather than one per token.
        persist(*reply);
        return std::move(*news);
    }
    // A failed query is treated like an unknown reply below and ends the polling as well.
    auto row = db_.query_one("SELECT text FROM replies WHERE mid = ?1", {std::string(mid)});
    // An unknown reply (never started, or long forgotten) ends at once, so the page stops
    // polling and keeps what it has.
    if (!row || !*row) return std::string(protocol::kEndMarker);
    return with_end_marker((*row)->text(0));
}

std::string ReplyRegistry::cancel(std::string_view mid) {
    auto reply = find(mid);
    // An unknown reply and one that has ended get the same answer, since there is nothing to stop
    // in either case.
    if (!reply || reply->snapshot().finished) return "回复已经结束";
    reply->cancel();
    finish(*reply, kStoppedMark);
    return "已停止";
}

void ReplyRegistry::forget_old_replies() {
    // Only finished rows are removed, by the time of their last update. A failure is logged as a
    // warning, and the saver tries again after ten minutes or so.
    const std::int64_t cutoff =
        now_ms() -
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.keep_saved).count();
    if (auto forgotten =
            db_.run("DELETE FROM replies WHERE done = 1 AND updated_at < ?1", {cutoff});
        !forgotten)
        log::warn("old replies not removed: " + forgotten.error());
}

// Holds mutex_ while it looks at the map and releases it for database work, so that start() and
// polls are not held up by a slow write.
void ReplyRegistry::saver_loop() {
    std::unique_lock lock(mutex_);
    auto last_forgetting = std::chrono::steady_clock::now();
    while (!stopping_) {
        // There is no condition on this wait: an early wake-up merely brings the next round
        // forward, and a stop is noticed at the loop's head after the round.
        saver_wake_.wait_for(lock, options_.persist_interval);
        if (const auto now = std::chrono::steady_clock::now();
            now - last_forgetting > std::chrono::minutes(10)) {
            last_forgetting = now;
            lock.unlock();
            forget_old_replies();
            lock.lock();
        }
        // Shared pointers are collected under the lock so that the saving can happen without it,
        // even if a reply is replaced in the map meanwhile.
        std::vector<std::shared_ptr<LiveReply>> all;
        all.reserve(replies_.size());
        const auto now = std::chrono::steady_clock::now();
        for (auto it = replies_.begin(); it != replies_.end();) {
            if (it->second->evictable(now, options_.keep_finished)) {
                it = replies_.erase(it);
            } else {
                all.push_back(it->second);
                ++it;
            }
        }
        lock.unlock();
        for (auto& reply : all) persist(*reply);
        lock.lock();
    }
}

// Ends the open replies, then waits up to `grace` for the workers; false means some were still
// running when the time was up.
bool ReplyRegistry::shutdown(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<LiveReply>> all;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !saver_.joinable()) return true;
        // Set under the mutex that start() takes to register a reply, so none can be added after
        // the list below is made.
        stopping_ = true;
        for (auto& [mid, reply] : replies_) all.push_back(reply);
    }
    saver_wake_.notify_all();
    // The saver finishes its current round before this returns, so the last writes are made below
    // without it.
    if (saver_.joinable()) saver_.join();
    for (auto& reply : all) {
        if (reply->snapshot().finished) {
            // One more try for a finished reply whose last write failed; without unsaved changes
            // it does nothing.
            persist(*reply);
            continue;
        }
        // Ended with the note before the work is stopped: a stopped agent returns at once and
        // would otherwise end the reply first, without saying it was cut short.
        finish(*reply, kInterruptedNote);
        reply->cancel();
    }
    std::unique_lock lock(workers_mutex_);
    return workers_done_.wait_for(lock, grace, [this] { return running_workers_ == 0; });
}

}  // namespace tovak::chat
