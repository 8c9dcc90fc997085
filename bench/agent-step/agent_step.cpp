// The server's own time per Agent step: a run against a model that answers at once (every
// answer one read_file call, then a final answer), beside the same tool run alone. The
// difference is what the run adds per step: the fold, the tool message, the review, the tool
// list sent with every request.
//
//   make bench-agent-step
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "agents/agent_run.h"
#include "agents/agent_tools.h"
#include "agents/user_data.h"
#include "commands/families/default_registry.h"
#include "storage/database.h"
#include "support/fake_services.h"

namespace fs = std::filesystem;
using namespace tovak;

namespace {

// Answers at once: `steps` answers that each call read_file, then the final answer.
class QuickModel : public testing::NoModel {
  public:
    explicit QuickModel(int steps) : steps_(steps) {}
    tl::expected<ports::ToolAnswer, ports::ToolChatError> chat_with_tools(
        const ports::ToolRequest&, ports::ReplyWriter*) override {
        ports::ToolAnswer answer;
        answer.tokens = 10;
        // The count is compared before it is raised, so with 29 steps the first 29 requests get a
        // read_file call and the 30th gets the final text.
        if (asked_++ < steps_)
            answer.calls.push_back({"call_1", "read_file", R"({"path":"~/note.txt"})"});
        else
            answer.content = "完成";
        return answer;
    }

  private:
    int steps_;
    // Runs on for the object's life and is never reset, which is why main makes a new model for
    // each round.
    int asked_ = 0;
};

// Takes the values by copy, so sorting leaves the caller's list as it was. An even count gives the
// upper of the two middle values: for 30 rounds, index 15. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    // The process id and a random number keep runs from sharing a directory.
    const fs::path home =
        fs::temp_directory_path() / ("tovak-bench-agent-" + std::to_string(getpid()) + "-" +
                                     std::to_string(std::random_device{}()));
    fs::create_directories(home / ".config");
    std::ofstream(home / "note.txt") << std::string(2000, 'x');

    // The database, registry and paused runs serve all rounds, while the model, the services and
    // the writers are made anew in each.
    auto db = storage::Database::open_in_memory();
    if (!db || !agents::ensure_user_data_schema(**db)) return 1;
    testing::NoProviders providers;
    const commands::CommandRegistry registry =
        commands::make_default_registry(ports::UserPlaces::at_home(home));
    agents::PausedRuns paused;

    constexpr int kSteps = 29;  // under the step bound
    constexpr int kRounds = 30;
    std::vector<double> per_step_us;
    std::vector<double> tool_us;
    for (int round = 0; round < kRounds; ++round) {
        QuickModel model(kSteps);
        ports::AgentServices services{**db, model, providers, home / "data",
                                      ports::UserPlaces::at_home(home)};
        agents::AgentRunContext ctx{services, registry, paused, home / ".config",
                                    std::chrono::system_clock::now()};
        testing::CollectingWriter out;
        // The clock starts once the model, services and context exist, so their setup is not
        // counted as step time.
        const auto start = std::chrono::steady_clock::now();
        agents::run_agent_task(agents::AgentTask{"读文件", false}, {}, out, ctx);
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        // Looks for the success mark of the last step, 第29步 ✅. A run that ended early would
        // otherwise be divided by steps it never took and look too fast.
        if (out.text().find("第" + std::to_string(kSteps) + "步 ✅") == std::string::npos) {
            std::fprintf(stderr, "the run did not take its steps:\n%s\n", out.text().c_str());
            return 1;
        }
        // The whole run is divided by 29, so the closing model request and the run's own start and
        // end are spread over the steps.
        per_step_us.push_back(us / kSteps);

        // The same tool alone, as many times.
        const agents::AgentTools tools(registry, {home, home / ".config"});
        testing::CollectingWriter plain;
        // Same services and same path as in the run above, so both timings cover the same read.
        commands::CommandContext command_ctx{services, plain, std::chrono::system_clock::now(),
                                             home / ".config"};
        const ports::ToolCall call{"call_1", "read_file", R"({"path":"~/note.txt"})"};
        const auto tool_start = std::chrono::steady_clock::now();
        for (int i = 0; i < kSteps; ++i) {
            // A failed call ends the benchmark, since it could return early and pass for a fast
            // one.
            if (!tools.run(call, command_ctx).ok) return 1;
        }
        tool_us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - tool_start)
                .count() /
            kSteps);
    }
    std::error_code ignored;
    // With the error_code argument a failed removal does not throw, so the results below are still
    // printed.
    fs::remove_all(home, ignored);

    // Each list holds one average per round, so this is the median of 30 averages, not of single
    // steps.
    const double step = median(per_step_us);
    const double tool = median(tool_us);
    std::printf(
        "agent step (read_file, model answers at once): %.1f us per step, median of %d runs of %d "
        "steps\n",
        step, kRounds, kSteps);
    std::printf("the read_file tool alone:                        %.1f us per call\n", tool);
    std::printf("BENCH_RESULT %s\n",
                nlohmann::json{{"bench", "agent-step"}, {"step_us", step}, {"tool_us", tool}}
                    .dump()
                    .c_str());
    return 0;
}
