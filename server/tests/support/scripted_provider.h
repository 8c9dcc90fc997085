#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tovak::testing {

// A small OpenAI-compatible provider on a free loopback port. The request's model name picks
// the script:
//   "plain"        "你好" "，世界", usage 42 tokens
//   "reason"       reasoning_content pieces, then the answer
//   "think-tags"   <think>…</think> split across chunks, then the answer
//   "slow"         20 tokens "t0 " … "t19 ", 150 ms apart
//   "quick"        60 tokens "q0 " … "q59 ", 25 ms apart
//   "reason-slow"  reasoning pieces 150 ms apart, then the answer
//   "pause"        "first", 2.5 s of silence, "second"
//   "markers"      the reply protocol's markers inside the answer, some split across chunks
//   "fail401"      HTTP 401 with an error object
//   "stream-error" one token, then an error event
//   "truncated"    "半句" "话", then the body ends: no finish_reason, no "[DONE]"
//   "finish-no-done" "完整" and a finish_reason, then the body ends without "[DONE]"
// Every request body is recorded, with the Authorization header as "__authorization".
// GET /v1/models lists "plain"; with the key "bad-key" it answers 401 like a provider that
// does not know the key.
class ScriptedProvider {
  public:
    ScriptedProvider();
    ~ScriptedProvider();

    std::string base_url() const;  // "http://127.0.0.1:<port>/v1"
    std::vector<nlohmann::json> requests() const;
    nlohmann::json last_request() const;
    int model_list_requests() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> requests_;
    int model_list_requests_ = 0;
};

}  // namespace tovak::testing
