/*
 * Stores named webhook addresses in a database table and posts text or a file to one of them. Each
 * store method makes sure the table exists before its query, so callers need no set-up step. Both
 * send functions build a body and hand it to one shared routine, which makes the request, watches
 * for cancellation and turns a network error, a bad status or a refusal inside a 2xx answer into a
 * message for the user. Neither saving nor sending checks a name or an address, so callers run the
 * two check functions before they save.
 */
#include "commands/families/robots.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "outgoing/http_client.h"
#include "providers/openai_client.h"
#include "util/log.h"
#include "util/text.h"

namespace tovak::commands {

namespace {

constexpr std::size_t kMaxNameChars = 32;
constexpr std::size_t kMaxWebhookBytes = 2048;
// Bounds how much of a robot's answer is held in memory; the answer is read just for its verdict
// or for the error text.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// The robot's verdict on a 2xx answer: WeCom and DingTalk say {"errcode": 0, "errmsg": …},
// Feishu {"code": 0, "msg": …}.
std::optional<std::string> refusal_in(std::string_view body) {
    // With exceptions turned off, a body that is not JSON comes back as discarded. Such an answer,
    // or JSON that is not an object, holds no verdict and counts as accepted.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    // The pairs are tried in order, and a code that is missing, zero or not an integer passes on
    // to the next. {"errcode": 0, "code": 5} therefore gives "错误码 5".
    for (const auto& [code, message] : {std::pair{"errcode", "errmsg"}, std::pair{"code", "msg"}}) {
        const auto it = json.find(code);
        if (it == json.end() || !it->is_number_integer() || it->get<std::int64_t>() == 0) continue;
        std::string text = "错误码 " + std::to_string(it->get<std::int64_t>());
        if (auto m = json.find(message); m != json.end() && m->is_string())
            text += "：" + util::ellipsize(m->get<std::string>(), 200);
        return text;
    }
    return std::nullopt;
}

// Sends one request and waits for its answer. An error is finished text for the user; a null
// cancel_source means that the request cannot be stopped by a reply.
tl::expected<void, std::string> post(const Robot& robot, std::string content_type, std::string body,
                                     const WebhookOptions& options,
                                     ports::ReplyWriter* cancel_source) {
    const bool https = robot.webhook.starts_with("https://");
    // The search starts behind the scheme (8 characters for https, 7 for http) so that the
    // scheme's own slashes are not found. With https, the host "h" and then "/send", the slash is
    // at index 9: the origin is the first 9 characters and the path is "/send".
    const std::size_t path_start = robot.webhook.find('/', https ? 8 : 7);
    const std::string origin = robot.webhook.substr(0, path_start);
    const std::string path =
        path_start == std::string::npos ? "/" : robot.webhook.substr(path_start);
    auto client = outgoing::make_client(origin, options.connect, options.read);
    // Declared after the client, so it is destroyed before the client it was given.
    outgoing::CancelHook hook(cancel_source, *client);

    httplib::Request request;
    request.method = "POST";
    request.path = path;
    request.headers.emplace("Content-Type", std::move(content_type));
    request.body = std::move(body);
    int status = 0;
    std::string answer;
    // The status is copied out here because the later checks use it together with the body
    // gathered by the receiver below.
    request.response_handler = [&](const httplib::Response& res) {
        status = res.status;
        return true;
    };
    request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                   std::uint64_t) {
        // Past the cap the data is dropped but the receiver still returns true, since false would
        // abort the transfer and turn a delivered message into a failed request. The chunk that
        // crosses the cap is kept whole.
        if (answer.size() < kMaxAnswerBytes) answer.append(data, size);
        return true;
    };
    auto res = client->send(request);
    // Tested before the result, because a stopped request can also come back as an error and would
    // then be reported as a network failure.
    if (cancel_source != nullptr && cancel_source->cancelled())
        return tl::unexpected(std::string("已停止"));
    // The message names the robot and its host alone, and the log line has neither, as the rest of
    // the address may hold the token.
    if (!res) {
        log::warn("robot webhook request failed: " + httplib::to_string(res.error()));
        return tl::unexpected("机器人“" + robot.name + "”（" + webhook_host(robot.webhook) + "）" +
                              outgoing::describe_network_error(res.error()));
    }
    if (status < 200 || status >= 300) {
        log::warn("robot webhook answered status " + std::to_string(status));
        return tl::unexpected("机器人“" + robot.name + "”" +
                              outgoing::describe_http_error(status, answer));
    }
    if (auto refused = refusal_in(answer)) {
        return tl::unexpected("机器人“" + robot.name + "”拒绝了消息，" + *refused);
    }
    return {};
}

}  // namespace

storage::Result<void> RobotStore::ensure_schema() {
    // Runs at the start of each public method, which gives up with the error if the table cannot
    // be made.
    return db_.migrate("robots", {"CREATE TABLE robots ("
                                  " name TEXT PRIMARY KEY, webhook TEXT NOT NULL,"
                                  " created INTEGER NOT NULL)"});
}

storage::Result<std::vector<Robot>> RobotStore::all() {
    if (auto made = ensure_schema(); !made) return tl::unexpected(made.error());
    // Robots are listed in the order they were added, with the name deciding between equal times.
    auto rows = db_.query("SELECT name, webhook FROM robots ORDER BY created, name");
    if (!rows) return tl::unexpected(rows.error());
    std::vector<Robot> robots;
    for (const auto& row : *rows) robots.push_back({row.text(0), row.text(1)});
    return robots;
}

storage::Result<std::optional<Robot>> RobotStore::find(std::string_view name) {
    if (auto made = ensure_schema(); !made) return tl::unexpected(made.error());
    auto row =
        db_.query_one("SELECT name, webhook FROM robots WHERE name = ?1", {std::string(name)});
    if (!row) return tl::unexpected(row.error());
    // No such robot is a successful result holding an empty optional, distinct from a database
    // error.
    if (!*row) return std::optional<Robot>();
    return Robot{(*row)->text(0), (*row)->text(1)};
}

storage::Result<bool> RobotStore::save(const Robot& robot, std::int64_t now_ms) {
    if (auto made = ensure_schema(); !made) return tl::unexpected(made.error());
    // The update comes first so that an existing robot keeps its "created" time, and with it its
    // place in the list. The insert runs when no row had that name.
    auto updated =
        db_.run("UPDATE robots SET webhook = ?2 WHERE name = ?1", {robot.name, robot.webhook});
    if (!updated) return tl::unexpected(updated.error());
    if (*updated > 0) return false;
    auto added = db_.run("INSERT INTO robots(name, webhook, created) VALUES(?1, ?2, ?3)",
                         {robot.name, robot.webhook, now_ms});
    if (!added) return tl::unexpected(added.error());
    return true;
}

storage::Result<bool> RobotStore::remove(std::string_view name) {
    if (auto made = ensure_schema(); !made) return tl::unexpected(made.error());
    auto removed = db_.run("DELETE FROM robots WHERE name = ?1", {std::string(name)});
    if (!removed) return tl::unexpected(removed.error());
    return *removed > 0;
}

tl::expected<void, std::string> check_robot_name(std::string_view name) {
    if (name.empty()) return tl::unexpected(std::string("机器人名称不能为空"));
    // Counts characters, not bytes: 32 Chinese characters take 96 bytes in UTF-8 and still pass.
    if (util::char_count(name) > kMaxNameChars)
        return tl::unexpected("机器人名称最多 " + std::to_string(kMaxNameChars) + " 个字");
    // The marks are searched for as whole strings because the Chinese ones take several bytes
    // each.
    for (std::string_view bad : {"“", "”", "\"", "`", ",", "，", "\n", "\r", "\t"}) {
        if (name.find(bad) != std::string_view::npos)
            return tl::unexpected(std::string("机器人名称中不能有引号、逗号、反引号或换行"));
    }
    return {};
}

tl::expected<void, std::string> check_webhook(std::string_view url) {
    const bool https = url.starts_with("https://");
    if (!https && !url.starts_with("http://"))
        return tl::unexpected(std::string("Webhook 地址需以 http:// 或 https:// 开头"));
    if (url.size() > kMaxWebhookBytes) return tl::unexpected(std::string("Webhook 地址过长"));
    if (url.find_first_of(" \t\r\n") != std::string_view::npos)
        return tl::unexpected(std::string("Webhook 地址中不能有空白"));
    const std::size_t host_start = https ? 8 : 7;
    // The host must begin right behind the scheme, so an address that ends there or goes on with a
    // slash is refused.
    if (url.size() <= host_start || url[host_start] == '/')
        return tl::unexpected(std::string("Webhook 地址缺少主机名"));
    return {};
}

std::string webhook_host(std::string_view url) {
    const std::size_t host_start = url.find("://");
    if (host_start == std::string_view::npos) return {};
    // Starts behind "://", whose slashes would otherwise end the host at once. Without a path,
    // query or fragment the whole address is kept.
    const std::size_t end = url.find_first_of("/?#", host_start + 3);
    std::string host(url.substr(0, end));
    // userinfo ("user:token@host") is a secret as well.
    if (const auto at = host.rfind('@'); at != std::string::npos)
        host = host.substr(0, host_start + 3) + host.substr(at + 1);
    return host;
}

tl::expected<void, std::string> send_text_to_robot(const Robot& robot, std::string_view text,
                                                   const WebhookOptions& options,
                                                   ports::ReplyWriter* cancel_source) {
    const nlohmann::json message = {{"msgtype", "text"}, {"text", {{"content", text}}}};
    // Invalid UTF-8 in the text is replaced by the replacement character; the default handler
    // would throw instead.
    return post(robot, "application/json",
                message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), options,
                cancel_source);
}

tl::expected<void, std::string> send_file_to_robot(const Robot& robot, std::string_view file_name,
                                                   const ports::MediaFile& file,
                                                   const WebhookOptions& options,
                                                   ports::ReplyWriter* cancel_source) {
    // The content type and the body must come from the same form, since the type names the
    // boundary that separates the parts in the body.
    outgoing::FormBody form = outgoing::multipart_form(
        {{"msgtype", "file"}, {"file", file.bytes, std::string(file_name), file.content_type}});
    return post(robot, std::move(form.content_type), std::move(form.body), options, cancel_source);
}

}  // namespace tovak::commands
