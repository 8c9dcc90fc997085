/*
 * Checks how a page's command travels from its name and JSON arguments to exactly one settled
 * reply. The dispatcher looks up the name, decodes the declared keys and then runs the handler on
 * the calling thread or on a worker. A worker's outcome comes back as a step posted to the main
 * queue, so those tests must drain MainQueue before they look at the reply. Main-thread commands
 * settle without draining. The last tests check the real command table and run two of its commands
 * against test services.
 */
#include "bridge/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "bridge/command_table.h"
#include "bridge/worker_pool.h"
#include "test_services.h"

namespace tovak::bridge {
namespace {

using nlohmann::json;

// Keeps the outcome of one command. The value and the message are separate optionals, so a test
// can tell which way the reply went and that the other stayed empty.
struct RecordingReply : platform::BridgeReply {
    void resolve_json(const std::string& value) override {
        ++settle_count;
        resolved = value;
    }
    void reject(const std::string& message) override {
        ++settle_count;
        rejected = message;
    }
    // Counts both kinds of settling, so a reply that is resolved and then rejected also shows up
    // as 2.
    int settle_count = 0;
    std::optional<std::string> resolved;
    std::optional<std::string> rejected;
};

// Stands in for the main loop: posted steps run only when the test drains the queue.
class MainQueue {
  public:
    // The returned function keeps a pointer to this queue, so the queue must outlive whatever
    // holds the function. It may be called from any thread, because the push is made under the
    // lock.
    std::function<void(std::function<void()>)> poster() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        };
    }
    // Runs posted steps until `done` holds (or gives up after ~5 s).
    void run_until(const std::function<bool()>& done) {
        // The condition is tested before the queue is touched: if it already holds, posted steps
        // stay queued and do not run.
        for (int round = 0; round < 5000 && !done(); ++round) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(mutex_);
                // Steps are swapped out and run without the lock. A step that posts another one
                // would otherwise lock the same non-recursive mutex twice. Steps posted during a
                // batch wait for the next round.
                batch.swap(tasks_);
            }
            for (auto& task : batch) {
                task();
            }
            // Skips the pause once the condition holds. Otherwise the millisecond gives the
            // workers time to finish and post.
            if (!done()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

// Shares one set of services, a pool of two workers and a queue between the dispatchers a test
// makes. The thread that runs the test plays the main thread.
class DispatcherTest : public ::testing::Test {
  protected:
    DispatcherTest() : pool_(2) {}

    // The second member of the table, the builtins, stays empty, so these dispatchers know just
    // the commands passed in.
    Dispatcher make(std::vector<Command> commands) {
        return Dispatcher(CommandTable{std::move(commands), {}}, services_.get(), pool_,
                          main_.poster());
    }

    // Joins its three arguments so that a swapped or lost one shows in the result. It reads them
    // with at() and no checks of its own, because the dispatcher must have found all declared keys
    // before the handler starts.
    Command echo_subdir(RunsOn runs_on = RunsOn::main_thread) {
        return Command{"save_session_file",
                       {"content", "sessionid", "subdir"},
                       runs_on,
                       [this](CommandContext&, const CommandArgs& args) -> CommandResult {
                           // Lets the error tests prove that a refused call never got as far as
                           // the handler.
                           ++runs_;
                           return json(args.at("content") + "|" + args.at("sessionid") + "|" +
                                       args.at("subdir"));
                       }};
    }

    test_support::TestServices services_{std::filesystem::temp_directory_path() /
                                         "tovak-dispatcher-test-unused"};
    WorkerPool pool_;
    MainQueue main_;
    // Atomic because the handler may run on a worker while the test reads the count.
    std::atomic<int> runs_ = 0;
};

TEST_F(DispatcherTest, UnknownNameIsRejectedWithTheExactText) {
    auto dispatcher = make({echo_subdir()});
    // Names must match exactly: a capital letter or a trailing space is enough to miss.
    // "clear_cache" fails here because this table does not hold it. The empty name gives "command
    // not found" with two spaces.
    for (const std::string name : {"clear_cache", "Save_session_file", "save_session_file ", ""}) {
        auto reply = std::make_shared<RecordingReply>();
        dispatcher.dispatch(name, json::object(), reply);
        EXPECT_EQ(reply->rejected, "command " + name + " not found");
        EXPECT_EQ(reply->settle_count, 1);
    }
    EXPECT_EQ(runs_, 0);
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheFirstBadKeyAndRunNothing) {
    const std::string prefix = "invalid args `subdir` for command `save_session_file`: ";
    // Valid except for the missing subdir, so by itself it is the "missing required key" case.
    const json good = {{"content", "c"}, {"sessionid", "s"}};
    // Works on a copy of the good arguments, so each case differs from them in subdir alone.
    const auto with_subdir = [&](json value) {
        json args = good;
        args["subdir"] = std::move(value);
        return args;
    };
    const struct {
        json args;
        std::string error;
    } cases[] = {
        {with_subdir(4), prefix + "invalid type: integer `4`, expected a string"},
        {with_subdir(-7), prefix + "invalid type: integer `-7`, expected a string"},
        {with_subdir(4.5), prefix + "invalid type: floating point `4.5`, expected a string"},
        {with_subdir(true), prefix + "invalid type: boolean `true`, expected a string"},
        {with_subdir(nullptr), prefix + "invalid type: null, expected a string"},
        {with_subdir(json::array({"1"})), prefix + "invalid type: sequence, expected a string"},
        {with_subdir(json::object()), prefix + "invalid type: map, expected a string"},
        {good, prefix + "command save_session_file missing required key subdir"},
        // Keys are decoded in the declared order: the first failing one is reported.
        {json{{"sessionid", 1}, {"subdir", 2}},
         "invalid args `content` for command `save_session_file`: command save_session_file "
         "missing required key content"},
        {json{{"content", "c"}, {"sessionid", 1}, {"subdir", 2}},
         "invalid args `sessionid` for command `save_session_file`: invalid type: integer `1`, "
         "expected a string"},
        // Arguments that are not an object lack every key.
        {json::array(),
         "invalid args `content` for command `save_session_file`: command save_session_file "
         "missing required key content"},
        // Keys match exactly.
        {json{{"Content", "c"}, {"sessionid", "s"}, {"subdir", "0"}},
         "invalid args `content` for command `save_session_file`: command save_session_file "
         "missing required key content"},
    };
    // A worker command must report bad arguments in the same way. The queue is not drained here,
    // so decoding has to happen in dispatch itself, before anything is handed to the pool.
    for (const RunsOn runs_on : {RunsOn::main_thread, RunsOn::worker_pool}) {
        auto dispatcher = make({echo_subdir(runs_on)});
        for (const auto& [args, error] : cases) {
            auto reply = std::make_shared<RecordingReply>();
            dispatcher.dispatch("save_session_file", args, reply);
            EXPECT_EQ(reply->rejected, error) << args.dump();
            EXPECT_EQ(reply->settle_count, 1);
        }
    }
    EXPECT_EQ(runs_, 0);
}

TEST_F(DispatcherTest, SynchronousCommandSettlesBeforeDispatchReturnsAndIgnoresExtraKeys) {
    auto dispatcher = make({echo_subdir()});
    auto reply = std::make_shared<RecordingReply>();
    dispatcher.dispatch(
        "save_session_file",
        {{"content", "text"}, {"sessionid", "id"}, {"subdir", "4"}, {"extra", 1}, {"x", nullptr}},
        reply);
    // The reply receives serialized JSON, so the expected text includes the quotes around the
    // string.
    EXPECT_EQ(reply->resolved, json("text|id|4").dump());
    EXPECT_EQ(reply->settle_count, 1);
}

TEST_F(DispatcherTest, CommandErrorsAndExceptionsBecomeRejections) {
    auto dispatcher = make({
        Command{"fails",
                {},
                RunsOn::main_thread,
                [](CommandContext&, const CommandArgs&) -> CommandResult {
                    return tl::unexpected(std::string("读取失败: x"));
                }},
        Command{"throws",
                {},
                RunsOn::worker_pool,
                [](CommandContext&, const CommandArgs&) -> CommandResult {
                    // An exception that left a worker's thread function would end the process. The
                    // dispatcher has to catch it and use its what() text as the rejection.
                    throw std::runtime_error("boom");
                }},
    });
    auto failed = std::make_shared<RecordingReply>();
    dispatcher.dispatch("fails", json::object(), failed);
    EXPECT_EQ(failed->rejected, "读取失败: x");

    auto thrown = std::make_shared<RecordingReply>();
    dispatcher.dispatch("throws", json::object(), thrown);
    // The rejection of a worker command is posted to the queue, so without this drain the reply
    // would stay unsettled.
    main_.run_until([&] { return thrown->settle_count > 0; });
    EXPECT_EQ(thrown->rejected, "boom");
}

TEST_F(DispatcherTest, AsynchronousCommandsRunOnTheWorkersAndSettleOnTheMainThread) {
    const auto main_thread = std::this_thread::get_id();
    // Holds both handlers back until the test has seen that dispatch returned without waiting for
    // them.
    std::atomic<bool> release = false;
    std::set<std::thread::id> ran_on;
    std::mutex ran_on_mutex;
    auto dispatcher =
        make({Command{"slow",
                      {"n"},
                      RunsOn::worker_pool,
                      [&](CommandContext&, const CommandArgs& args) -> CommandResult {
                          {
                              // Both workers can be in this handler at once, and std::set has no
                              // locking of its own.
                              std::lock_guard lock(ran_on_mutex);
                              ran_on.insert(std::this_thread::get_id());
                          }
                          // If the command ran on the test's own thread, this loop would never
                          // end, because release is set only after both dispatch calls.
                          while (!release) {
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          }
                          return json(args.at("n"));
                      }}});

    // Notes the thread that settles the reply, which must be the one draining the queue and not
    // the worker that computed the value.
    struct MainThreadReply : RecordingReply {
        std::thread::id settled_on;
        void resolve_json(const std::string& value) override {
            settled_on = std::this_thread::get_id();
            RecordingReply::resolve_json(value);
        }
    };
    auto first = std::make_shared<MainThreadReply>();
    auto second = std::make_shared<MainThreadReply>();
    dispatcher.dispatch("slow", {{"n", "1"}}, first);
    dispatcher.dispatch("slow", {{"n", "2"}}, second);
    // Neither handler can have finished yet, so a count of 0 is certain here and does not depend
    // on timing.
    EXPECT_EQ(first->settle_count, 0) << "dispatch must return before the task ends";
    release = true;
    // Waits for both replies, since the handlers use this test's local variables by reference and
    // the two may finish in either order.
    main_.run_until([&] { return first->settle_count > 0 && second->settle_count > 0; });

    EXPECT_EQ(first->resolved, "\"1\"");
    EXPECT_EQ(second->resolved, "\"2\"");
    EXPECT_EQ(first->settled_on, main_thread);
    EXPECT_EQ(second->settled_on, main_thread);
    // Can be read without the mutex: both handlers have finished with the set, and their results
    // have passed through the queue's own lock.
    EXPECT_FALSE(ran_on.contains(main_thread));
}

// A dialog runs a nested event loop, so the page's next messages arrive while it is open (the
// fake dialog below dispatches them itself, as that loop would).
TEST_F(DispatcherTest, SynchronousCommandsRunOneAtATimeAndASecondDialogIsRefused) {
    std::vector<std::string> order;
    // What the page does while a dialog is open. It starts as a no-op because calling an empty
    // std::function would throw.
    std::function<void()> while_open = [] {};
    // Builds a fake dialog command that logs its opening and closing. The final true marks it as a
    // dialog, which is why a second one is refused and not queued.
    auto dialog = [&](std::string name) {
        return Command{
            name,
            {},
            RunsOn::main_thread,
            [&order, &while_open, name](CommandContext&, const CommandArgs&) -> CommandResult {
                order.push_back(name + " opens");
                // Takes the action out and leaves a no-op, so it runs for the first dialog only. A
                // later dialog would otherwise dispatch the same messages again.
                auto nested = std::exchange(while_open, [] {});
                nested();
                order.push_back(name + " closes");
                return json("/picked/by/" + name);
            },
            true};
    };
    auto dispatcher = make({dialog("open_file_dialog"), dialog("other_dialog"),
                            Command{"get_mk",
                                    {},
                                    RunsOn::main_thread,
                                    [&order](CommandContext&, const CommandArgs&) -> CommandResult {
                                        order.push_back("get_mk");
                                        return json("key");
                                    }}});

    auto second = std::make_shared<RecordingReply>();
    auto other = std::make_shared<RecordingReply>();
    auto key = std::make_shared<RecordingReply>();
    while_open = [&] {
        dispatcher.dispatch("open_file_dialog", json::object(), second);
        dispatcher.dispatch("get_mk", json::object(), key);
        dispatcher.dispatch("other_dialog", json::object(), other);
        // Refused at once; the others wait for the open dialog.
        EXPECT_EQ(second->rejected, kDialogAlreadyOpen);
        EXPECT_EQ(other->rejected, kDialogAlreadyOpen);
        // An ordinary main-thread command is neither refused nor run inside the open dialog. It
        // stays pending until the dialog's handler has returned.
        EXPECT_EQ(key->settle_count, 0);
    };
    auto first = std::make_shared<RecordingReply>();
    dispatcher.dispatch("open_file_dialog", json::object(), first);

    EXPECT_EQ(first->resolved, "\"/picked/by/open_file_dialog\"");
    // The waiting command was run before the outer dispatch returned, since nothing has drained
    // the queue in between.
    EXPECT_EQ(key->resolved, "\"key\"");
    // The refused dialog was settled once and for all: it is not kept and tried again after the
    // first one closes.
    EXPECT_EQ(second->settle_count, 1);
    // No entry of "other_dialog" appears, so its handler was never entered. "get_mk" comes after
    // "closes", which shows that the commands did not overlap.
    EXPECT_EQ(order, (std::vector<std::string>{"open_file_dialog opens", "open_file_dialog closes",
                                               "get_mk"}));

    // Once it has closed, the next dialog opens normally.
    auto later = std::make_shared<RecordingReply>();
    dispatcher.dispatch("other_dialog", json::object(), later);
    EXPECT_EQ(later->resolved, "\"/picked/by/other_dialog\"");
}

// The open dialog is the window's, like the save dialog: the command asks the window services
// and answers with what the user picked, or that the choice was cancelled.
TEST(CommandTableTest, OpenFileDialogAsksTheWindowServices) {
    // What the user picks, and the reply it must lead to. One of resolved and rejected stays
    // nullopt, so the comparison also proves that the other outcome did not happen.
    struct Case {
        std::optional<std::filesystem::path> picked;
        std::optional<std::string> resolved;
        std::optional<std::string> rejected;
    };
    const std::vector<Case> cases = {
        {"/home/user/报告.txt", "\"/home/user/报告.txt\"", std::nullopt},
        {std::nullopt, std::nullopt, "用户取消了选择"},
    };
    for (const auto& c : cases) {
        int opened = 0;
        bridge::WindowServices window;
        // Stands in for the window's dialog and counts its openings, so an answer given without
        // asking the window would fail the test.
        window.open_dialog = [&] {
            ++opened;
            return c.picked;
        };
        test_support::TestServices services(
            std::filesystem::temp_directory_path() / "tovak-open-dialog-test-unused",
            std::move(window));
        WorkerPool pool(1);
        MainQueue main;
        Dispatcher dispatcher(build_command_table(), services.get(), pool, main.poster());
        auto reply = std::make_shared<RecordingReply>();
        dispatcher.dispatch("open_file_dialog", json::object(), reply);
        // Drains the queue if the reply is not yet settled, so this test does not depend on how
        // the command delivers its answer.
        main.run_until([&] { return reply->settle_count > 0; });
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(reply->resolved, c.resolved);
        EXPECT_EQ(reply->rejected, c.rejected);
    }
}

TEST(CommandTableTest, RegistersAllTenCommandsWithTheirKeysAndThreads) {
    test_support::TestServices services(std::filesystem::temp_directory_path() /
                                        "tovak-command-table-test-unused");
    auto table = build_command_table();

    std::map<std::string, Command> by_name;
    for (auto& command : table.commands) {
        // Copies each command, because the table itself must stay whole until it is moved into the
        // dispatcher below.
        by_name.emplace(command.name, command);
    }
    // The order of the keys matters: they are decoded in this order, so it decides which key an
    // error names when several are bad.
    const std::map<std::string, std::pair<std::vector<std::string>, RunsOn>> expected = {
        {"get_mk", {{}, RunsOn::main_thread}},
        {"server_start", {{}, RunsOn::main_thread}},
        {"save_session_file", {{"content", "sessionid", "subdir"}, RunsOn::worker_pool}},
        {"read_session_file", {{"sessionid", "subdir"}, RunsOn::worker_pool}},
        {"read_file", {{"sessionid", "subdir"}, RunsOn::worker_pool}},
        {"clear_session_dir", {{"subdir"}, RunsOn::worker_pool}},
        {"delete_session_file", {{"sessionid", "subdir"}, RunsOn::worker_pool}},
        {"open_file_dialog", {{}, RunsOn::main_thread}},
        {"get_pasted_image", {{}, RunsOn::main_thread}},
        {"get_pasted_file_paths", {{}, RunsOn::main_thread}},
        {"clear_cache", {{}, RunsOn::main_thread}},
    };
    // With equal sizes, finding each expected name below also proves that no unexpected name is
    // registered.
    ASSERT_EQ(by_name.size(), expected.size());
    for (const auto& [name, shape] : expected) {
        // Stops the test here when a name is absent, since at() would otherwise throw in the lines
        // below.
        ASSERT_TRUE(by_name.contains(name)) << name;
        EXPECT_EQ(by_name.at(name).keys, shape.first) << name;
        EXPECT_EQ(by_name.at(name).runs_on, shape.second) << name;
        // Just the open dialog may carry this flag, because a flagged command is refused while
        // another dialog is open.
        EXPECT_EQ(by_name.at(name).opens_dialog, name == "open_file_dialog") << name;
    }

    std::set<std::string> builtins;
    for (const auto& builtin : table.builtins) {
        // Compared as a set, so the order in which builtins are registered does not matter.
        builtins.insert(builtin.op);
    }
    EXPECT_EQ(builtins, (std::set<std::string>{"dialog.save", "fs.writeTextFile",
                                               "fs.writeBinaryFile", "clipboard.writeText",
                                               "window.startDragging", "window.toggleMaximize"}));

    WorkerPool pool(1);
    MainQueue main;
    // The table is moved away here, so the checks that read it have to come before this line.
    Dispatcher dispatcher(std::move(table), services.get(), pool, main.poster());
    auto started = std::make_shared<RecordingReply>();
    dispatcher.dispatch("server_start", json::object(), started);
    // A command without a value still resolves, with the JSON text "null". The queue is not
    // drained, so the launch was made during dispatch.
    EXPECT_EQ(started->resolved, "null");
    EXPECT_EQ(services.launches(), 1);
}

}  // namespace
}  // namespace tovak::bridge
