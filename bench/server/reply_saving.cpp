// Cost of keeping growing replies on disk, per streamed token: a reply of `tokens` pieces is
// written `interval_us` apart while it is polled with the length already received, against a
// real database file. Prints the process CPU time (all threads) per token.
// Pacing "page" polls like the chat page (200 ms before each poll, 500 ms after a reply with
// news); "eager" polls again at once, so that nearly every token is answered to a poll.
//   server_bench_reply_saving [page|eager] [tokens] [interval_us] [rounds]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "chat/reply_registry.h"
#include "protocol/protocol.h"
#include "storage/database.h"
#include "support/fake_services.h"

namespace {

using namespace tovak;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const bool page_pacing = argc <= 1 || std::string_view(argv[1]) != "eager";
    const int tokens = argc > 2 ? std::atoi(argv[2]) : 300;
    const auto interval = std::chrono::microseconds(argc > 3 ? std::atoi(argv[3]) : 20000);
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 2;

    std::string pattern =
        (std::filesystem::temp_directory_path() / "tovak-bench-saving-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    {
        auto db = storage::Database::open(dir / "server.db");
        if (!db) {
            std::fprintf(stderr, "database: %s\n", db.error().c_str());
            return 1;
        }
        testing::NoModel model;
        testing::NoProviders providers;
        ports::AgentServices services{**db, model, providers, dir, ports::UserPlaces::at_home(dir)};
        ports::AgentRegistry agents;
        agents.set("4", [&](const ports::Turn&, ports::ReplyWriter& out, ports::AgentServices&) {
            for (int i = 0; i < tokens; ++i) {
                out.append("token ");
                std::this_thread::sleep_for(interval);
            }
        });
        chat::ReplyRegistry replies(**db, agents, services);
        if (!replies.init()) return 1;

        double cpu_total = 0;
        long polls = 0;
        for (int round = 0; round < rounds; ++round) {
            const std::string mid = protocol::salted_hash("bench-" + std::to_string(round));
            const double cpu_before = cpu_seconds();
            replies.start({mid, "go", "4", 0, false, {}});
            std::size_t len = 0;
            for (;;) {
                if (page_pacing) std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const std::string text = replies.poll(mid, len);
                ++polls;
                if (text.ends_with(protocol::kEndMarker)) break;
                if (text.empty()) continue;
                len = text.size();
                if (page_pacing) std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            cpu_total += cpu_seconds() - cpu_before;
        }
        std::printf("%s polling: tokens %d x %d rounds, %ld us apart, %ld polls\n",
                    page_pacing ? "page" : "eager", tokens, rounds,
                    static_cast<long>(interval.count()), polls);
        std::printf("CPU per token: %.2f us\n", cpu_total * 1e6 / (tokens * rounds));
        replies.shutdown();
    }
    std::filesystem::remove_all(dir);
    return 0;
}
