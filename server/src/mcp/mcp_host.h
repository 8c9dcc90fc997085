// The client side of MCP servers: each configured server runs (a child process over stdio, or a
// remote one over Streamable HTTP or the older HTTP+SSE transport) behind one thread-safe host.
// What a server returns is outside text: it is handed on as data, never acted on here. The host
// starts only what it is handed through `configure` (the caller decides what the user confirmed).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tovak::mcp {

enum class Transport { stdio, streamable_http, sse };

struct ServerConfig {
    std::string name;
    Transport transport = Transport::stdio;
    // stdio: argv[0] looked up in PATH, started without a shell.
    std::string command;
    std::vector<std::string> args;
    std::string cwd;  // the child's working folder; empty: the server's own
    // The child's whole environment besides PATH and HOME (which it inherits): nothing else
    // of the server's environment reaches it.
    std::vector<std::pair<std::string, std::string>> env;
    // Streamable HTTP and HTTP+SSE.
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    bool enabled = true;
    bool start_with_server = false;  // else started on first use
    std::chrono::milliseconds request_timeout{60000};
    std::vector<std::string> roots;  // absolute folders this server may ask about (`roots/list`)
};

struct ToolAnnotations {
    std::optional<bool> read_only, destructive, idempotent, open_world;
};

struct Tool {
    std::string name;  // as the server names it (any length; the caller shortens it)
    std::string title;
    std::string description;
    nlohmann::json input_schema = nlohmann::json::object();
    std::optional<nlohmann::json> output_schema = {};
    ToolAnnotations annotations = {};
};

enum class McpErrorCode {
    unknown_server,     // no server of that name is configured
    disabled,           // configured but not enabled
    start_failed,       // the program could not be started or the connection not made
    protocol_mismatch,  // the server speaks no protocol version we speak (detail: its version)
    failed,             // the server is in the failed state (detail: its last error)
    timed_out,          // no answer within the server's request time limit
    cancelled,          // the caller cancelled the request
    server_error,       // the server answered with a JSON-RPC error (detail: code and message)
    connection_lost,    // the process ended or the connection broke during the request
    bad_answer,         // the answer was not what the protocol says (detail: what was wrong)
    unknown_tool,       // the server does not list a tool of that name
};

struct McpError {
    McpErrorCode code;
    std::string detail = {};
};

enum class Status { stopped, starting, ready, failed };

struct ServerState {
    Status status = Status::stopped;
    std::optional<McpError> error;  // why it failed last (kept while it restarts)
    std::vector<Tool> tools;
    std::string protocol_version;
    std::string server_name;     // serverInfo.name as the server gave it
    std::string server_version;  // serverInfo.version
    int restarts = 0;            // restarts after crashes since it was last configured
};

// A call's content as text: text parts as they are, structured content as JSON text when
// there is no text part, images and audio as a short note with type and size, resource links
// as name and URI in plain text. Parts are separated by blank lines.
struct ToolResult {
    std::string text;
    bool is_error = false;      // the tool itself reported failure (`isError`)
    bool cut = false;           // the text was cut at the bound; a note at its end says so
    std::size_t full_size = 0;  // bytes of text before cutting
    std::optional<nlohmann::json> structured = {};  // `structuredContent`, when it fits the bound
};

// A progress notification for a running call.
struct Progress {
    double progress = 0;
    std::optional<double> total = {};
    std::string message = {};
};

// Lets a caller stop a running call from another thread (the user pressed stop): the call
// returns `cancelled` at once and the server is told with `notifications/cancelled`.
class CancelToken {
  public:
    void cancel();
    bool cancelled() const;
    // Runs `hook` once when cancelled (at once when already cancelled); an empty hook clears
    // it. Used by the host while a call waits.
    void on_cancel(std::function<void()> hook);

  private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> hook_;
};

struct CallOptions {
    std::size_t result_bound = 64 * 1024;  // bytes of result text kept
    CancelToken* cancel = nullptr;
    std::function<void(const Progress&)> on_progress = {};  // called from the host's thread
};

// What a server may ask of us; the caller supplies the answers (the JSON result of the request,
// or a refusal text that goes back as a JSON-RPC error). An empty function refuses.
// Both may block (waiting for the user); they are called on a thread of their own, at most four
// at a time per server, and a server that is stopped waits for them: give up within a bound.
struct ServerRequests {
    std::function<tl::expected<nlohmann::json, std::string>(const std::string& server,
                                                            const nlohmann::json& params)>
        sampling = {};
    std::function<tl::expected<nlohmann::json, std::string>(const std::string& server,
                                                            const nlohmann::json& params)>
        elicitation = {};
};

// Restart after a crash: at most `restart_attempts` times in a row, waiting `first_backoff`,
// doubled each time up to `max_backoff`; after that the server stays failed until configured
// again or called (a call tries once more).
struct HostOptions {
    int restart_attempts = 3;
    std::chrono::milliseconds first_backoff{500};
    std::chrono::milliseconds max_backoff{8000};
    std::size_t log_bound = 64 * 1024;  // bytes of each server's stderr (and notes) kept
};

class McpHost {
  public:
    explicit McpHost(ServerRequests requests, HostOptions options = {});
    ~McpHost();  // stops every server
    McpHost(const McpHost&) = delete;
    McpHost& operator=(const McpHost&) = delete;

    // The servers as the user has them now: new ones are added (started when enabled and
    // `start_with_server`), removed or disabled ones stopped, changed ones restarted. A server
    // that is not enabled is never started.
    void configure(std::vector<ServerConfig> servers);

    // Every configured server with its state, in the configured order.
    std::vector<std::pair<std::string, ServerState>> states() const;
    std::optional<ServerState> state(const std::string& server) const;

    // The server's tools; starts a lazy server and waits until it is ready or failed.
    tl::expected<std::vector<Tool>, McpError> tools(const std::string& server);

    tl::expected<ToolResult, McpError> call_tool(const std::string& server, const std::string& tool,
                                                 const nlohmann::json& arguments,
                                                 const CallOptions& options = {});

    // The server's bounded log: its stderr, lines of stdout that were not JSON, and the
    // host's own notes (started, ended with status N, restarting).
    std::string log(const std::string& server) const;

    // Starts the given server apart from the configured ones, lists its tools and stops it
    // (the settings page's connection test). The state says ready with tools, or failed with
    // the reason; the log is what the server wrote meanwhile.
    struct TestResult {
        ServerState state;
        std::string log;
    };
    TestResult test(const ServerConfig& server);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovak::mcp
