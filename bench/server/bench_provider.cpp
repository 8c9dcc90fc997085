// OpenAI-compatible provider for the server benchmark. Streams `tokens` pieces `interval_ms`
// apart; each piece carries the CLOCK_MONOTONIC time (ns) at which it was sent, as
// "<t:NNN>", so a client can tell how long the piece took to reach it through the server.
//   server_bench_provider <port> <tokens> <interval_ms>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const int port = std::atoi(argv[1]);
    const int tokens = std::atoi(argv[2]);
    const auto interval = std::chrono::milliseconds(std::atoi(argv[3]));
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "text/event-stream", [tokens, interval](std::size_t, httplib::DataSink& sink) {
                for (int i = 0; i < tokens; ++i) {
                    std::this_thread::sleep_for(interval);
                    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count();
                    const nlohmann::json chunk = {
                        {"choices",
                         {{{"delta", {{"content", "<t:" + std::to_string(now) + "> "}}}}}}};
                    const std::string frame = "data: " + chunk.dump() + "\n\n";
                    if (!sink.write(frame.data(), frame.size())) return false;
                }
                const std::string end = "data: [DONE]\n\n";
                sink.write(end.data(), end.size());
                sink.done();
                return true;
            });
    });
    return server.listen("127.0.0.1", port) ? 0 : 1;
}
