#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovak::http {

// A file of the server's that goes when its last holder lets go: a request body kept on disk,
// or a reply sent from disk.
class SpooledFile {
  public:
    // Creates the file (mode 0600) in `folder`; false from ok() when it could not.
    explicit SpooledFile(const std::filesystem::path& folder);
    ~SpooledFile();
    SpooledFile(const SpooledFile&) = delete;
    SpooledFile& operator=(const SpooledFile&) = delete;

    bool ok() const { return fd_ >= 0 || finished_; }
    bool append(std::string_view bytes);
    // No more bytes: the file is closed and ready to read.
    void finish();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool finished_ = false;
};

// A request as handlers see it: query values already percent-decoded, header names lower case.
struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string, std::less<>> query;
    std::map<std::string, std::string, std::less<>> headers;
    std::string body;
    // Instead of `body`, for routes whose bodies are kept on disk.
    std::shared_ptr<SpooledFile> body_file;

    bool has(std::string_view name) const { return query.find(name) != query.end(); }
    std::string param(std::string_view name, std::string fallback = {}) const;
    std::optional<std::string> header(std::string_view lower_case_name) const;
};

struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent after `body`, straight from the file: a large reply is never held in memory.
    std::shared_ptr<SpooledFile> body_file;

    static Response text(std::string body);
    // Payload in the XOR-64 envelope; an empty payload is sent as an empty body.
    static Response enveloped(std::string_view payload);
    static Response json(const nlohmann::json& value);
    static Response enveloped_json(const nlohmann::json& value);
    static Response bytes(std::string body, std::string content_type);
    // The refusal every guarded request gets when its key or id is wrong.
    static Response refused();
};

// Bodies larger than this are refused before they are read, unless the route allows more.
inline constexpr std::size_t kDefaultMaxBodyBytes = 256 * 1024;

// What a route demands before its handler runs (and before its body is read, except the body
// id). Whatever the route, a request that carries `mk` must carry the right one.
struct Guard {
    bool request_key = true;  // `mk` must be present and right
    bool request_id = false;  // query `id` must be the fixed request id
    bool body_id = false;     // the body must be the fixed request id
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};

// Where a route's handler runs: most answer at once; a handler that may wait for news (a long
// poll) runs apart, so that held polls never keep other requests waiting.
enum class Pool { Quick, Held };

using Handler = std::function<Response(const Request&)>;
// A held route's first try on the quick pool: the answer when there is one at once, nothing
// when the request has to wait (it then moves to the held pool and its handler).
using AtOnceHandler = std::function<std::optional<Response>(const Request&)>;

struct Route {
    std::string method;  // "GET" or "POST"
    std::string path;    // exact path, e.g. "/v0/chat/learnc"
    Guard guard;
    Handler handler;
    Pool pool = Pool::Quick;
    AtOnceHandler at_once;  // held routes only; may be empty
    // Not empty: the body is written to a file in this folder as it arrives, never held.
    std::filesystem::path body_folder;
};

class RouteTable {
  public:
    // A later route with the same method and path replaces the earlier one.
    void add(std::string method, std::string path, Guard guard, Handler handler,
             Pool pool = Pool::Quick, AtOnceHandler at_once = {});
    // A route whose (large) bodies go to a file in `folder`: the handler gets `body_file`.
    void add_upload(std::string method, std::string path, Guard guard, std::filesystem::path folder,
                    Handler handler);
    const Route* find(std::string_view method, std::string_view path) const;
    const std::vector<Route>& routes() const { return routes_; }

  private:
    std::vector<Route> routes_;
};

}  // namespace tovak::http
