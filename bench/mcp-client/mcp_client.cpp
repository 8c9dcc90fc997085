// The MCP client's cost for a stdio server (our fake server under Node, its echo tool):
// - cold: from the first call on a freshly configured server to its result (start, initialize,
//   tools/list, the call);
// - warm: one call on a ready server;
// - the same call as a raw JSON-RPC loop over the server's own stdin and stdout, without the
//   client: warm minus raw is the client's own time per call.
// Cold and warm rounds are medians; warm and raw calls alternate in blocks so load hits both.
// Last, how much the peak memory grows while a 10 MB result is read within a 64 KB bound.
//   mcp_client_bench [warm calls]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcp/mcp_host.h"
#include "support/mcp_servers.h"

namespace {

using namespace tovak;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const json kEcho = {{"text", "bench"}};

// The process's peak resident memory so far.
double peak_rss_mb() {
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    double kb = 0;
    while (status && std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
    }
    if (status) std::fclose(status);
    return kb / 1024;
}

double cold_call() {
    mcp::McpHost host({});
    host.configure({testing::fake_server("bench")});
    const auto start = Clock::now();
    auto result = host.call_tool("bench", "echo", kEcho);
    const double took = ms_since(start);
    if (!result) {
        std::fprintf(stderr, "cold call failed: %s\n", result.error().detail.c_str());
        std::exit(1);
    }
    return took;
}

// The server spoken to directly: one JSON line out, lines read until the answer's.
class RawServer {
  public:
    RawServer() {
        const mcp::ServerConfig config = testing::fake_server("raw");
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args{config.command};
        args.insert(args.end(), config.args.begin(), config.args.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, config.command.c_str(), &actions, nullptr, argv.data(), environ) !=
            0)
            std::exit(1);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
        request("initialize", {{"protocolVersion", "2025-11-25"},
                               {"capabilities", json::object()},
                               {"clientInfo", {{"name", "raw"}, {"version", "1"}}}});
        send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }
    ~RawServer() {
        std::fclose(to_);
        std::fclose(from_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    json request(const std::string& method, const json& params) {
        const int id = next_id_++;
        send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
        char* line = nullptr;
        std::size_t size = 0;
        json answer;
        while (::getline(&line, &size, from_) > 0) {
            answer = json::parse(line, nullptr, false);
            if (answer.is_object() && answer.value("id", -1) == id) break;
        }
        std::free(line);
        return answer;
    }

  private:
    void send(const json& message) {
        const std::string text = message.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), to_);
        std::fflush(to_);
    }

    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    int next_id_ = 1;
};

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
    if (const auto missing = testing::mcp_servers_missing()) {
        std::fprintf(stderr, "skipped: %s\n", missing->c_str());
        return 1;
    }
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::vector<double> cold;
    for (int round = 0; round < 7; ++round) cold.push_back(cold_call());

    mcp::McpHost host({});
    host.configure({testing::fake_server("bench")});
    if (!host.call_tool("bench", "echo", kEcho)) return 1;
    RawServer raw;
    const json call_params = {{"name", "echo"}, {"arguments", kEcho}};
    std::vector<double> warm, direct;
    constexpr int kBlock = 50;
    for (int done = 0; done < calls; done += kBlock) {
        for (int i = 0; i < kBlock; ++i) {
            const auto start = Clock::now();
            if (!host.call_tool("bench", "echo", kEcho)) return 1;
            warm.push_back(ms_since(start));
        }
        for (int i = 0; i < kBlock; ++i) {
            const auto start = Clock::now();
            if (!raw.request("tools/call", call_params).contains("result")) return 1;
            direct.push_back(ms_since(start));
        }
    }
    const double warm_ms = median(warm), raw_ms = median(direct);

    // A 10 MB result read with a 64 KB bound: how much the process's peak memory grows.
    const double peak_before = peak_rss_mb();
    auto big = host.call_tool("bench", "big", {{"bytes", 10 * 1024 * 1024}},
                              mcp::CallOptions{.result_bound = 64 * 1024});
    if (!big || !big->cut) return 1;
    const double big_growth = peak_rss_mb() - peak_before;
    std::printf("cold first call (start, initialize, list, call): median %.1f ms of %zu\n",
                median(cold), cold.size());
    std::printf(
        "warm call: median %.3f ms; raw JSON-RPC loop: median %.3f ms; client's own: %.1f us\n",
        warm_ms, raw_ms, (warm_ms - raw_ms) * 1000);
    std::printf("10 MB result cut at 64 KB: peak memory grew %.1f MB\n", big_growth);
    std::printf("BENCH_RESULT %s\n", json{{"bench", "mcp-client"},
                                          {"big_result_peak_growth_mb", big_growth},
                                          {"cold_ms", median(cold)},
                                          {"warm_ms", warm_ms},
                                          {"raw_ms", raw_ms},
                                          {"overhead_us", (warm_ms - raw_ms) * 1000},
                                          {"calls", warm.size()}}
                                         .dump()
                                         .c_str());
    return 0;
}
