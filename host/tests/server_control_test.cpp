/*
 * Tests finding, detecting and launching the server process. The path and scan tests are pure:
 * they feed made-up process lists to is_server_running and ServerControl, and record launches in a
 * vector. The LaunchDetachedTest cases start real shells through platform::launch_detached; each
 * shell describes its own process in a report file, which the test waits for and then compares
 * with its own process. Those tests also inspect this process's children and descriptors, so what
 * they open must be closed or restored before the checks that depend on it.
 */
#include "server_control/server_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tovak::server_control {
namespace {

using platform::ProcessEntry;

// The last name of the Host's path is replaced and the rest normalized. A bare "tovakmate" names
// no folder, so the result is empty, and is_server_running matches nothing for an empty path.
TEST(ServerPathTest, SitsBesideTheHostExecutable) {
    EXPECT_EQ(server_path_beside("/opt/Tovak/bin/tovakmate"), "/opt/Tovak/bin/TovakServer");
    EXPECT_EQ(server_path_beside("/opt//Tovak/./tovakmate"), "/opt/Tovak/TovakServer");
    EXPECT_EQ(server_path_beside("tovakmate"), "");
}

TEST(LaunchScanTest, MatchesWholePathsIgnoringLetterCase) {
    const std::string server = "/opt/Tovak/TovakServer";
    const struct {
        std::vector<ProcessEntry> processes;
        bool running;
    } cases[] = {
        {{{1, "/sbin/init"}, {40, "/opt/Tovak/TovakServer"}}, true},
        {{{40, "/OPT/tovak/tovakserver"}}, true},
        {{{40, "/opt//Tovak/./TovakServer"}}, true},
        // A copy in another folder, a longer or shorter path, a deleted binary: not the server.
        {{{41, "/home/u/Tovak/TovakServer"}}, false},
        {{{42, "/opt/Tovak/TovakServer2"}}, false},
        {{{43, "/opt/Tovak"}}, false},
        {{{44, "/opt/Tovak/TovakServer (deleted)"}}, false},
        // Processes whose path could not be read never match.
        {{{45, ""}}, false},
        {{}, false},
    };
    for (const auto& [processes, running] : cases) {
        // An empty list has no back(), so it gets a label of its own in the failure message.
        EXPECT_EQ(is_server_running(server, processes), running)
            << (processes.empty() ? "(none)" : processes.back().executable_path);
    }
    // Letter case is ignored beyond ASCII too: "Ä" matches "ä". In the next check both paths are
    // empty, and being equal is still not a match.
    EXPECT_TRUE(is_server_running("/opt/Ärger/TovakServer", {{7, "/opt/ärger/TOVAKSERVER"}}));
    EXPECT_FALSE(is_server_running("", {{7, ""}}));
}

TEST(LaunchScanTest, StartUpLaunchesOnlyWhenNoProcessRunsFromTheServerPath) {
    std::vector<ProcessEntry> processes = {{1, "/sbin/init"}, {2, "/usr/lib/other/TovakServer"}};
    std::vector<std::string> launched;
    // Both callbacks capture by reference, so a process added to the list later is seen by the
    // next launch_unless_running().
    ServerControl control([&] { return processes; },
                          [&](const std::string& path) { launched.push_back(path); });
    control.set_server_path("/opt/Tovak/TovakServer");

    control.launch_unless_running();
    EXPECT_EQ(launched, std::vector<std::string>{"/opt/Tovak/TovakServer"});

    // The path differs from the server path only in letter case, so it counts as running and the
    // launch count stays at 1.
    processes.push_back({3, "/opt/tovak/TOVAKSERVER"});
    control.launch_unless_running();
    EXPECT_EQ(launched.size(), 1u);

    // server_start does not look: it launches every time.
    control.start();
    control.start();
    EXPECT_EQ(launched.size(), 3u);
}

class LaunchDetachedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's folder.
        dir_ =
            std::filesystem::temp_directory_path() / ("tovak-launch-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Tries 500 times with 10 ms pauses, so about 5 seconds, and returns an empty text if no line
    // appears. It takes the first non-empty line it sees, so writers must put the finished file in
    // place with a rename.
    std::string wait_for_file(const std::filesystem::path& file) {
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(file);
            std::string line;
            if (std::getline(in, line) && !line.empty()) {
                return line;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    std::filesystem::path dir_;
};

TEST_F(LaunchDetachedTest, StartsAnOrphanThatInheritsNoDescriptorAndLeavesNoZombie) {
    // A descriptor without close-on-exec must not reach the server.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // dup2 never sets close-on-exec on the new descriptor, so a plain fork and exec would carry 57
    // into the shell.
    ASSERT_EQ(dup2(leaked, 57), 57);

    const auto report = dir_ / "report";
    const auto done = dir_ / "done";
    // In /proc/PID/stat field 4 is the parent's id and field 6 the session's. The report is
    // written to a ".tmp" name and then moved, so the waiting test cannot read half a line.
    const std::string script =
        "p=$(awk '{print $4}' /proc/$$/stat); s=$(awk '{print $6}' /proc/$$/stat);"
        "if [ -e /proc/$$/fd/57 ]; then f=leaked; else f=clean; fi;"
        "echo \"$p $s $$ $f [$1]\" > '" +
        report.string() + ".tmp' && mv '" + report.string() + ".tmp' '" + report.string() + "'";
    // After "-c" and the script, "sh" becomes $0 and the empty text becomes $1, which the report
    // prints between brackets as "[]".
    ASSERT_TRUE(platform::launch_detached("/bin/sh", {"-c", script, "sh", ""}));
    close(57);
    close(leaked);

    const std::string line = wait_for_file(report);
    ASSERT_FALSE(line.empty());
    long parent = 0;
    long session = 0;
    long pid = 0;
    std::string fds;
    std::string argument;
    std::istringstream(line) >> parent >> session >> pid >> fds >> argument;
    EXPECT_NE(parent, getpid()) << "the server must not be the Host's child";
    EXPECT_NE(session, getsid(0)) << "the server must leave the Host's session";
    EXPECT_NE(pid, 0);
    EXPECT_EQ(fds, "clean");
    EXPECT_EQ(argument, "[]");
    // The intermediate process was reaped: nothing is left to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A pipeline around the Host (`tovakmate | tee log`) ends when the Host ends, although the
// server it started keeps running.
TEST_F(LaunchDetachedTest, LeavesThePipeAroundTheHostToTheHost) {
    int pipe_ends[2];
    // Both pipe ends close on exec, but the copies placed on descriptors 1 and 2 below do not.
    // Those copies are the only way the pipe could reach the started process.
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_err = dup(STDERR_FILENO);
    dup2(pipe_ends[1], STDOUT_FILENO);
    dup2(pipe_ends[1], STDERR_FILENO);
    const auto report = dir_ / "streams";
    // The shell expands readlink before it redirects echo, so fd/1 is the output the shell was
    // started with. exec keeps the process id, so the id in the report is also that of sleep.
    const std::string script = "echo $$ $(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2) > '" +
                               report.string() + ".tmp' && mv '" + report.string() + ".tmp' '" +
                               report.string() + "'; exec sleep 30";
    const bool launched = platform::launch_detached("/bin/sh", {"-c", script});
    // The real output comes back before any assertion, so failure messages do not go into the
    // pipe. It also drops two of this process's three write ends; the close of pipe_ends[1] drops
    // the last one.
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    close(pipe_ends[1]);
    ASSERT_TRUE(launched);

    const std::string streams = wait_for_file(report);
    // The "server" (now sleep) is still running; only the pipe's reader is waiting.
    pollfd reader{pipe_ends[0], POLLIN, 0};
    // poll also returns 1 when data is waiting, so only the read of 0 bytes below proves the end
    // of the pipe. The two waits take at most about 10 seconds, well before sleep's 30 run out, so
    // the end cannot come from the server exiting.
    ASSERT_EQ(poll(&reader, 1, 5000), 1) << "the pipe stayed open";
    char byte = 0;
    EXPECT_EQ(read(pipe_ends[0], &byte, 1), 0) << "the pipe must reach its end";
    close(pipe_ends[0]);
    long pid = 0;
    std::string in;
    std::string out;
    std::string err;
    std::istringstream(streams) >> pid >> in >> out >> err;
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
    // Without a report pid stays 0, and kill(0, ...) would signal this test's own process group.
    if (pid > 0) {
        kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

TEST_F(LaunchDetachedTest, ReportsAFailedStartAndLeavesNothingBehind) {
    // No such file exists in the fresh folder, so the failed exec must come back to the caller as
    // false.
    EXPECT_FALSE(platform::launch_detached((dir_ / "TovakServer").string(), {""}));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace tovak::server_control
