// Runs scheduled tasks inside the server, whether or not a window is open. `run_due` runs what
// is due at the clock's time and is all tests need; `start` adds the thread of the real server,
// which sleeps until the next due time and wakes early on `tasks_changed` and `stop`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ports/reply_writer.h"
#include "scheduler/task_store.h"

namespace tovak::scheduler {

using Clock = std::function<TimePoint()>;

// Shows a desktop notification.
using Notifier = std::function<void(std::string title, std::string body)>;

// Runs one task's chain, writing its reply into `out`; returns the error when it failed.
using TaskRunner = std::function<tl::expected<void, std::string>(
    const ScheduledTask&, ports::ReplyWriter& out, TimePoint now)>;

// A reply that goes nowhere but into the run record: scheduled runs have no page polling them.
class CapturedReply final : public ports::ReplyWriter {
  public:
    void append(std::string_view piece) override;
    void replace(std::string full_text) override;
    std::string text() const override;
    void set_html(std::string_view message, std::string_view title, std::string_view html) override;
    bool cancelled() const override;
    void set_cancel_hook(std::function<void()> hook) override;
    void exclude_from_history() override {}
    void cancel();

  private:
    mutable std::mutex mutex_;
    std::string text_;
    bool cancelled_ = false;
    std::function<void()> hook_;
};

// A run that starts this long after its due time was missed (the server was not running).
inline constexpr std::chrono::minutes kLateAfter{2};

class TaskScheduler {
  public:
    TaskScheduler(storage::Database& db, Clock clock, TaskRunner runner, Notifier notifier);
    ~TaskScheduler();
    TaskScheduler(const TaskScheduler&) = delete;
    TaskScheduler& operator=(const TaskScheduler&) = delete;

    // Runs every task due now, once each, oldest due first. Before a task runs its next run is
    // moved past now, so a run that was missed several times runs once, and a run cut short by
    // a crash is not repeated. Returns the number of runs.
    int run_due();

    void start();
    // Stops the thread; a running chain is cancelled and its run recorded as it stands. False
    // when the chain did not stop within `grace`: the thread is left behind, so the caller must
    // end the process without destroying what the chain uses.
    bool stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
    // Tasks were added, changed or removed: the thread recomputes its wake-up time, and a run
    // whose task was deleted is cancelled.
    void tasks_changed();

  private:
    void loop();

    TaskStore store_;
    Clock clock_;
    TaskRunner runner_;
    Notifier notifier_;

    std::mutex run_mutex_;  // one run_due at a time

    std::mutex mutex_;
    std::condition_variable wake_;
    bool changed_ = false;
    bool stopping_ = false;
    bool finished_ = false;             // the thread has left its loop
    CapturedReply* running_ = nullptr;  // guarded by mutex_
    std::int64_t running_task_ = 0;     // guarded by mutex_
    std::thread thread_;
};

}  // namespace tovak::scheduler
