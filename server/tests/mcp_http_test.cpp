// Streamable HTTP against a small scripted server of our own: the session id and protocol
// version on every request, answers as JSON or event streams, a broken stream resumed with
// Last-Event-ID after the server's retry time, a session the server ended started anew.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "mcp/mcp_host.h"
#include "support/mcp_servers.h"

namespace tovak::mcp {
namespace {

using nlohmann::json;
using testing::eventually;
using namespace std::chrono_literals;

// Builds one server-sent event. event("r1", m) yields "id: r1", then "data: {...}", then the blank
// line that ends an event; an empty id leaves the id line out, so the client gets nothing to
// resume from. dump() without indentation keeps the JSON on one line, so a single data line is
// enough.
std::string event(const std::string& id, const json& message) {
    return (id.empty() ? "" : "id: " + id + "\n") + "data: " + message.dump() + "\n\n";
}

json answer(const json& id, const json& result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

// The extra braces matter: content becomes an array holding one object,
// {"content":[{"type":"text","text":...}]}.
json text_result(const std::string& text) {
    return {{"content", {{{"type", "text"}, {"text", text}}}}};
}

// What each request carried, in order: "POST initialize session= version=" and so on.
class ScriptedHttpServer {
  public:
    ScriptedHttpServer() {
        // The handlers run on httplib's threads while the test thread reads what they recorded, so
        // both sides go through mutex_.
        server_.Post("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
            post(request, response);
        });
        server_.Get("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
            get(request, response);
        });
        server_.Delete("/mcp",
                       [this](const httplib::Request& request, httplib::Response& response) {
                           record("DELETE", request);
                           response.status = 200;
                       });
        // Binding here, before the thread starts, fixes port_ by the time the constructor returns,
        // so url() can be called at once.
        do {
            port_ = server_.bind_to_any_port("127.0.0.1");
        } while (port_ == 29210);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ScriptedHttpServer() {
        // stop() makes listen_after_bind() return. Joining after it is required: a std::thread
        // destroyed while still joinable terminates the program, and the handlers use members of
        // this object.
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // A configured header with a line break in it never reached the server as a header.
    bool injected() {
        std::lock_guard lock(mutex_);
        return injected_;
    }
    bool unauthorised() {
        std::lock_guard lock(mutex_);
        return unauthorised_;
    }
    bool saw(const std::string& line) {
        // Searches a copy. requests() takes the lock itself, and the mutex is not recursive, so
        // holding it here would deadlock. The line must match in full, session and version
        // included.
        const auto all = requests();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

  private:
    void record(const std::string& what, const httplib::Request& request) {
        std::lock_guard lock(mutex_);
        // Both flags stay set once raised, so one bad request among many is enough to fail the
        // test. A missing header reads as an empty string: it counts as unauthorised above all,
        // and shows as "session=" or "version=" with nothing after it in the recorded line.
        if (request.has_header("Injected")) injected_ = true;
        if (request.get_header_value("Authorization") != "Bearer t0ken") unauthorised_ = true;
        requests_.push_back(what + " session=" + request.get_header_value("Mcp-Session-Id") +
                            " version=" + request.get_header_value("MCP-Protocol-Version"));
    }

    void post(const httplib::Request& request, httplib::Response& response) {
        const json message = json::parse(request.body);
        const std::string method = message.value("method", "");
        // The params check has to come first, because operator[] on a const json must not be given
        // an absent key. For tools/call the name is the tool, which gives lines such as "POST
        // tools/call echo ...".
        const std::string tool = message.contains("params")
                                     ? message["params"].value("name", std::string())
                                     : std::string();
        record("POST " + method + (tool.empty() ? "" : " " + tool), request);
        // A message without an id is a notification: it is recorded, then acknowledged with 202
        // and no body.
        if (!message.contains("id")) {
            response.status = 202;
            return;
        }
        const json& id = message["id"];
        if (method == "initialize") {
            int session;
            {
                // Each initialize takes the next number, so the first session is s1 and a
                // restarted one is s2. The tests rely on these names.
                std::lock_guard lock(mutex_);
                session = ++sessions_;
            }
            // As an event stream: the answer reaches the client before its request ends.
            response.set_header("Mcp-Session-Id", "s" + std::to_string(session));
            stream(
                response,
                event("", answer(id, {{"protocolVersion", "2025-06-18"},
                                      {"capabilities", {{"tools", json::object()}}},
                                      {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}})));
        } else if (method == "tools/list") {
            const json tools =
                json::array({{{"name", "resume"}}, {{"name", "expire"}}, {{"name", "echo"}}});
            stream(response, event("", answer(id, {{"tools", tools}})));
        } else if (tool == "resume") {
            // One progress event with an id, then the stream breaks before the answer, which
            // waits for the resumed stream.
            const json token = message["params"]["_meta"]["progressToken"];
            {
                // The answer is stored before the stream goes out, since the resuming GET may
                // arrive on another thread as soon as the stream ends.
                std::lock_guard lock(mutex_);
                held_answer_ = answer(id, text_result("resumed"));
            }
            stream(response,
                   "retry: 5\n" +
                       event("r1", {{"jsonrpc", "2.0"},
                                    {"method", "notifications/progress"},
                                    {"params", {{"progressToken", token}, {"progress", 1}}}}));
        } else if (tool == "expire") {
            // A 404 to a request that carries a session id tells the client that the session is
            // gone. No session table is kept here; the next initialize simply gets a new number.
            response.status = 404;
        } else {
            // The one answer sent as plain JSON, so that the client's other way of reading a reply
            // is exercised too.
            response.set_content(answer(id, text_result("echo")).dump(), "application/json");
        }
    }

    // Serves two kinds of GET: without Last-Event-ID the client asks for a general stream and is
    // refused; with one it resumes and gets the held answer. The id's value is not checked here,
    // only recorded for the test to compare.
    void get(const httplib::Request& request, httplib::Response& response) {
        const std::string last = request.get_header_value("Last-Event-ID");
        record("GET last=" + last, request);
        if (last.empty()) {
            response.status = 405;  // no stream of the server's own
            return;
        }
        json held;
        {
            std::lock_guard lock(mutex_);
            held = held_answer_;
        }
        stream(response, event("r2", held));
    }

    static void stream(httplib::Response& response, std::string body) {
        // The provider runs after the handler has returned, so it must own the body; a reference
        // to the parameter would dangle. done() ends the response after the one write, which is
        // how the "resume" stream stops short of its answer.
        response.set_chunked_content_provider(
            "text/event-stream", [body = std::move(body)](std::size_t, httplib::DataSink& sink) {
                sink.write(body.data(), body.size());
                sink.done();
                return true;
            });
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    int sessions_ = 0;
    // A single slot: a second "resume" call would overwrite an answer still waiting to be fetched.
    json held_answer_;
    bool injected_ = false;
    bool unauthorised_ = false;
};

// The X-Bad value would arrive as a separate "Injected" header if its line break were sent
// unchanged, which record() looks for.
ServerConfig scripted(const ScriptedHttpServer& server) {
    ServerConfig config;
    config.name = "scripted";
    config.transport = Transport::streamable_http;
    config.url = server.url();
    config.headers = {{"Authorization", "Bearer t0ken"}, {"X-Bad", "a\r\nInjected: yes"}};
    config.request_timeout = 10s;
    return config;
}

TEST(StreamableHttp, ResumesABrokenStreamWithTheLastEventIdInTheSameSession) {
    // Declared before the host, so it is destroyed after it and can still answer while the host
    // closes its session.
    ScriptedHttpServer server;
    McpHost host({});
    host.configure({scripted(server)});
    int progress_seen = 0;
    auto result =
        host.call_tool("scripted", "resume", json::object(),
                       CallOptions{.on_progress = [&](const Progress&) { ++progress_seen; }});
    ASSERT_TRUE(result.has_value()) << result.error().detail << "\n" << host.log("scripted");
    EXPECT_EQ(result->text, "resumed");
    // The resumed stream carries only the answer, so a count of 2 would mean that the first event
    // was delivered twice.
    EXPECT_EQ(progress_seen, 1);
    const auto requests = server.requests();
    // The first request has neither value, as the client learns both from the answer to
    // initialize.
    EXPECT_EQ(requests.front(), "POST initialize session= version=");
    EXPECT_TRUE(server.saw("POST notifications/initialized session=s1 version=2025-06-18"));
    EXPECT_TRUE(server.saw("POST tools/call resume session=s1 version=2025-06-18"));
    EXPECT_TRUE(server.saw("GET last=r1 session=s1 version=2025-06-18"));
    EXPECT_TRUE(server.saw("GET last= session=s1 version=2025-06-18"))
        << "the client looks for the server's own stream, which this server does not offer";
    EXPECT_FALSE(server.unauthorised()) << "every request carries the configured headers";
    EXPECT_FALSE(server.injected());
}

TEST(StreamableHttp, ASessionTheServerEndedIsStartedAnewAndEndedAtTheClose) {
    ScriptedHttpServer server;
    {
        // The inner scope destroys the host before the DELETE is looked for, with the server still
        // running. The short backoff keeps the restart quick.
        McpHost host({}, HostOptions{.restart_attempts = 2, .first_backoff = 10ms});
        host.configure({scripted(server)});
        auto expired = host.call_tool("scripted", "expire", json::object());
        ASSERT_FALSE(expired.has_value());
        EXPECT_EQ(expired.error().code, McpErrorCode::connection_lost);
        // The failed call returns without waiting for the restart, hence the polling. Requiring
        // restarts == 1 rules out a ready state left from before the loss.
        EXPECT_TRUE(eventually([&] {
            const auto state = host.state("scripted");
            return state->status == Status::ready && state->restarts == 1;
        })) << host.log("scripted");
        auto echoed = host.call_tool("scripted", "echo", json::object());
        ASSERT_TRUE(echoed.has_value()) << echoed.error().detail;
        EXPECT_TRUE(server.saw("POST tools/call echo session=s2 version=2025-06-18"));
    }
    EXPECT_TRUE(server.saw("DELETE session=s2 version=2025-06-18"));
}

TEST(StreamableHttp, AFailedConnectionIsAStartFailureWithCurlsReason) {
    ScriptedHttpServer server;
    ServerConfig config = scripted(server);
    // Points away from the running server to a port where nothing is expected to listen, so
    // connecting itself fails.
    config.url = "http://127.0.0.1:1/mcp";
    McpHost host({});
    const auto tested = host.test(config);
    EXPECT_EQ(tested.state.status, Status::failed);
    ASSERT_TRUE(tested.state.error.has_value());
    EXPECT_EQ(tested.state.error->code, McpErrorCode::start_failed);
    // Only checked for being present, since the wording comes from curl and may differ between
    // systems.
    EXPECT_FALSE(tested.state.error->detail.empty());
}

}  // namespace
}  // namespace tovak::mcp
