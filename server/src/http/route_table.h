#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovak::http {

// A request as handlers see it: query values already percent-decoded, header names lower case.
struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string, std::less<>> query;
    std::map<std::string, std::string, std::less<>> headers;
    std::string body;

    bool has(std::string_view name) const { return query.find(name) != query.end(); }
    std::string param(std::string_view name, std::string fallback = {}) const;
    std::optional<std::string> header(std::string_view lower_case_name) const;
};

// A 2xx answer to a Range request carries the whole body: the server cuts the requested
// range out of it and sets 206 and Content-Range.
struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;

    static Response text(std::string body);
    // Payload in the XOR-64 envelope; an empty payload is sent as an empty body.
    static Response enveloped(std::string_view payload);
    static Response json(const nlohmann::json& value);
    static Response enveloped_json(const nlohmann::json& value);
    static Response bytes(std::string body, std::string content_type);
    // The refusal every guarded request gets when its key or id is wrong.
    static Response refused();
};

// What a route demands before its handler runs. Whatever the route, a request that carries
// `mk` must carry the right one.
struct Guard {
    bool request_key = false;  // `mk` must be present and right
    bool request_id = false;   // query `id` must be the fixed request id
    bool body_id = false;      // the body must be the fixed request id
};

using Handler = std::function<Response(const Request&)>;

struct Route {
    std::string method;  // "GET" or "POST"
    std::string path;    // exact path, e.g. "/v0/chat/learnc"
    Guard guard;
    Handler handler;
};

class RouteTable {
  public:
    // A later route with the same method and path replaces the earlier one.
    void add(std::string method, std::string path, Guard guard, Handler handler);
    const Route* find(std::string_view method, std::string_view path) const;
    const std::vector<Route>& routes() const { return routes_; }

  private:
    std::vector<Route> routes_;
};

}  // namespace tovak::http
