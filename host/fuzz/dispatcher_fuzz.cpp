// libFuzzer target for the command dispatcher: an input is a command name, a newline and a JSON
// argument object. Every call must settle its promise exactly once, results must be JSON, and
// no file may appear or change outside the temporary Host data folder.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/command_table.h"
#include "bridge/dispatcher.h"
#include "bridge/worker_pool.h"
#include "fuzz_platform.h"
#include "server_control/server_control.h"

namespace fs = std::filesystem;
using namespace tovak;

namespace {

// Aborts instead of exiting because libFuzzer treats the abort signal as a crash and saves the
// input that caused it.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "dispatcher_fuzz: %s\n", why.c_str());
    std::abort();
}

// A file that cannot be opened reads as an empty string, so a deleted canary or key file fails the
// comparison with its text just as a changed one does.
std::string read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Stands in for the page's promise and checks how it is settled. The fuzzing thread waits on it
// while a worker may settle it, so the count is guarded by the mutex.
class RecordingReply final : public platform::BridgeReply {
  public:
    void resolve_json(const std::string& json) override {
        if (!nlohmann::json::accept(json)) die("a result is not JSON: " + json);
        settle_once();
    }
    void reject(const std::string& message) override {
        if (message.empty()) die("a rejection without text");
        settle_once();
    }
    // The predicate makes this return at once when the reply was settled before the wait began. A
    // call that never settles blocks here until libFuzzer's own time limit reports it.
    void wait() {
        std::unique_lock lock(mutex_);
        settled_cv_.wait(lock, [this] { return settled_ > 0; });
    }

  private:
    void settle_once() {
        std::lock_guard lock(mutex_);
        // The count goes on after the first settlement, so a second one is caught even if wait()
        // has already returned.
        if (++settled_ != 1) die("a promise was settled twice");
        settled_cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable settled_cv_;
    int settled_ = 0;
};

const std::string kKeyFileText = "fuzz key";
const std::string kCanaryText = "outside the data folder";

struct Harness {
    fs::path root;
    std::atomic<int> launches{0};
    // The process list is empty and the launcher only counts, so a command that starts the server
    // creates no real process.
    server_control::ServerControl server{[] { return std::vector<platform::ProcessEntry>{}; },
                                         [this](const std::string&) { ++launches; }};
    clipboard::SystemClipboard clipboard;
    std::unique_ptr<bridge::HostServices> services;
    bridge::WorkerPool pool{2};
    // Declared last because it is built from the services and the pool above it; the destructor
    // resets it first for the same reason.
    std::unique_ptr<bridge::Dispatcher> dispatcher;
    unsigned long runs = 0;

    Harness() {
        char pattern[] = "/tmp/dispatcher-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) die("cannot create a temporary folder");
        root = pattern;
        fs::create_directories(data_dir());
        fs::create_directories(root / "outside");
        fs::create_directories(root / "cwd");
        // The temporary stream closes at the end of the statement, so the text is on file before
        // any command can read it.
        std::ofstream(data_dir() / "mk", std::ios::binary) << kKeyFileText;
        std::ofstream(root / "outside" / "canary", std::ios::binary) << kCanaryText;
        // Relative paths, should any be formed, land in a folder the check below watches.
        if (chdir((root / "cwd").c_str()) != 0) die("cannot enter the working folder");
        // This folder is named but not created. Anything that creates it adds a fourth entry under
        // the root, which check_nothing_escaped reports.
        fuzz_platform::configure(root / "home");

        // The open dialog is cancelled; nothing else of the window is fuzzed.
        bridge::WindowServices window;
        window.open_dialog = [] { return std::optional<fs::path>(); };
        services = std::make_unique<bridge::HostServices>(data_dir(), server, clipboard,
                                                          std::move(window));
        // The last argument runs each settlement at once on the calling thread, as there is no
        // main loop here to post it to.
        dispatcher =
            std::make_unique<bridge::Dispatcher>(bridge::build_command_table(), *services, pool,
                                                 [](std::function<void()> settle) { settle(); });
    }

    ~Harness() {
        dispatcher.reset();
        std::error_code ignored;
        // Leaves the working folder before the tree that holds it is deleted.
        fs::current_path("/", ignored);
        fs::remove_all(root, ignored);
    }

    fs::path data_dir() const { return root / "data"; }

    void check_nothing_escaped() {
        std::vector<std::string> top;
        for (const auto& entry : fs::directory_iterator(root)) {
            top.push_back(entry.path().filename().string());
        }
        // Directory iteration has no fixed order, so the names are sorted before they are compared
        // with the sorted expected list.
        std::sort(top.begin(), top.end());
        const std::vector<std::string> expected{"cwd", "data", "outside"};
        if (top != expected) die("an entry appeared beside the data folder");
        if (!fs::is_empty(root / "cwd")) die("a file appeared in the working folder");
        if (read_bytes(root / "outside" / "canary") != kCanaryText) die("the canary changed");
        // Exactly one entry may remain; with the text check before it, that entry must be the
        // untouched canary.
        if (fs::is_empty(root / "outside") ||
            std::distance(fs::directory_iterator(root / "outside"), fs::directory_iterator()) !=
                1) {
            die("the outside folder changed");
        }
        if (read_bytes(data_dir() / "mk") != kKeyFileText)
            die("the key file was removed or changed");
    }

    // Keeps the data folder small over millions of runs.
    void tidy() {
        // Clears the data folder on runs 2000, 4000 and so on. The key file stays because the
        // check after every run expects it.
        if (++runs % 2000 != 0) return;
        for (const auto& entry : fs::directory_iterator(data_dir())) {
            if (entry.path().filename() != "mk") fs::remove_all(entry.path());
        }
    }
};

// Built on the first input and kept for the whole process, so files and service state carry over
// from one input to the next.
Harness& harness() {
    static Harness instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    // Without a newline the position is npos, so the whole input becomes the name and the
    // arguments stay an empty object.
    const std::string name = input.substr(0, newline);
    nlohmann::json args = nlohmann::json::object();
    if (newline != std::string::npos) {
        // Parsing reports errors through a discarded value instead of an exception, and returning
        // -1 keeps such input out of the corpus. Any valid JSON goes on, so "x\n[1]" dispatches an
        // array.
        args = nlohmann::json::parse(input.substr(newline + 1), nullptr, false);
        if (args.is_discarded()) return -1;
    }
    auto reply = std::make_shared<RecordingReply>();
    h.dispatcher->dispatch(name, args, reply);
    // The folder check has to come after this wait, since the command may still be running on a
    // pool thread until then.
    reply->wait();
    h.check_nothing_escaped();
    h.tidy();
    return 0;
}
