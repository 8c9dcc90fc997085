#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tovak::testing {

// A small OpenAI-compatible provider on a free loopback port. The request's model name picks
// the script:
//   "plain"        "你好" "，世界", usage 42 tokens
//   "cite"         "长城在北京的北边" "[1]。": an answer citing its first passage
//   "reason"       reasoning_content pieces, then the answer
//   "think-tags"   <think>…</think> split across chunks, then the answer
//   "slow"         20 tokens "t0 " … "t19 ", 150 ms apart
//   "quick"        60 tokens "q0 " … "q59 ", 25 ms apart
//   "reason-slow"  reasoning pieces 150 ms apart, then the answer
//   "pause"        "first", 2.5 s of silence, "second"
//   "markers"      the reply protocol's markers inside the answer, some split across chunks
//   "forged-marks" action links with the marks of outside text between them
//   "fail401"      HTTP 401 with an error object
//   "stream-error" one token, then an error event
//   "truncated"    "半句" "话", then the body ends: no finish_reason, no "[DONE]"
//   "finish-no-done" "完整" and a finish_reason, then the body ends without "[DONE]"
// Every request body is recorded, with the Authorization header as "__authorization".
// GET /v1/models lists "plain"; with the key "bad-key" it answers 401 like a provider that
// does not know the key.
//
// Media endpoints (recorded too, with "__path"):
//   POST /v1/audio/speech         answers scripted_speech() as audio/mpeg
//   POST /v1/images/generations   answers scripted_picture() as "b64_json"; with the model
//                                 "url-painter" as a "url" to GET /files/drawn.png
//   POST /v1/images/edits         multipart; recorded as {"model", "prompt", "images": [{"field",
//                                 "filename", "content_type", "bytes"}]}; answers
//                                 scripted_picture(); the model "no-edits" gets 404 like a provider
//                                 without it
//   POST /v1/embeddings          answers scripted_embedding() of every input; the model
//                                 "no-embeddings" gets 404 like a provider without it
// GET /files/<name> serves what `serve_file` put there.
// What the media endpoints answer: an MP3 and a PNG, as their first bytes say.
std::string scripted_speech();
std::string scripted_picture();
// A vector that puts citrus fruit ("橙", "柑") on one axis and routers ("router", "路由") on
// another: what a real model would see as close, a word search would not.
std::vector<float> scripted_embedding(const std::string& text);

class ScriptedProvider {
  public:
    ScriptedProvider();
    ~ScriptedProvider();

    std::string base_url() const;  // "http://127.0.0.1:<port>/v1"
    std::vector<nlohmann::json> requests() const;
    nlohmann::json last_request() const;
    int model_list_requests() const;
    // Serves `bytes` at GET /files/<name>.
    void serve_file(const std::string& name, std::string bytes, std::string content_type);
    std::string file_url(const std::string& name) const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> requests_;
    int model_list_requests_ = 0;
    std::map<std::string, std::pair<std::string, std::string>> files_;  // bytes, content type
};

}  // namespace tovak::testing
