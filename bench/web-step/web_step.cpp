// One web step through the 网页操作 family next to the same work sent straight over the same
// browser's DevTools pipe, against the local test site: 访问 (open a page and wait for its load)
// and 获取节点的内容 (read a node's text). Rounds alternate between the two ways; medians are
// printed, and their ratio is the family's own cost. Last, how much the process's peak memory
// grows while a step reads the text of a 40 MB page.
//   web_step_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "browser/browser_host.h"
#include "commands/families/web_family.h"
#include "commands/registry.h"
#include "commands/runner.h"
#include "storage/database.h"
#include "support/fake_services.h"
#include "support/test_web_site.h"

namespace {

using namespace tovak;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Takes its argument by value so that sorting leaves the caller's samples in measured order. An
// even count yields the upper of the two middle values, not their average: 60 samples give index
// 30, the 31st smallest. An empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The process's peak resident memory so far.
double peak_mb() {
    // VmHWM is the kernel's high-water mark of resident memory in kB, and it does not drop when
    // memory is freed. std::stod skips the blanks after the label and stops at the unit, so
    // "VmHWM:  204800 kB" gives 204800 / 1024 = 200.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
    }
    return 0;
}

// Does not return, which is why callers can dereference a result right after the check that calls
// this.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "web-step: %s\n", why.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 60;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tovak-bench-web-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so the pattern has to be a writable
    // std::string.
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    {
        // The inner block ends the lives of the site, browser host and database before their
        // folder is removed below.
        tovak::testing::TestWebSite site;
        browser::HostOptions options;
        options.headless = true;
        options.temporary_root = dir;
        // Shared ownership lets the command family and the direct calls below drive one and the
        // same browser.
        auto host = std::make_shared<browser::BrowserHost>(options);
        commands::CommandRegistry registry;
        commands::WebSettings web;
        web.host = host;
        registry.add(commands::make_web_family(std::move(web)));
        auto db = storage::Database::open_in_memory();
        if (!db) fail(db.error());
        testing::NoModel model;
        testing::NoProviders providers;
        ports::AgentServices services{**db, model, providers, dir, ports::UserPlaces::at_home(dir)};

        const std::string page_url = site.url("/results?q=bench");
        // Runs a chain of one or more steps and returns its milliseconds. Parsing and building the
        // context happen before the clock starts, so the figure covers run_steps alone.
        auto family_step = [&](const std::string& input) {
            testing::CollectingWriter out;
            commands::CommandContext ctx{services, out, std::chrono::system_clock::now(), dir};
            auto steps = registry.parse_chain(input);
            // Two layers are checked, the parse result and the value inside it, because run_steps
            // gets the doubly dereferenced chain.
            if (!steps || !*steps) fail("cannot read " + input);
            const auto start = Clock::now();
            if (!commands::run_steps(registry, **steps, ctx)) fail(out.text());
            return ms_since(start);
        };
        // Straight over the pipe: the same page work with no step around it.
        auto direct_visit = [&](std::string& target, std::string& session) {
            // The lease is taken before the clock starts, so getting hold of the browser is not
            // counted. The target and session ids go back through the reference parameters, as
            // direct_read needs the session and close_direct the target.
            auto lease = host->use();
            if (!lease) fail(lease.error().text);
            auto& pipe = (*lease)->pipe();
            const auto start = Clock::now();
            auto made = pipe.call("Target.createTarget", {{"url", "about:blank"}});
            if (!made) fail(made.error());
            target = made->value("targetId", "");
            // Flattened attachment puts the page's messages on the same pipe, told apart by
            // session id. That is why the calls after this one pass the session as a third
            // argument.
            auto attached =
                pipe.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
            if (!attached) fail(attached.error());
            session = attached->value("sessionId", "");
            auto navigated = pipe.call("Page.navigate", {{"url", page_url}}, session);
            if (!navigated) fail(navigated.error());
            // Polls until the document is complete, for at most about 60 seconds. A failed
            // evaluation counts as not ready yet and is tried again. The 50 ms pause sets the
            // resolution: a load that ends 10 ms after a check is noticed about 40 ms later, and
            // that wait is part of the visit time.
            for (const auto deadline = Clock::now() + std::chrono::seconds(60);;) {
                if (Clock::now() > deadline) fail("the page did not load over the pipe");
                auto ready = pipe.call(
                    "Runtime.evaluate",
                    {{"expression", "document.readyState"}, {"returnByValue", true}}, session);
                if (ready &&
                    ready->value("result", json::object()).value("value", "") == "complete")
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return ms_since(start);
        };
        // Reads the same list node as the family's read step, by the same XPath. The session must
        // come from direct_visit and its page must still be open.
        auto direct_read = [&](const std::string& session) {
            auto lease = host->use();
            auto& pipe = (*lease)->pipe();
            const auto start = Clock::now();
            auto text =
                pipe.call("Runtime.evaluate",
                          {{"expression",
                            "document.evaluate(\"//ul[@id='results']\", document, null, 9, null)"
                            ".singleNodeValue.innerText"},
                           {"returnByValue", true}},
                          session);
            if (!text) fail(text.error());
            return ms_since(start);
        };
        auto close_direct = [&](const std::string& target) {
            auto lease = host->use();
            (void)(*lease)->pipe().call("Target.closeTarget", {{"targetId", target}});
        };

        // Warm-up: the browser's start and the first page load are not steps being measured.
        family_step("访问“" + page_url + "”，关闭页面");
        std::vector<double> family_visit, family_read, pipe_visit, pipe_read;
        for (int i = 0; i < rounds; ++i) {
            std::fprintf(stderr, "round %d\n", i + 1);
            // The page stays open after the visit because the read step works on it. Closing it is
            // a separate step whose time is dropped, just as close_direct is left out of the
            // pipe's figures.
            family_visit.push_back(family_step("访问“" + page_url + "”"));
            family_read.push_back(family_step("获取“//ul[@id='results']”节点的内容"));
            family_step("关闭页面");
            std::string target, session;
            pipe_visit.push_back(direct_visit(target, session));
            pipe_read.push_back(direct_read(session));
            close_direct(target);
        }
        // The baseline is taken after all rounds, so it already holds the peak of ordinary steps.
        // The growth is only what the huge page adds above that: a peak going from 200 to 290 MB
        // reports 90, and a step that stays below the old peak reports 0.
        const double peak_before = peak_mb();
        family_step("访问“" + site.url("/huge") + "”，获取“//pre[@id='huge']”节点的内容，关闭页面");
        const double huge_growth = peak_mb() - peak_before;
        const json result = {{"bench", "web-step"},
                             {"rounds", rounds},
                             {"visit_family_ms", median(family_visit)},
                             {"visit_pipe_ms", median(pipe_visit)},
                             {"read_family_ms", median(family_read)},
                             {"read_pipe_ms", median(pipe_read)},
                             {"huge_read_peak_growth_mb", huge_growth}};
        // The factor is family time over pipe time, so 12 ms against 10 ms prints 1.20x.
        std::printf("访问: family %.2f ms, pipe %.2f ms (%.2fx)\n", median(family_visit),
                    median(pipe_visit), median(family_visit) / median(pipe_visit));
        std::printf("获取节点的内容: family %.2f ms, pipe %.2f ms (%.2fx)\n", median(family_read),
                    median(pipe_read), median(family_read) / median(pipe_read));
        std::printf("获取节点的内容 of a 40 MB page: peak memory +%.1f MB\n", huge_growth);
        // dump() without an indent keeps the JSON on one line, so the whole result can be picked
        // out by its prefix.
        std::printf("BENCH_RESULT %s\n", result.dump().c_str());
    }
    // With the error code overload, a leftover that cannot be deleted does not throw and spoil a
    // finished run.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
