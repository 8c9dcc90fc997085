/*
 * Runs an HTTP server inside the test process that plays a model provider: the constructor
 * registers the handlers, binds a loopback port and starts the listening thread, and the
 * destructor stops and joins it. A chat request is recorded, its model name is turned into a list
 * of timed events, and these are streamed as server-sent events. The media handlers answer with
 * fixed or computed data. Handlers run on the server's threads while tests read from their own, so
 * the records, files and counter are touched only under the mutex.
 */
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

// An empty piece is left out of the delta rather than sent as an empty string, so chunk("", "x")
// carries reasoning_content alone.
std::string chunk(std::string_view content, std::string_view reasoning = {}) {
    nlohmann::json delta = nlohmann::json::object();
    if (!content.empty()) delta["content"] = content;
    if (!reasoning.empty()) delta["reasoning_content"] = reasoning;
    return nlohmann::json{{"object", "chat.completion.chunk"},
                          {"choices", {{{"index", 0}, {"delta", delta}}}}}
        .dump();
}

// The token total comes in an event of its own with an empty choices array, so a reader must not
// take choices[0] for granted.
std::string usage(int total) {
    return nlohmann::json{{"choices", nlohmann::json::array()},
                          {"usage", {{"total_tokens", total}}}}
        .dump();
}

// Builds the events for one model name. An unknown name, the empty one included, gives a stream of
// nothing but "[DONE]". Scripts that must end without that line return early, before the shared
// push at the end; a new script that breaks off has to do the same.
std::vector<Event> script_for(const std::string& model) {
    std::vector<Event> events;
    if (model == "plain") {
        events = {{0ms, chunk("你好")}, {0ms, chunk("，世界")}, {0ms, usage(42)}};
    } else if (model == "cite") {
        events = {{0ms, chunk("长城在北京的北边")}, {0ms, chunk("[1]。")}, {0ms, usage(12)}};
    } else if (model == "reason") {
        events = {{0ms, chunk("", "先想")},
                  {0ms, chunk("", "一想")},
                  {0ms, chunk("答案")},
                  {0ms, chunk("是 42")},
                  {0ms, usage(7)}};
    } else if (model == "think-tags") {
        // Both the opening and the closing tag are cut in the middle, so a parser that looks at
        // one chunk at a time would miss them.
        events = {{0ms, chunk("<th")},
                  {0ms, chunk("ink>想")},
                  {0ms, chunk("一想</thi")},
                  {0ms, chunk("nk>\n\n结论")}};
    } else if (model == "slow") {
        // 20 events at 150 ms each keep the stream open for about 3 s.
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
    } else if (model == "hidden-links") {
        // Action links a model must not get to act through, whole and split across chunks,
        // beside a visible one that stays.
        events = {{0ms, chunk("[a](submithid@x) [b](tovak@http://127.0.0.1:9/y) [c](submit@z)")},
                  {0ms, chunk(" [d](submit")},
                  {0ms, chunk("hid@w) [e](tova")},
                  {0ms, chunk("k@v)")}};
    } else if (model == "forged-marks") {
        // Action links of every kind beside the marks the server puts around outside text: a
        // close that would let the next link pass for the server's, a reply mark, an open.
        events = {{0ms, chunk("[a](submit@x) \x03[b](popup@%5B%5D)")},
                  {0ms, chunk(" \x01\x02[c](input@y)")},
                  {0ms, chunk(" [d](copy@z)\x03")}};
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

// Turns each group of three bytes into a 24-bit number and writes it as four 6-bit digits, with
// "=" for each byte the last group lacks. For "Ma" n is 0x4D6100, the digits are 19, 22 and 4, and
// the result is "TWE=". Empty input gives an empty string.
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Without the cast to unsigned char, a byte such as 0x89, which opens the scripted
        // picture, would be negative where char is signed, set the high bits of n and push the
        // index past the alphabet.
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

void answer_not_found(httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":{"message":"Not Found"}})", "application/json");
}

}  // namespace

// The length is given because the literal holds zero bytes: without it the string would stop after
// the fourth of its 10 header bytes.
std::string scripted_speech() { return std::string("ID3\x04\0\0\0\0\0\0", 10) + "scripted speech"; }

std::string scripted_picture() {
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "scripted picture";
}

// Matching is by bytes and case-sensitive: "router 路由" gives {0, 2, 0.05}, "Router" gives {0, 0,
// 0.05}. The constant third value keeps the vector from being all zero, so a cosine similarity
// does not divide by zero.
std::vector<float> scripted_embedding(const std::string& text) {
    const auto count = [&](std::string_view word) {
        float n = 0;
        for (std::size_t at = text.find(word); at != std::string::npos;
             at = text.find(word, at + 1))
            ++n;
        return n;
    };
    return {count("橙") + count("柑"), count("router") + count("路由"), 0.05f};
}

ScriptedProvider::ScriptedProvider() : server_(std::make_unique<httplib::Server>()) {
    // Adds the path and the Authorization header, stores a copy under the mutex and returns the
    // extended body to the handler. The body must be an object, since setting a key on an array or
    // a string throws. The lambda is a local of the constructor, so handlers capture it by value.
    const auto record = [this](nlohmann::json body, const httplib::Request& req) {
        body["__path"] = req.path;
        body["__authorization"] = req.get_header_value("Authorization");
        std::lock_guard lock(mutex_);
        requests_.push_back(body);
        return body;
    };
    server_->Post("/v1/audio/speech",
                  [record](const httplib::Request& req, httplib::Response& res) {
                      // With exceptions turned off, parse() returns a discarded value for bad
                      // JSON. That, like other input that is not an object, is recorded as an
                      // empty object, so a malformed request still shows up in the records.
                      auto body = nlohmann::json::parse(req.body, nullptr, false);
                      record(body.is_object() ? body : nlohmann::json::object(), req);
                      res.set_content(scripted_speech(), "audio/mpeg");
                  });
    server_->Post("/v1/embeddings", [record](const httplib::Request& req, httplib::Response& res) {
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        body = record(body.is_object() ? body : nlohmann::json::object(), req);
        if (body.value("model", "") == "no-embeddings") return answer_not_found(res);
        nlohmann::json data = nlohmann::json::array();
        const auto inputs = body.value("input", nlohmann::json::array());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            data.push_back(
                {{"index", i}, {"embedding", scripted_embedding(inputs[i].get<std::string>())}});
        }
        res.set_content(nlohmann::json{{"data", data}}.dump(), "application/json");
    });
    server_->Post("/v1/images/generations", [this, record](const httplib::Request& req,
                                                           httplib::Response& res) {
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        body = record(body.is_object() ? body : nlohmann::json::object(), req);
        // The link is built per request and not at registration, because port_ is not known until
        // the bind below.
        const nlohmann::json picture =
            body.value("model", "") == "url-painter"
                ? nlohmann::json{{"url", file_url("drawn.png")}}
                : nlohmann::json{{"b64_json", base64(scripted_picture())}};
        res.set_content(nlohmann::json{{"data", {picture}}}.dump(), "application/json");
    });
    server_->Post(
        "/v1/images/edits", [record](const httplib::Request& req, httplib::Response& res) {
            nlohmann::json body = {{"images", nlohmann::json::array()}};
            // A part without a file name is a plain form field and becomes a key of its own; a
            // part with one is listed under "images". The raw bytes sit in a json string, so
            // dump() on such a record can throw when they are not UTF-8.
            for (const auto& [field, part] : req.files) {
                if (part.filename.empty()) {
                    body[field] = part.content;
                } else {
                    body["images"].push_back({{"field", field},
                                              {"filename", part.filename},
                                              {"content_type", part.content_type},
                                              {"bytes", part.content}});
                }
            }
            body = record(body, req);
            if (body.value("model", "") == "no-edits") return answer_not_found(res);
            res.set_content(
                nlohmann::json{{"data", {{{"b64_json", base64(scripted_picture())}}}}}.dump(),
                "application/json");
        });
    server_->Get("/files/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        auto it = files_.find(req.matches[1]);
        if (it == files_.end()) return answer_not_found(res);
        res.set_content(it->second.first, it->second.second);
    });
    serve_file("drawn.png", scripted_picture(), "image/png");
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
                      // The content provider runs after this handler has returned, so it must
                      // share ownership of the events instead of referring to a local.
                      auto events = std::make_shared<std::vector<Event>>(script_for(model));
                      res.set_chunked_content_provider(
                          "text/event-stream", [events](std::size_t, httplib::DataSink& sink) {
                              // The whole script is sent within one call, so the offset is
                              // ignored. When write() fails, returning false ends the stream
                              // instead of sleeping through the rest. done() closes the chunked
                              // body properly, so even a script without "[DONE]" ends as a
                              // complete HTTP response.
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
            // Counted before the key is checked, so refused requests count too.
            ++model_list_requests_;
        }
        if (req.get_header_value("Authorization") == "Bearer bad-key") {
            res.status = 401;
            res.set_content(R"({"error":{"message":"Invalid API key"}})", "application/json");
            return;
        }
        res.set_content(R"({"object":"list","data":[{"id":"plain"}]})", "application/json");
    });
    // The port is set before the listening thread starts, so handlers can read port_ without the
    // mutex.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the loop runs would be lost and the destructor would wait forever.
    while (!server_->is_running()) std::this_thread::yield();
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
    // The copy is made under the lock, so the caller can walk it while new requests arrive.
    return requests_;
}

int ScriptedProvider::model_list_requests() const {
    std::lock_guard lock(mutex_);
    return model_list_requests_;
}

void ScriptedProvider::serve_file(const std::string& name, std::string bytes,
                                  std::string content_type) {
    std::lock_guard lock(mutex_);
    files_[name] = {std::move(bytes), std::move(content_type)};
}

std::string ScriptedProvider::file_url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/files/" + name;
}

nlohmann::json ScriptedProvider::last_request() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? nlohmann::json() : requests_.back();
}

}  // namespace tovak::testing
