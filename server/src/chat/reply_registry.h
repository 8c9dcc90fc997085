#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ports/agent_services.h"
#include "storage/database.h"

namespace tovak::chat {

struct RegistryOptions {
    std::chrono::milliseconds long_poll{1000};  // how long a poll waits for news
    std::chrono::milliseconds persist_interval{
        200};                                // unpolled growing replies are saved this often
    std::chrono::minutes keep_finished{10};  // then polls are answered from the disk
    // Then a reply is forgotten: long enough for a page that was closed or asleep meanwhile
    // to fetch it, short enough that the disk holds no archive of everyone's answers.
    std::chrono::hours keep_saved{6};
    int max_history = 32;  // exchanges sent along, at most
    // How long a cleared kind's history can be taken back; the page offers it for less.
    std::chrono::milliseconds clear_undo{30000};
};

// The note a reply gets when the server stopped while it was being written.
inline constexpr std::string_view kInterruptedNote =
    "\n\n⚠️ "
    "回复没有完成：服务在生成过程中停止了，以上是已保存的内容。";

// What a reply the user stopped (`cl`) ends with.
inline constexpr std::string_view kStoppedMark = "\n\n⏹ 已停止";

// The whole reply to an empty (or blank) input.
inline constexpr std::string_view kEmptyInputReply = "请先输入要说的话。";

class LiveReply;

// All replies by `mid`: starts turns on worker threads, answers polls (long poll), cancels,
// keeps growing replies in the database and resumes them after a restart.
class ReplyRegistry {
  public:
    ReplyRegistry(storage::Database& db, ports::AgentRegistry& agents,
                  ports::AgentServices& services, RegistryOptions options = {});
    ~ReplyRegistry();
    ReplyRegistry(const ReplyRegistry&) = delete;
    ReplyRegistry& operator=(const ReplyRegistry&) = delete;

    // Creates the tables and closes replies cut off by a previous run with the note.
    storage::Result<void> init();

    // `chatmsg`: a new reply for turn.mid (replacing an older one of that mid); false once
    // the server is stopping.
    bool start(ports::Turn turn);

    // `chatmsg2`: the whole text (+ end marker when done), or "" when nothing is new. The text
    // answered is saved first.
    // With `len`, "new" means the text's size differs from it; without, a change not yet
    // answered to a poll without `len`.
    std::string poll(std::string_view mid, std::optional<std::size_t> len);
    // The same answer when there is one without waiting; nothing when the poll would wait.
    std::optional<std::string> poll_at_once(std::string_view mid, std::optional<std::size_t> len);

    // `cl`: ends the reply with its text so far; the answer is shown as a toast.
    std::string cancel(std::string_view mid);

    // The last `count` finished exchanges of a kind, oldest first.
    std::vector<std::pair<std::string, std::string>> history(std::string_view ctype, int count);

    // `clearhistory`: the user emptied the conversation of a kind, so none of its earlier
    // exchanges (nor those of replies still being written) are sent along any more.
    // The cleared exchanges stay out of every history and are forgotten for good by the next
    // clearing, or once `clear_undo` has passed.
    storage::Result<void> clear_history(std::string_view ctype);
    // Takes the latest clearing of a kind back, within `clear_undo`: true when its exchanges are
    // in the history again. False (nothing changed) after that, or when the kind has had new
    // exchanges since.
    storage::Result<bool> restore_history(std::string_view ctype);
    // The page removed or replaced these replies: their exchanges no longer reach the model, and
    // replies of these mids still being written never enter the history.
    storage::Result<void> forget(std::string_view ctype, const std::vector<std::string>& mids);

    // Ends every running reply with the interrupted note and saves it; stops the saver.
    // Returns false when some agent did not return in time.
    bool shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  private:
    friend class LiveReply;
    void run_turn(std::shared_ptr<LiveReply> reply, ports::Turn turn);
    void finish(LiveReply& reply, std::string_view note);
    void persist(LiveReply& reply);
    void record_exchange(const LiveReply& reply, std::string_view input);
    void exclude_live(std::string_view ctype, const std::vector<std::string>* mids);
    storage::Result<void> forget_cleared(std::string_view ctype, std::int64_t before);
    void saver_loop();
    void forget_old_replies();
    std::string poll_waiting(std::string_view mid, std::optional<std::size_t> len,
                             std::chrono::milliseconds wait);
    std::shared_ptr<LiveReply> find(std::string_view mid);

    storage::Database& db_;
    ports::AgentRegistry& agents_;
    ports::AgentServices& services_;
    RegistryOptions options_;

    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<LiveReply>> replies_;
    std::condition_variable saver_wake_;
    bool stopping_ = false;
    std::thread saver_;

    std::mutex workers_mutex_;
    std::condition_variable workers_done_;
    int running_workers_ = 0;
};

}  // namespace tovak::chat
