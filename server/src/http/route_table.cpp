/*
 * Holds the routes, the request and reply values that pass through them, and the bodies kept on
 * disk. Adding a route keeps each method and path pair unique, so the linear, exact search has at
 * most one match. A spooled file is filled by append, closed by finish and deleted by its
 * destructor, finished or not.
 */
#include "http/route_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "protocol/protocol.h"

namespace tovak::http {

SpooledFile::SpooledFile(const std::filesystem::path& folder) {
    // Shared by all instances and atomic, so threads that spool at the same time get different
    // names; the process id keeps other running servers apart.
    static std::atomic<unsigned> next{0};
    path_ = folder / ("upload-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    std::error_code ec;
    std::filesystem::remove(path_, ec);  // left by an earlier run of the same id
    // O_EXCL fails when the name already exists, so the removal has to come first. On failure fd_
    // is negative, which ok() reports.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

SpooledFile::~SpooledFile() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

// A write may take only part of the bytes: if 6 of 10 are taken, the loop goes on with the other
// 4. After a failure, what was written before it stays in the file.
bool SpooledFile::append(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
}

void SpooledFile::finish() {
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing a descriptor number that may since belong to another file,
    // and makes later appends return false.
    fd_ = -1;
    finished_ = true;
}

// The fallback stands in only for an absent name; one present with an empty value gives the empty
// text.
std::string Request::param(std::string_view name, std::string fallback) const {
    auto it = query.find(name);
    return it == query.end() ? std::move(fallback) : it->second;
}

std::optional<std::string> Request::header(std::string_view lower_case_name) const {
    auto it = headers.find(lower_case_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

Response Response::text(std::string body) {
    Response r;
    r.body = std::move(body);
    return r;
}

Response Response::enveloped(std::string_view payload) {
    return bytes(protocol::envelope_reply(payload), "application/octet-stream");
}

Response Response::json(const nlohmann::json& value) {
    Response r;
    // Invalid UTF-8 in a string becomes the replacement character; the default handler would throw
    // here.
    r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.content_type = "application/json; charset=utf-8";
    return r;
}

Response Response::enveloped_json(const nlohmann::json& value) {
    return enveloped(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response Response::bytes(std::string body, std::string content_type) {
    Response r;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

Response Response::refused() {
    Response r;
    r.status = 403;
    r.body = "拒绝访问：请求密钥无效";
    return r;
}

void RouteTable::add(std::string method, std::string path, Guard guard, Handler handler, Pool pool,
                     AtOnceHandler at_once) {
    for (Route& route : routes_) {
        if (route.method == method && route.path == path) {
            route.guard = guard;
            route.handler = std::move(handler);
            route.pool = pool;
            route.at_once = std::move(at_once);
            return;
        }
    }
    routes_.push_back(Route{std::move(method),
                            std::move(path),
                            guard,
                            std::move(handler),
                            pool,
                            std::move(at_once),
                            {}});
}

void RouteTable::add_upload(std::string method, std::string path, Guard guard,
                            std::filesystem::path folder, Handler handler) {
    // Method and path are copied, not moved, because the search below needs them to find the route
    // just added or replaced.
    add(method, path, guard, std::move(handler));
    for (Route& route : routes_) {
        if (route.method == method && route.path == path) route.body_folder = std::move(folder);
    }
}

// The pointer leads into routes_, so adding a route later may leave it dangling.
const Route* RouteTable::find(std::string_view method, std::string_view path) const {
    for (const Route& route : routes_) {
        if (route.method == method && route.path == path) return &route;
    }
    return nullptr;
}

}  // namespace tovak::http
