/*
 * Drives the task scheduler over a test database and checks when tasks run, what is recorded and
 * what is reported. Most tests move a clock by hand and call run_due themselves, so days pass at
 * once and nothing depends on timing. A task goes into the store with its next run time; the
 * scheduler finds it due, calls the runner, saves the outcome and sets the next time. The last
 * test starts the real thread instead and coordinates with it through a mutex and a condition
 * variable.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "agents_test_support.h"
#include "local_time_support.h"
#include "scheduler/task_scheduler.h"

namespace tovak::scheduler {
namespace {

using testing_support::local;

struct Call {
    std::int64_t task_id;
    std::string at;  // local time as shown to the user
};

// A clock the test moves, a runner that records its calls and fails tasks listed in `failing`,
// and a notifier that keeps what it was told.
class SchedulerTest : public ::testing::Test {
  protected:
    // The store refers to the database, so the database member must stay declared before it:
    // members are built in that order and destroyed in reverse.
    SchedulerTest() : db_(testing_support::user_data_db()), store_(*db_) {}

    // Each scheduler made here shares the database and the recording members. Making a second one
    // therefore stands for a server restart, where only what was saved carries over.
    std::unique_ptr<TaskScheduler> make_scheduler() {
        return std::make_unique<TaskScheduler>(
            *db_, [this] { return now_; },
            [this](const ScheduledTask& task, ports::ReplyWriter& out,
                   TimePoint at) -> tl::expected<void, std::string> {
                calls_.push_back({task.id, format_local_time(at)});
                // The hook runs before the cancel check, so a test can change the task in mid-run
                // and see whether the reply was cancelled by it.
                if (during_run_) during_run_(task);
                if (out.cancelled()) cancelled_.push_back(task.id);
                out.append("回复#" + std::to_string(task.id));
                // The reply text has already been written at this point, so a failed run is one
                // that produced output and then an error.
                if (failing_.count(task.id)) return tl::unexpected(std::string("连接被拒绝"));
                return {};
            },
            [this](std::string title, std::string body) {
                notices_.emplace_back(std::move(title), std::move(body));
            });
    }

    // Stores the task with its first run worked out from the current test clock. The schedule must
    // still have a run ahead: a one-time task in the past would have no next time to dereference.
    std::int64_t add(Schedule schedule, std::string chain = "回显“x”") {
        ScheduledTask task;
        task.chain = std::move(chain);
        task.schedule = schedule;
        task.next_run_ms = to_millis(*next_run_after(schedule, now_));
        return store_.add_task(task, to_millis(now_)).value();
    }

    std::unique_ptr<storage::Database> db_;
    TaskStore store_;
    // The runner's clock reads this member at each call, so moving it takes effect in schedulers
    // that already exist.
    TimePoint now_ = local(2026, 1, 30, 23, 0);  // a Friday
    std::vector<Call> calls_;
    std::set<std::int64_t> failing_;
    // Empty unless a test sets it, and called with the task in the middle of its run.
    std::function<void(const ScheduledTask&)> during_run_;
    std::vector<std::int64_t> cancelled_;  // runs that saw their reply cancelled
    std::unique_ptr<TaskScheduler> scheduler_;
    std::vector<std::pair<std::string, std::string>> notices_;
};

TEST_F(SchedulerTest, EachFormFiresAtItsTimesAcrossADayAndAMonthChange) {
    const auto once = add({Repeat::Once, to_millis(local(2026, 1, 31, 10, 0)), 0, 0, 0, 0});
    const auto every = add({Repeat::EveryMinutes, to_millis(now_), 600, 0, 0, 0});
    const auto daily = add({Repeat::Daily, 0, 0, 0, 30, 0});
    const auto weekdays = add({Repeat::Weekdays, 0, 0, 9, 0, 0});
    const auto sunday = add({Repeat::Weekly, 0, 0, 9, 15, 0});
    auto scheduler = make_scheduler();

    // Minute by minute from Friday 23:00 to Monday 10:00, as the server's thread would wake.
    for (const TimePoint end = local(2026, 2, 2, 10, 0); now_ <= end;
         now_ += std::chrono::minutes(1)) {
        // The loop makes 3541 calls, one for each minute of 59 hours with both ends included. A
        // task that stayed due after its run would fire again a minute later and show up as an
        // extra entry.
        scheduler->run_due();
    }

    // Grouping by task keeps the order within each task without fixing the order of tasks that are
    // due in the same minute.
    std::map<std::int64_t, std::vector<std::string>> fired;
    for (const Call& call : calls_) fired[call.task_id].push_back(call.at);
    EXPECT_EQ(fired[once], (std::vector<std::string>{"2026-01-31 10:00（周六）"}));
    // 600 minutes is ten hours, so from Friday 23:00 the runs drift through the day: 09:00, 19:00,
    // 05:00, 15:00 and 01:00. The next would be Monday 11:00, after the loop ends.
    EXPECT_EQ(fired[every],
              (std::vector<std::string>{"2026-01-31 09:00（周六）", "2026-01-31 19:00（周六）",
                                        "2026-02-01 05:00（周日）", "2026-02-01 15:00（周日）",
                                        "2026-02-02 01:00（周一）"}));
    EXPECT_EQ(fired[daily],
              (std::vector<std::string>{"2026-01-31 00:30（周六）", "2026-02-01 00:30（周日）",
                                        "2026-02-02 00:30（周一）"}));
    EXPECT_EQ(fired[weekdays], (std::vector<std::string>{"2026-02-02 09:00（周一）"}));
    EXPECT_EQ(fired[sunday], (std::vector<std::string>{"2026-02-01 09:15（周日）"}));
    // On time, so none is late; the one-time task is done.
    const auto runs = store_.runs_after(0, 100).value();
    EXPECT_EQ(runs.size(), calls_.size());
    for (const auto& run : runs) EXPECT_FALSE(run.late);
    // A task without a next time stays in the store but is no longer due.
    EXPECT_FALSE(store_.task(once).value()->next_run_ms.has_value());
}

TEST_F(SchedulerTest, AMissedRunFiresOnceAfterARestartAndIsMarkedLate) {
    const auto daily = add({Repeat::Daily, 0, 0, 8, 0, 0});
    const auto once = add({Repeat::Once, to_millis(local(2026, 1, 31, 7, 0)), 0, 0, 0, 0});
    // At Friday 23:00 both tasks lie ahead, so this scheduler must leave them alone.
    make_scheduler()->run_due();
    ASSERT_TRUE(calls_.empty());

    // The machine was off for three days; a new server process starts.
    now_ = local(2026, 2, 3, 12, 0);
    auto restarted = make_scheduler();
    // The daily task has missed four mornings, 31 January to 3 February, yet it runs once. With
    // the one-time task that makes two runs.
    EXPECT_EQ(restarted->run_due(), 2);
    EXPECT_EQ(restarted->run_due(), 0);
    auto again = make_scheduler();
    // A further restart finds nothing due, which shows that the new times were saved in the
    // database and not just held in memory.
    EXPECT_EQ(again->run_due(), 0);

    ASSERT_EQ(calls_.size(), 2u);
    const auto runs = store_.runs_after(0, 10).value();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[0].late && runs[1].late);
    // The reply is matched to the run's own task id because the order of the two runs is not fixed
    // here.
    EXPECT_EQ(runs[0].reply, "回复#" + std::to_string(runs[0].task_id));
    // The next time is counted from the present, so the missed mornings are not made up one after
    // another.
    EXPECT_EQ(format_local_time(from_millis(*store_.task(daily).value()->next_run_ms)),
              "2026-02-04 08:00（周三）");
    EXPECT_FALSE(store_.task(once).value()->next_run_ms.has_value());
}

TEST_F(SchedulerTest, AFailedRunIsRecordedAndNotified) {
    const auto task = add({Repeat::EveryMinutes, to_millis(now_), 5, 0, 0, 0}, "Get请求“x”");
    failing_.insert(task);
    auto scheduler = make_scheduler();
    // Exactly the interval has passed, so the task is due to the minute and must not be marked
    // late.
    now_ += std::chrono::minutes(5);
    EXPECT_EQ(scheduler->run_due(), 1);

    const auto last = store_.last_run(task).value();
    // The outer value is the database's answer and the inner one is empty if the task has never
    // run, so this check must come before the fields are read.
    ASSERT_TRUE(last.has_value());
    EXPECT_FALSE(last->ok);
    EXPECT_FALSE(last->late);
    EXPECT_EQ(last->error, "连接被拒绝");
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].first, "定时任务失败");
    EXPECT_NE(notices_[0].second.find("任务#" + std::to_string(task)), std::string::npos);
    EXPECT_NE(notices_[0].second.find("连接被拒绝"), std::string::npos);
}

TEST_F(SchedulerTest, PausedTasksWaitAndATaskDeletedWhileRunningLeavesNothing) {
    const auto paused = add({Repeat::EveryMinutes, to_millis(now_), 5, 0, 0, 0});
    const auto deleted = add({Repeat::EveryMinutes, to_millis(now_), 5, 0, 0, 0});
    ASSERT_TRUE(store_.set_paused(paused, true, std::nullopt).value());
    // The deleted task is also made to fail. If its deletion went unnoticed, both a history row
    // and a failure notice would appear below.
    failing_.insert(deleted);
    // The user deletes the task from the list while its chain runs.
    scheduler_ = make_scheduler();
    // The row is deleted first and the scheduler told afterwards, from inside the run it has just
    // started. That call must cancel the reply in progress, and it must not block on the run that
    // makes it. The scheduler is a member here so that the hook can reach it.
    during_run_ = [this](const ScheduledTask& task) {
        ASSERT_TRUE(store_.delete_task(task.id));
        scheduler_->tasks_changed();
    };
    auto& scheduler = scheduler_;
    now_ += std::chrono::minutes(5);
    // The interrupted run still counts as one that was started, although it leaves no trace in the
    // store.
    EXPECT_EQ(scheduler->run_due(), 1);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].task_id, deleted);
    EXPECT_EQ(cancelled_, std::vector<std::int64_t>{deleted});
    EXPECT_FALSE(store_.task(deleted).value().has_value());
    EXPECT_TRUE(store_.runs_after(0, 10).value().empty());
    EXPECT_TRUE(notices_.empty());

    now_ += std::chrono::minutes(60);
    EXPECT_EQ(scheduler->run_due(), 0);
    // The paused task is the only one left, and it offers no next time for the scheduler to wait
    // for.
    EXPECT_FALSE(store_.earliest_next_run().value().has_value());
}

TEST_F(SchedulerTest, RunHistoryKeepsAMonthAndTheLatestReplies) {
    const auto task = add({Repeat::EveryMinutes, to_millis(now_), 1, 0, 0, 0});
    const std::int64_t day = 24 * 60 * 60 * 1000;
    const std::int64_t start = to_millis(now_);
    // A run from 40 days ago is older than the history kept, so recording later runs must remove
    // it: 26 are recorded and 25 remain.
    ASSERT_TRUE(store_.record_run({0, task, start - 40 * day, 1, true, false, "", "很久以前"}));
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(store_.record_run(
            {0, task, start + i * 60000, 1, true, false, "", "回复" + std::to_string(i)}));
    }
    const auto runs = store_.runs_after(0, 100).value();
    ASSERT_EQ(runs.size(), 25u);
    EXPECT_EQ(runs.front().reply, "");
    // Of the 25 runs only the latest 20 keep their reply. Indexes 0 to 4 are emptied but their
    // rows stay, and index 5 is the first with text.
    EXPECT_EQ(runs[4].reply, "");
    EXPECT_EQ(runs[5].reply, "回复5");
    EXPECT_EQ(runs.back().reply, "回复24");
}

// The real thread: it wakes when tasks change, and stopping cancels the chain it runs.
TEST(SchedulerThread, WakesOnChangeAndStopCancelsTheRunningChain) {
    auto db = testing_support::user_data_db();
    TaskStore store(*db);
    const TimePoint now = std::chrono::system_clock::now();
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool cancelled = false;

    TaskScheduler scheduler(
        *db, [now] { return now; },
        [&](const ScheduledTask&, ports::ReplyWriter& out,
            TimePoint) -> tl::expected<void, std::string> {
            // The hook is set before the start is announced, so the stop that follows cannot come
            // too early to reach it. It takes the same mutex as the wait below, which releases
            // that mutex while it sleeps.
            out.set_cancel_hook([&] {
                std::lock_guard lock(mutex);
                cancelled = true;
                changed.notify_all();
            });
            std::unique_lock lock(mutex);
            started = true;
            changed.notify_all();
            // The chain ends only when it is cancelled; a stop that merely waited for it would
            // hang here.
            changed.wait(lock, [&] { return cancelled; });
            return {};
        },
        {});
    // The thread starts with no tasks stored, so the change notice further down has to wake it.
    scheduler.start();

    ScheduledTask task;
    task.chain = "回显“x”";
    task.schedule = {Repeat::Daily, 0, 0, 8, 0, 0};
    // The task is made due at once, whatever its daily hour says, so the test does not wait for
    // eight o'clock.
    task.next_run_ms = to_millis(now);
    const auto id = store.add_task(task, to_millis(now)).value();
    scheduler.tasks_changed();
    {
        // The lock is held only within this block. Keeping it during the stop would leave the
        // cancel hook waiting for the mutex. The time limit turns a thread that does not wake into
        // a failure instead of a hang.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return started; }));
    }
    scheduler.stop();

    EXPECT_TRUE(cancelled);
    const auto last = store.last_run(id).value();
    ASSERT_TRUE(last.has_value());
    // The runner returned success after the cancel, yet the run must be recorded as failed,
    // because the stop cut it short.
    EXPECT_FALSE(last->ok);
    EXPECT_EQ(last->error, "服务停止，运行被中断");
}

}  // namespace
}  // namespace tovak::scheduler
