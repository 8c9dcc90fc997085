// Runs 网页操作 chains the way the 指令 kind does, on a headless Chromium and a temporary home.
#pragma once

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>

#include "agents_test_support.h"
#include "browser/browser_host.h"
#include "commands/families/tools_family.h"
#include "commands/families/web_family.h"
#include "commands/registry.h"
#include "commands/runner.h"
#include "support/fake_services.h"
#include "support/server_process.h"

namespace tovak::testing_support {

// Bounds for a loaded machine: they only decide how long a failing test takes.
inline browser::HostOptions test_host_options(const std::filesystem::path& temporary_root) {
    browser::HostOptions options;
    options.headless = true;
    options.temporary_root = temporary_root;
    options.limits.find = std::chrono::seconds(5);
    return options;
}

class WebChain {
  public:
    explicit WebChain(std::shared_ptr<browser::BrowserHost> host) {
        home_ = dir_.path() / "home";
        data_ = dir_.path() / "data";
        std::filesystem::create_directories(home_ / "Desktop");
        std::filesystem::create_directories(data_);
        commands::WebSettings web;
        web.host = std::move(host);
        web.search_url = "https://search.example/?q=%s";
        registry_.add(commands::make_web_family(std::move(web)));
        commands::ToolsSettings tools;
        registry_.add(commands::make_tools_family(std::move(tools)));
    }

    // The reply to `input`; the steps must parse.
    std::string run(std::string_view input) {
        FakeWriter out;
        run(input, out);
        return out.shown();
    }

    void run(std::string_view input, ports::ReplyWriter& out) {
        ports::AgentServices services{*db_, model_, providers_, data_,
                                      ports::UserPlaces::at_home(home_)};
        commands::CommandContext ctx{services, out, std::chrono::system_clock::now(),
                                     home_ / ".config"};
        auto steps = registry_.parse_chain(input);
        EXPECT_TRUE(steps && *steps) << input << ": " << (steps && !*steps ? steps->error() : "");
        if (steps && *steps) commands::run_steps(registry_, **steps, ctx);
    }

    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& data() const { return data_; }

  private:
    tovak::testing::TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path data_;
    commands::CommandRegistry registry_;
    std::unique_ptr<storage::Database> db_ = user_data_db();
    FakeModel model_;
    FakeProviders providers_;
};

// Live processes whose process group is `group` (a browser and its helpers).
inline int processes_in_group(pid_t group) {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state;
        long ppid = 0;
        long pgrp = 0;
        fields >> state >> ppid >> pgrp;
        // A zombie has ended; reaping orphans is the job of the machine's init.
        if (pgrp == group && state != "Z") ++count;
    }
    ::closedir(proc);
    return count;
}

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `done` every 50 ms for up to `limit`; true once it held.
template <typename Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace tovak::testing_support
