#include "support/scripted_provider.h"

#include <httplib.h>

#include <chrono>

namespace tovak::testing {
namespace {

using namespace std::chrono_literals;

struct Event {
    std::chrono::milliseconds delay{0};
    std::string data;  // the JSON or "[DONE]"
};

std::string chunk(std::string_view content, std::string_view reasoning = {}) {
    nlohmann::json delta = nlohmann::json::object();
    if (!content.empty()) delta["content"] = content;
    if (!reasoning.empty()) delta["reasoning_content"] = reasoning;
    return nlohmann::json{{"object", "chat.completion.chunk"},
                          {"choices", {{{"index", 0}, {"delta", delta}}}}}
        .dump();
}

std::string usage(int total) {
    return nlohmann::json{{"choices", nlohmann::json::array()},
                          {"usage", {{"total_tokens", total}}}}
        .dump();
}

std::vector<Event> script_for(const std::string& model) {
    std::vector<Event> events;
    if (model == "plain") {
        events = {{0ms, chunk("你好")}, {0ms, chunk("，世界")}, {0ms, usage(42)}};
    } else if (model == "reason") {
        events = {{0ms, chunk("", "先想")},
                  {0ms, chunk("", "一想")},
                  {0ms, chunk("答案")},
                  {0ms, chunk("是 42")},
                  {0ms, usage(7)}};
    } else if (model == "think-tags") {
        events = {{0ms, chunk("<th")},
                  {0ms, chunk("ink>想")},
                  {0ms, chunk("一想</thi")},
                  {0ms, chunk("nk>\n\n结论")}};
    } else if (model == "slow") {
        for (int i = 0; i < 20; ++i)
            events.push_back({150ms, chunk("t" + std::to_string(i) + " ")});
    } else if (model == "quick") {
        for (int i = 0; i < 60; ++i) events.push_back({25ms, chunk("q" + std::to_string(i) + " ")});
    } else if (model == "reason-slow") {
        for (int i = 0; i < 6; ++i)
            events.push_back({150ms, chunk("", "思路" + std::to_string(i))});
        events.push_back({150ms, chunk("结果")});
    } else if (model == "markers") {
        // The protocol's markers inside an answer, whole and split across chunks.
        events = {{0ms, chunk("a **end++**end++ b")},
                  {0ms, chunk(" **html++**htm")},
                  {0ms, chunk("l++ c **notify++**notify++ d **end++**e")},
                  {0ms, chunk("nd++")}};
    } else if (model == "pause") {
        events = {{0ms, chunk("first")}, {2500ms, chunk(" second")}};
    } else if (model == "truncated") {
        return {{0ms, chunk("半句")}, {0ms, chunk("话")}};
    } else if (model == "finish-no-done") {
        events = {
            {0ms, chunk("完整")},
            {0ms,
             nlohmann::json{
                 {"choices",
                  {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}}}
                 .dump()}};
        return events;
    } else if (model == "stream-error") {
        events = {{0ms, chunk("部分")},
                  {0ms, nlohmann::json{{"error", {{"message", "overloaded"}}}}.dump()}};
        return events;
    }
    events.push_back({0ms, "[DONE]"});
    return events;
}

}  // namespace

ScriptedProvider::ScriptedProvider() : server_(std::make_unique<httplib::Server>()) {
    server_->Post("/v1/chat/completions",
                  [this](const httplib::Request& req, httplib::Response& res) {
                      auto body = nlohmann::json::parse(req.body, nullptr, false);
                      if (body.is_object())
                          body["__authorization"] = req.get_header_value("Authorization");
                      {
                          std::lock_guard lock(mutex_);
                          requests_.push_back(body);
                      }
                      const std::string model = body.is_object() ? body.value("model", "") : "";
                      if (model == "fail401") {
                          res.status = 401;
                          res.set_content(R"({"error":{"message":"Incorrect API key provided"}})",
                                          "application/json");
                          return;
                      }
                      auto events = std::make_shared<std::vector<Event>>(script_for(model));
                      res.set_chunked_content_provider(
                          "text/event-stream", [events](std::size_t, httplib::DataSink& sink) {
                              for (const Event& e : *events) {
                                  if (e.delay.count() > 0) std::this_thread::sleep_for(e.delay);
                                  const std::string frame = "data: " + e.data + "\n\n";
                                  if (!sink.write(frame.data(), frame.size())) return false;
                              }
                              sink.done();
                              return true;
                          });
                  });
    server_->Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            ++model_list_requests_;
        }
        if (req.get_header_value("Authorization") == "Bearer bad-key") {
            res.status = 401;
            res.set_content(R"({"error":{"message":"Invalid API key"}})", "application/json");
            return;
        }
        res.set_content(R"({"object":"list","data":[{"id":"plain"}]})", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

ScriptedProvider::~ScriptedProvider() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string ScriptedProvider::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

std::vector<nlohmann::json> ScriptedProvider::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int ScriptedProvider::model_list_requests() const {
    std::lock_guard lock(mutex_);
    return model_list_requests_;
}

nlohmann::json ScriptedProvider::last_request() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? nlohmann::json() : requests_.back();
}

}  // namespace tovak::testing
