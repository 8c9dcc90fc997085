/*
 * Registers the chat endpoints and translates their query parameters and bodies into calls on the
 * reply registry and the provider store. A turn is started under an identifier the client sends,
 * its text is then fetched by repeated polls with the same identifier, and it can be cancelled by
 * it. History is cleared, restored or forgotten by conversation kind. Nothing is kept here between
 * requests: the handlers hold references to the registry and the store, so both must outlive the
 * route table.
 */
#include "chat/chat_routes.h"

#include <charconv>
#include <optional>
#include <vector>

#include "protocol/protocol.h"
#include "providers/provider_check.h"
#include "util/log.h"

namespace tovak::chat {
namespace {

http::Response bad_request(std::string text) {
    http::Response r = http::Response::text(std::move(text));
    r.status = 400;
    return r;
}

// Tells three cases apart: no parameter gives nullopt, a clean number gives its value, and
// anything else gives 0. As a live text that is not empty never has length 0, a poll with a
// malformed length is answered as soon as there is text.
std::optional<std::size_t> parse_len(const http::Request& request) {
    if (!request.has("len")) return std::nullopt;
    const std::string text = request.param("len");
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters: "12x" parses 12 but stops early, so the result is
    // 0.
    if (ec != std::errc() || end != text.data() + text.size()) return std::size_t{0};
    return value;
}

http::Response server_error(std::string text) {
    http::Response r = http::Response::text(std::move(text));
    r.status = 500;
    return r;
}

// "a,b,c": the reply identifiers of the exchanges to forget; at most as many as a kind keeps.
std::optional<std::vector<std::string>> split_mids(std::string_view text) {
    constexpr std::size_t kMaxMids = 200;
    // One bad identifier refuses the whole list: "a,,b" and ",a" fail on the empty part. A single
    // trailing comma passes, since "a," leaves nothing to read after "a".
    std::vector<std::string> mids;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view mid = text.substr(0, comma);
        // The size is tested before adding, so 200 identifiers pass and a 201st refuses the
        // request.
        if (!valid_mid(mid) || mids.size() == kMaxMids) return std::nullopt;
        mids.emplace_back(mid);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (mids.empty()) return std::nullopt;
    return mids;
}

// Lenient, unlike parse_len(): "12abc" gives 12, while "abc", "-3" and a number too large for int
// give 0, which means no history. The upper limit is applied in ReplyRegistry::start().
int parse_history_count(const std::string& text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || value < 0) return 0;
    return value;
}

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, hyphens and underscores. The comma is not among them,
// which split_mids() depends on as its separator.
bool valid_mid(std::string_view mid) {
    if (mid.empty() || mid.size() > 128) return false;
    for (char c : mid) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void register_chat_routes(http::RouteTable& table, ReplyRegistry& replies,
                          providers::ProviderStore& providers,
                          std::function<void()> request_shutdown) {
    // Answers as soon as the turn is started; the reply itself is collected through chatmsg2.
    // Parameters and body are checked first, so a refused request leaves no reply behind.
    table.add("POST", "/v0/chat/chatmsg", {.max_body_bytes = 1024 * 1024},
              [&replies](const http::Request& request) {
                  const std::string mid = request.param("mid");
                  if (!valid_mid(mid)) return bad_request("请求参数无效：mid");
                  const std::string ctype = request.param("st");
                  if (ctype.empty() || ctype.size() > 8) return bad_request("请求参数无效：st");
                  ports::Turn turn;
                  turn.mid = mid;
                  turn.ctype = ctype;
                  auto input = protocol::open_request_envelope(request.body);
                  if (!input) return bad_request("请求内容无效");
                  turn.input = std::move(*input);
                  turn.history_count = parse_history_count(request.param("hc"));
                  // Only the exact text "true" switches this on; "1" or "True" do not.
                  turn.use_info = request.param("x") == "true";
                  // The registry refuses a turn only once it is shutting down, hence 503 and not a
                  // client error.
                  if (!replies.start(std::move(turn))) {
                      http::Response r = http::Response::text("服务正在停止");
                      r.status = 503;
                      return r;
                  }
                  return http::Response::text("ok");
              });

    // Two handlers for one route: the first may block for the registry's long-poll time, while the
    // second never waits and returns nullopt when a live reply has nothing new.
    table.add(
        "POST", "/v0/chat/chatmsg2", {.max_body_bytes = 0},
        [&replies](const http::Request& request) {
            const std::string mid = request.param("mid");
            // A malformed identifier gets the end marker instead of status 400, the same answer as
            // an unknown reply, so that the page stops polling.
            if (!valid_mid(mid)) return http::Response::enveloped(protocol::kEndMarker);
            return http::Response::enveloped(replies.poll(mid, parse_len(request)));
        },
        http::Pool::Held,
        [&replies](const http::Request& request) -> std::optional<http::Response> {
            const std::string mid = request.param("mid");
            if (!valid_mid(mid)) return http::Response::enveloped(protocol::kEndMarker);
            auto answer = replies.poll_at_once(mid, parse_len(request));
            if (!answer) return std::nullopt;
            return http::Response::enveloped(*answer);
        });

    // Cancelling a reply that is unknown or already over is no error: the status stays the same
    // and the text tells which case it was.
    table.add("GET", "/v0/chat/cl", {}, [&replies](const http::Request& request) {
        const std::string mid = request.param("mid");
        if (!valid_mid(mid)) return bad_request("请求参数无效：mid");
        return http::Response::text(replies.cancel(mid));
    });

    // The callback is captured by value because the parameter is gone once registration returns.
    // It runs before the response exists, so it should only ask for the stop and return.
    table.add("POST", "/v0/chat/off", {.request_id = true},
              [request_shutdown](const http::Request&) {
                  log::info("stop requested");
                  request_shutdown();
                  return http::Response::text("ok");
              });

    table.add("POST", "/v0/chat/clearhistory", {.request_id = true},
              [&replies](const http::Request& request) {
                  const std::string ctype = request.param("st");
                  if (ctype.empty() || ctype.size() > 8) return bad_request("请求参数无效：st");
                  // The storage error goes to the log alone; the client gets a fixed text without
                  // internals.
                  if (auto cleared = replies.clear_history(ctype); !cleared) {
                      log::error("history not cleared: " + cleared.error());
                      return server_error("清除失败");
                  }
                  return http::Response::text("ok");
              });

    table.add("POST", "/v0/chat/restorehistory", {.request_id = true},
              [&replies](const http::Request& request) {
                  const std::string ctype = request.param("st");
                  if (ctype.empty() || ctype.size() > 8) return bad_request("请求参数无效：st");
                  // Three outcomes: a storage failure gives 500, false gives 409 because nothing
                  // can be restored any more, and true gives "ok".
                  auto restored = replies.restore_history(ctype);
                  if (!restored) {
                      log::error("history not restored: " + restored.error());
                      return server_error("恢复失败");
                  }
                  if (!*restored) {
                      http::Response r = http::Response::text("已无法恢复");
                      r.status = 409;
                      return r;
                  }
                  return http::Response::text("ok");
              });

    table.add("POST", "/v0/chat/forget", {.request_id = true},
              [&replies](const http::Request& request) {
                  const std::string ctype = request.param("st");
                  if (ctype.empty() || ctype.size() > 8) return bad_request("请求参数无效：st");
                  auto mids = split_mids(request.param("mids"));
                  if (!mids) return bad_request("请求参数无效：mids");
                  // Permanent, unlike clearing. Identifiers without a stored exchange are no
                  // error, so repeating the request is harmless.
                  if (auto forgotten = replies.forget(ctype, *mids); !forgotten) {
                      log::error("exchanges not forgotten: " + forgotten.error());
                      return server_error("删除失败");
                  }
                  return http::Response::text("ok");
              });

    table.add("GET", "/v0/chat/apis", {.request_id = true}, [&providers](const http::Request&) {
        return http::Response::enveloped_json(providers.describe());
    });

    table.add(
        "POST", "/v0/chat/apis", {.request_id = true}, [&providers](const http::Request& request) {
            return http::Response::enveloped_json(
                providers::save_provider_form(providers, protocol::decode_body(request.body)));
        });
}

}  // namespace tovak::chat
