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

namespace {

using namespace tovak;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct NoModel : chat::ModelClient {
    tl::expected<void, std::string> stream(const chat::ModelRequest&, chat::ReplyWriter&) override {
        return {};
    }
    tl::expected<std::string, std::string> ask(const chat::ModelRequest&,
                                               chat::ReplyWriter*) override {
        return std::string();
    }
    tl::expected<chat::Speech, std::string> generate_speech(std::string_view,
                                                            chat::ReplyWriter*) override {
        return tl::unexpected(std::string("no speech in this benchmark"));
    }
    tl::expected<chat::MediaFile, std::string> generate_image(std::string_view,
                                                              chat::ReplyWriter*) override {
        return tl::unexpected(std::string("no pictures in this benchmark"));
    }
    tl::expected<chat::MediaFile, std::string> edit_image(std::string_view,
                                                          const std::vector<chat::MediaFile>&,
                                                          chat::ReplyWriter*) override {
        return tl::unexpected(std::string("no pictures in this benchmark"));
    }
};

struct NoProviders : chat::ProviderDirectory {
    std::vector<std::string> provider_names() override { return {}; }
    tl::expected<void, std::string> select_provider(std::string_view) override { return {}; }
};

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
        NoModel model;
        NoProviders providers;
        chat::AgentServices services{**db, model, providers, dir, dir, {}};
        chat::AgentRegistry agents;
        agents.set("4", [&](const chat::Turn&, chat::ReplyWriter& out, chat::AgentServices&) {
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
