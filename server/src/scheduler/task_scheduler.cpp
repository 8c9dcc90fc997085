/*
 * Works through due tasks one at a time: the store lists them, each gets its next run time stored,
 * then the runner executes its chain into a `CapturedReply` and the outcome goes back to the
 * store. The thread alternates between such a pass and a wait on `wake_`. `run_mutex_` is taken
 * before `mutex_` and held for the whole pass, while `mutex_` is released during a chain so that
 * `stop` and `tasks_changed` can reach the running reply and cancel it.
 */
#include "scheduler/task_scheduler.h"

#include <algorithm>

#include "util/log.h"
#include "util/text.h"

namespace tovak::scheduler {

namespace {

// A safety net for clock changes the wait does not notice; tasks are not due more often.
constexpr std::chrono::minutes kLongestSleep{10};

}  // namespace

// Text arriving after a cancel is dropped, so the run record keeps what was written up to that
// moment.
void CapturedReply::append(std::string_view piece) {
    std::lock_guard lock(mutex_);
    if (!cancelled_) text_ += piece;
}

void CapturedReply::replace(std::string full_text) {
    std::lock_guard lock(mutex_);
    if (!cancelled_) text_ = std::move(full_text);
}

std::string CapturedReply::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void CapturedReply::set_html(std::string_view message, std::string_view title,
                             std::string_view html) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    text_ = std::string(message) + "\n\n#### " + std::string(title) + "\n\n" + std::string(html);
}

bool CapturedReply::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void CapturedReply::set_cancel_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

// The hook is copied under the lock and called outside it, because a hook that reads or writes
// this reply would otherwise deadlock on `mutex_`. The early return lets the hook run at most
// once.
void CapturedReply::cancel() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        hook = hook_;
    }
    if (hook) hook();
}

TaskScheduler::TaskScheduler(storage::Database& db, Clock clock, TaskRunner runner,
                             Notifier notifier)
    : store_(db),
      clock_(std::move(clock)),
      runner_(std::move(runner)),
      notifier_(std::move(notifier)) {}

TaskScheduler::~TaskScheduler() { stop(); }

int TaskScheduler::run_due() {
    std::lock_guard run_lock(run_mutex_);
    const TimePoint now = clock_();
    auto due = store_.due(to_millis(now));
    if (!due) {
        log::error("scheduled tasks: " + due.error());
        return 0;
    }
    int runs = 0;
    for (const ScheduledTask& listed : *due) {
        // Paused, deleted or moved since the list was read: not due any more.
        auto current = store_.task(listed.id);
        if (!current || !*current || (*current)->paused ||
            (*current)->next_run_ms != listed.next_run_ms) {
            continue;
        }
        const ScheduledTask& task = **current;
        CapturedReply reply;
        {
            // Registered under the same lock `stop` takes, so a stop either comes first or
            // reaches this run.
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            running_ = &reply;
            running_task_ = task.id;
        }
        // Not empty here: `due` lists only tasks with a next run, and the check above found the
        // same value again.
        const TimePoint due_at = from_millis(*task.next_run_ms);
        const TimePoint started = clock_();
        const bool late = started - due_at > kLateAfter;
        // Counts from the actual start, not the due time. An every-30-minutes task due at 10:00
        // but started at 11:10 skips 10:30 and 11:00.
        const auto next = next_run_after(task.schedule, started);
        if (auto moved =
                store_.set_next_run(task.id, next ? std::optional(to_millis(*next)) : std::nullopt);
            !moved) {
            // Without the next time stored the task could run again and again.
            log::error("scheduled task #" + std::to_string(task.id) + ": " + moved.error());
            std::lock_guard lock(mutex_);
            running_ = nullptr;
            continue;
        }
        auto outcome = runner_(task, reply, started);
        {
            // `reply` dies at the end of this iteration, so the pointer must be cleared first or a
            // later cancel would touch a dead object.
            std::lock_guard lock(mutex_);
            running_ = nullptr;
        }
        const TimePoint ended = clock_();
        TaskRun run;
        run.task_id = task.id;
        run.started_ms = to_millis(started);
        // The clock may be set back during a run; the duration then counts as 0.
        run.duration_ms = std::max<std::int64_t>(0, to_millis(ended) - run.started_ms);
        run.ok = outcome.has_value() && !reply.cancelled();
        run.late = late;
        run.error = outcome ? (reply.cancelled() ? "服务停止，运行被中断" : "") : outcome.error();
        run.reply = reply.text();
        ++runs;
        auto recorded = store_.record_run(run);
        if (!recorded) {
            log::error("scheduled task #" + std::to_string(task.id) + " run: " + recorded.error());
        } else if (!*recorded) {
            continue;  // deleted while it ran: nothing to report about it
        }
        log::info("scheduled task #" + std::to_string(task.id) + (run.ok ? " ran" : " failed") +
                  (late ? " (late)" : "") + " in " + std::to_string(run.duration_ms) + " ms");
        if (!run.ok && notifier_) {
            notifier_("定时任务失败", "任务#" + std::to_string(task.id) + "“" +
                                          util::ellipsize(task.chain, 40) + "”：" +
                                          util::ellipsize(run.error, 120));
        }
    }
    return runs;
}

// Does nothing when the thread exists or after `stop`: `stopping_` is not reset, so a stopped
// scheduler stays stopped.
void TaskScheduler::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { loop(); });
}

bool TaskScheduler::stop(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    if (running_) running_->cancel();
    wake_.notify_all();
    if (!thread_.joinable()) return true;
    if (!wake_.wait_for(lock, grace, [this] { return finished_; })) {
        thread_.detach();
        return false;
    }
    lock.unlock();
    thread_.join();
    return true;
}

void TaskScheduler::tasks_changed() {
    {
        std::lock_guard lock(mutex_);
        changed_ = true;
        if (running_) {
            auto still = store_.task(running_task_);
            // Only a successful lookup that finds no task cancels the run; a failed read leaves it
            // going.
            if (still && !*still) running_->cancel();
        }
    }
    wake_.notify_all();
}

void TaskScheduler::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Cleared before the pass, so a change during `run_due` or the query below causes another
        // round instead of a sleep on an outdated time.
        changed_ = false;
        lock.unlock();
        run_due();
        auto next = store_.earliest_next_run();
        lock.lock();
        if (stopping_ || changed_) continue;
        TimePoint until = clock_() + kLongestSleep;
        // At 10:00 with the next run at 10:03 the thread wakes at 10:03; with the next run at
        // 12:00 it wakes at 10:10 and looks again.
        if (next && *next) until = std::min(until, from_millis(**next));
        wake_.wait_until(lock, until, [this] { return stopping_ || changed_; });
    }
    finished_ = true;
    wake_.notify_all();
}

}  // namespace tovak::scheduler
