/*
 * Turns chat, tool, embedding, speech and picture requests into calls to the provider chosen in
 * the ProviderStore, and failures into texts a user can read. A completion goes through
 * completion_target() and post_completion_stream(), whose chunks feed a ThinkingFolder; for a
 * reply it writes through MarkerSafeWriter, for a tool run into a CollectingWriter. Once the
 * transfer is over, tokens are booked first, then a cancel is looked for, then refused pictures,
 * and after that how_it_ended() decides between answer and failure. Media requests only pick
 * target and options here and are sent by the media client.
 */
#include "providers/openai_client.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "outgoing/http_client.h"
#include "protocol/protocol.h"
#include "providers/media_client.h"
#include "providers/stream_parsing.h"
#include "providers/thinking_fold.h"
#include "util/checked_input.h"
#include "util/log.h"

namespace tovak::providers {

// Gives the bare reason; callers wrap it with explain_provider_failure(), using the store's
// current provider because no target exists to name. BorrowTooDeep leaves the switch, so the last
// text also serves a code the switch does not list.
std::string describe_target_error(const util::Error& error) {
    switch (error.code) {
        case util::ErrorCode::NoProvider:
            return "没有可用的模型服务商";
        case util::ErrorCode::BorrowLoop:
            return "模型名「{{" + error.detail + "}}」形成了循环借用";
        case util::ErrorCode::LenderMissing:
            return "借用的模型服务商「" + error.detail + "」不存在";
        case util::ErrorCode::BorrowTooDeep:
            break;
    }
    return "借用层数过多";
}

namespace {

// Bounds both how long an error body is collected and how much of it is searched for words.
// Collection tests the size before adding a whole piece, so the stored body can be longer than
// this, and the searches cut it again.
constexpr std::size_t kMaxErrorBody = 4096;

// Used when the provider's model field is empty: local servers list what they have.
tl::expected<std::string, std::string> first_listed_model(const Endpoint& endpoint,
                                                          const ModelTarget& target,
                                                          const OpenAiClient::Timeouts& timeouts) {
    // Reading the list has its own limit of 10 seconds; timeouts.read applies to the completion
    // that follows.
    auto client =
        outgoing::make_client(endpoint.origin, timeouts.connect, std::chrono::seconds(10));
    auto res = client->Get(endpoint.prefix + "/models", outgoing::auth_headers(target.apikey));
    if (!res) return tl::unexpected(outgoing::describe_network_error(res.error()));
    if (res->status != 200)
        return tl::unexpected(outgoing::describe_http_error(res->status, res->body));
    // A body that yields no JSON becomes a discarded value, so one test below covers it together
    // with JSON of the wrong shape, and both end in the "no model" text.
    const auto json = util::parse_bounded_json(res->body, 4 * util::kMaxJsonBytes)
                          .value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    if (!json.is_discarded() && json.is_object() && json.contains("data") &&
        json["data"].is_array()) {
        for (const auto& entry : json["data"]) {
            // Entries without a text id are skipped: [{"id": 7}, {"id": "m1"}] gives "m1".
            if (entry.is_object() && entry.contains("id") && entry["id"].is_string())
                return entry["id"].get<std::string>();
        }
    }
    return tl::unexpected(std::string("没有设置模型名，服务商也没有列出可用的模型"));
}

// Collects only the answer text, for one-shot questions; `on_append` sees each piece as it comes.
class CollectingWriter : public ports::ReplyWriter {
  public:
    // Neither pointer nor callback has to be given. The cancel source is not owned and must
    // outlive the writer; without one, cancelled() is false and a hook is dropped.
    explicit CollectingWriter(ports::ReplyWriter* cancel_source,
                              std::function<void(std::string_view)> on_append = {})
        : source_(cancel_source), on_append_(std::move(on_append)) {}
    void append(std::string_view piece) override {
        text_.append(piece);
        if (on_append_ && !piece.empty()) on_append_(piece);
    }
    // Swaps the whole text without calling on_append_, so a listener knows just the appended
    // pieces and text() is the one to read at the end.
    void replace(std::string full_text) override { text_ = std::move(full_text); }
    std::string text() const override { return text_; }
    void set_html(std::string_view, std::string_view, std::string_view) override {}
    bool cancelled() const override { return source_ != nullptr && source_->cancelled(); }
    void set_cancel_hook(std::function<void()> hook) override {
        if (source_ != nullptr) source_->set_cancel_hook(std::move(hook));
    }
    void exclude_from_history() override {}

  private:
    ports::ReplyWriter* source_;
    std::function<void(std::string_view)> on_append_;
    std::string text_;
};

// What a user reads when the model a command needs is not filled in.
std::string missing_model(std::string_view provider, std::string_view field) {
    std::string out = "⚠️ 模型服务商「";
    out.append(provider).append("」没有设置“").append(field).append("”模型。");
    out.append("请在 设置 → 模型服务商 中填写，或换一个服务商。");
    return out;
}

// Passes the provider's text on as one span of outside text, with the protocol's markers broken,
// so that an answer can neither end the reply early, turn into an HTML or notice reply, nor
// write a link that acts. The span opens with the first piece and closes when the writer goes.
class MarkerSafeWriter : public ports::ReplyWriter {
  public:
    // Holds a reference that the destructor still writes to, so `out` must outlive this writer.
    explicit MarkerSafeWriter(ports::ReplyWriter& out) : out_(out) {}
    // Closing here covers every way out of stream(), early returns included: by the time its
    // caller can add text of its own, the span has ended.
    ~MarkerSafeWriter() override {
        if (opened_) out_.append(protocol::kOutsideClose);
    }
    MarkerSafeWriter(const MarkerSafeWriter&) = delete;
    MarkerSafeWriter& operator=(const MarkerSafeWriter&) = delete;

    void append(std::string_view piece) override {
        // Marks are removed before markers are looked for. The other way round,
        // "**en\x02d++**end++" would pass as harmless and become the end marker once the mark was
        // taken out. tail_ covers a marker split between pieces, such as "**end++" followed by
        // "**end++".
        std::string safe = protocol::defuse_markers_after(tail_, protocol::without_marks(piece));
        remember_tail(safe);
        // An empty piece opens nothing, so a stream without text leaves no empty span. The open
        // mark goes in after remember_tail(), which keeps it out of the tail.
        if (!opened_ && !safe.empty()) {
            opened_ = true;
            safe.insert(0, protocol::kOutsideOpen);
        }
        out_.append(safe);
    }
    // Only the thinking fold replaces, with the text it read from here: the marks in it are the
    // span's own.
    void replace(std::string full_text) override {
        // The whole text is checked at once, so nothing before it matters and the tail starts anew
        // from its end. opened_ stays as it was, and the destructor still closes the span.
        std::string safe = protocol::defuse_markers(full_text);
        tail_.clear();
        remember_tail(safe);
        out_.replace(std::move(safe));
    }
    std::string text() const override { return out_.text(); }
    void set_html(std::string_view message, std::string_view title,
                  std::string_view html) override {
        // The message is a finished span of its own, independent of opened_; title and page get
        // their markers broken but no marks.
        out_.set_html(protocol::quote(protocol::defuse_markers(message)),
                      protocol::defuse_markers(title), protocol::defuse_markers(html));
    }
    bool cancelled() const override { return out_.cancelled(); }
    void set_cancel_hook(std::function<void()> hook) override {
        out_.set_cancel_hook(std::move(hook));
    }
    void exclude_from_history() override { out_.exclude_from_history(); }

  private:
    // Keeps the last 20 bytes written, the length of the longest marker: 20 held and 5 added make
    // 25, and the first 5 go. The cut may fall inside a UTF-8 character, which does no harm
    // because the tail is compared and never written out.
    void remember_tail(std::string_view written) {
        tail_.append(written);
        if (tail_.size() > protocol::kLongestMarker)
            tail_.erase(0, tail_.size() - protocol::kLongestMarker);
    }

    ports::ReplyWriter& out_;
    std::string tail_;
    bool opened_ = false;
};

// What a streamed chat completion left once its transfer ended.
struct CompletionStream {
    bool transferred = false;  // the transfer completed (else `error` says why)
    httplib::Error error = httplib::Error::Success;
    int status = 0;                           // 0 when no answer came
    std::string error_body;                   // the start of a body sent with another status
    std::optional<std::string> stream_error;  // an error object sent inside the stream
    // Empty when no chunk carried a count. stream() then books 0, chat_with_tools() an estimate
    // from the two byte counts below.
    std::optional<std::int64_t> total_tokens;
    std::size_t sent = 0;      // request body bytes
    std::size_t received = 0;  // body bytes of a 200 answer
    bool done = false;         // "[DONE]"
    bool finished = false;     // a choice carried a finish_reason
};

// Posts one streamed chat completion and hands each chunk of a 200 answer to `on_delta`, until
// "[DONE]", an error inside the stream or `cancelled()`. Both the plain and the tool request
// stream this way; they differ only in what they do with a chunk.
CompletionStream post_completion_stream(httplib::Client& client, const Endpoint& endpoint,
                                        std::string_view apikey, const nlohmann::json& body,
                                        const std::function<bool()>& cancelled,
                                        const std::function<void(const ChunkDelta&)>& on_delta) {
    CompletionStream s;
    // Lives outside the receiver because network pieces do not follow event borders: an event can
    // begin in one piece and end in the next.
    SseParser parser;
    httplib::Request req;
    req.method = "POST";
    req.path = endpoint.prefix + "/chat/completions";
    req.headers = outgoing::auth_headers(apikey);
    req.headers.emplace("Accept", "text/event-stream");
    req.headers.emplace("Content-Type", "application/json");
    // Invalid UTF-8 in a message becomes U+FFFD instead of making dump() throw.
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    s.sent = req.body.size();
    // The receiver depends on this status to tell an answer from an error body, and the headers
    // arrive before the first byte of either.
    req.response_handler = [&](const httplib::Response& res) {
        s.status = res.status;
        return true;
    };
    req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
        if (cancelled()) return false;
        if (s.status != 200) {
            // Past the bound the pieces are dropped, but the transfer runs on to its end, so it
            // still counts as completed.
            if (s.error_body.size() < kMaxErrorBody) s.error_body.append(data, size);
            return true;
        }
        s.received += size;
        parser.feed(std::string_view(data, size), [&](std::string_view event) {
            // One piece can hold several events, and returning false takes effect only after
            // feed() is through with it. What follows "[DONE]" or an error in the same piece is
            // skipped here.
            if (s.done || s.stream_error) return;
            const ChunkDelta delta = parse_chunk(event);
            if (delta.error) {
                s.stream_error = delta.error;
                return;
            }
            // The latest count replaces the one before; counts are not added up.
            if (delta.total_tokens) s.total_tokens = *delta.total_tokens;
            on_delta(delta);
            if (delta.done) s.done = true;
            if (delta.finished) s.finished = true;
        });
        // A finish_reason does not stop the transfer: with include_usage the chunk holding the
        // token count comes after it, just before "[DONE]".
        return !s.stream_error && !s.done;
    };
    const auto res = client.send(req);
    s.transferred = static_cast<bool>(res);
    s.error = res.error();
    return s;
}

// How a streamed completion ended.
enum class StreamEnd { Complete, Status, StreamError, Network, CutOff };

StreamEnd how_it_ended(const CompletionStream& s) {
    // Status 0 means no answer came and falls through to Network. An error status goes first
    // because its body can arrive whole, with `transferred` true and neither `done` nor `finished`
    // set, which would otherwise look like CutOff.
    if (s.status != 0 && s.status != 200) return StreamEnd::Status;
    // Must precede the network test, since the receiver itself breaks off the transfer after such
    // an error.
    if (s.stream_error) return StreamEnd::StreamError;
    // Stopping the transfer ourselves after "[DONE]" shows up as a cancelled request.
    if (!s.transferred && !s.done && !s.finished) return StreamEnd::Network;
    // A body that just stops, without "[DONE]" or a finish reason, is an answer cut short
    // (a proxy or the provider dropped the stream), not a complete one.
    if (!s.done && !s.finished) return StreamEnd::CutOff;
    return StreamEnd::Complete;
}

// Why a completion that did not end complete failed, for the provider's failure text; logged.
std::string failure_reason(const CompletionStream& s, StreamEnd end, std::string_view provider) {
    // Both callers come here only for an end other than Complete; that case is listed to keep the
    // switch whole. Only StreamError may read stream_error, which is set whenever how_it_ended()
    // returns it.
    switch (end) {
        case StreamEnd::Status:
            log::warn("provider answered status " + std::to_string(s.status));
            return outgoing::describe_http_error(s.status, s.error_body);
        case StreamEnd::StreamError:
            log::warn("provider reported an error in the stream");
            return "报告错误：" + *s.stream_error;
        case StreamEnd::Network:
            log::warn("provider request failed: " + httplib::to_string(s.error));
            return outgoing::describe_network_error(s.error);
        case StreamEnd::CutOff:
            log::warn("provider stream of " + std::string(provider) +
                      " ended without [DONE] or finish_reason; the answer is cut off");
            break;
        case StreamEnd::Complete:
            break;
    }
    return "在回答结束之前断开了连接";
}

// Where one chat completion goes: the serving provider, its endpoint and the model.
struct CompletionTarget {
    ModelTarget target;
    Endpoint endpoint;
    // The name to send and to remember things under. target.model can still be empty when this one
    // came from the provider's list.
    std::string model;

    std::string failure(std::string_view reason) const {
        return explain_provider_failure(target.provider, target.baseurl, reason);
    }
};

// The target for `purpose`, or the text a user reads about why there is none. An empty model
// name takes the endpoint's first listed model, except for pictures: a chat model would only
// guess at one.
tl::expected<CompletionTarget, std::string> completion_target(
    ProviderStore& store, ports::ModelPurpose purpose, const OpenAiClient::Timeouts& timeouts) {
    // Without a target there is no serving provider to name, so the text speaks of the current
    // one.
    auto target = store.target_for(purpose);
    if (!target) {
        const Provider current = store.current();
        return tl::unexpected(explain_provider_failure(current.name, current.baseurl,
                                                       describe_target_error(target.error())));
    }
    // Filled before the address is split, so that failure() can already name the provider if that
    // goes wrong.
    CompletionTarget out{*target, {}, target->model};
    const auto endpoint = split_base_url(target->baseurl);
    if (!endpoint) return tl::unexpected(out.failure("不是有效的服务地址"));
    out.endpoint = *endpoint;
    if (out.model.empty() && purpose == ports::ModelPurpose::ImageUnderstanding)
        return tl::unexpected(missing_model(target->provider, "图片理解"));
    if (out.model.empty()) {
        // The name found is not stored, so the list is fetched again for each completion with an
        // empty model name, a repeat without pictures included.
        auto listed = first_listed_model(out.endpoint, out.target, timeouts);
        if (!listed) return tl::unexpected(out.failure(listed.error()));
        out.model = *listed;
    }
    return out;
}

// include_usage asks for a last chunk with the token count; servers following the protocol send
// none in a stream otherwise. chat_with_tools() adds its "tools" to this same body.
nlohmann::json completion_body(const std::string& model, nlohmann::json messages) {
    return {{"model", model},
            {"messages", std::move(messages)},
            {"stream", true},
            {"stream_options", {{"include_usage", true}}}};
}

}  // namespace

std::optional<Endpoint> split_base_url(std::string_view base_url) {
    const bool https = base_url.starts_with("https://");
    if (!https && !base_url.starts_with("http://")) return std::nullopt;
    const std::size_t host_start = https ? 8 : 7;
    const std::size_t path_start = base_url.find('/', host_start);
    Endpoint endpoint;
    endpoint.origin = std::string(base_url.substr(0, path_start));
    if (endpoint.origin.size() <= host_start) return std::nullopt;
    if (path_start != std::string_view::npos) endpoint.prefix = base_url.substr(path_start);
    while (!endpoint.prefix.empty() && endpoint.prefix.back() == '/') endpoint.prefix.pop_back();
    return endpoint;
}

// Just the reason is quoted as outside text; the rest is the server's own wording. Names and
// address come from settings, so the finished text still has its markers broken as a whole.
std::string explain_provider_failure(std::string_view provider, std::string_view base_url,
                                     std::string_view reason) {
    std::string out = "⚠️ 模型服务商「";
    out.append(provider).append("」没有正常应答：");
    out.append(base_url.empty() ? "（未设置服务地址）" : base_url);
    // The reason may quote the provider's own error text.
    out.append(" ").append(protocol::quote(reason)).append("。\n\n");
    out.append(
        "请确认模型服务已经启动、网络可以访问，或到 设置 → 模型服务商 中修改服务地址、"
        "API-Key 和模型名，也可以换一个服务商。");
    return protocol::defuse_markers(out);
}

std::string explain_cut_off(std::string_view provider) {
    std::string out = "⚠️ 回答没有完整收到：模型服务商「";
    out.append(provider).append(
        "」在回答结束之前断开了连接，以上内容可能不完整，也不会作为后续对话的上下文。"
        "可以重新发送这条消息。");
    return protocol::defuse_markers(out);
}

// Needs both a fitting status and a telling word: a 400 with "No Vision support" is a refusal, a
// 500 with the same words is not, nor is a 400 about a missing field. A wrong yes costs the
// pictures, since pictures_refused() remembers it for the model.
bool refuses_pictures(int status, std::string_view body) {
    if (status != 400 && status != 415 && status != 422) return false;
    std::string lower(body.substr(0, kMaxErrorBody));
    // The cast to unsigned char is required: tolower() is undefined for negative values, which
    // UTF-8 bytes have where char is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view word : {"image", "vision", "multimodal", "multi-modal"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

namespace {

bool carries_pictures(const std::vector<ports::ChatMessage>& messages) {
    return std::any_of(messages.begin(), messages.end(),
                       [](const ports::ChatMessage& m) { return !m.image_urls.empty(); });
}

// Serves both plain and tool requests. The copy leaves the caller's request whole, and since the
// result carries no pictures, a function that calls itself with it does so once at most.
template <typename Request>
Request without_pictures(Request request) {
    for (auto& m : request.messages) m.image_urls.clear();
    return request;
}

// A message's content: its text, or its text and pictures as parts.
nlohmann::json message_content(const ports::ChatMessage& m) {
    // Without pictures the content stays a plain string, the form that servers without support for
    // parts understand.
    if (m.image_urls.empty()) return m.content;
    // array() is spelled out because nlohmann::json reads a braced list of pairs as an object;
    // this one must be a list holding one text part.
    nlohmann::json parts = nlohmann::json::array({{{"type", "text"}, {"text", m.content}}});
    for (const auto& url : m.image_urls)
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    return parts;
}

nlohmann::json chat_messages(const std::vector<ports::ChatMessage>& messages) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : messages)
        out.push_back({{"role", m.role}, {"content", message_content(m)}});
    return out;
}

// What a completion that carried pictures beside a chat's text tells of its model: an answer,
// that it takes them; a refusal of them, that it does not (true: send the text alone).
bool pictures_refused(ProviderStore& store, const CompletionTarget& to, const CompletionStream& s) {
    // Any 200 counts as taking pictures, even if the stream breaks later. A status such as 429, or
    // no answer at all, changes nothing that is remembered.
    if (s.status == 200) store.remember_pictures(to.target.provider, to.model, true);
    if (!refuses_pictures(s.status, s.error_body)) return false;
    store.remember_pictures(to.target.provider, to.model, false);
    log::info("the text model of " + to.target.provider + " takes no pictures; sent as text");
    return true;
}

}  // namespace

OpenAiClient::OpenAiClient(ProviderStore& store) : OpenAiClient(store, Timeouts{}) {}

OpenAiClient::OpenAiClient(ProviderStore& store, Timeouts timeouts)
    : store_(store), timeouts_(timeouts) {}

tl::expected<void, std::string> OpenAiClient::stream(const ports::ModelRequest& request,
                                                     ports::ReplyWriter& out) {
    auto to = completion_target(store_, request.purpose, timeouts_);
    if (!to) return tl::unexpected(to.error());

    // Pictures beside a chat's text go only to a text model not known to refuse them.
    const bool chat_pictures =
        request.purpose == ports::ModelPurpose::Text && carries_pictures(request.messages);
    // A model nothing is known about does not compare equal to false, so it is tried with the
    // pictures once and the outcome remembered.
    if (chat_pictures && store_.accepts_pictures(to->target.provider, to->model) == false)
        return stream(without_pictures(request), out);
    nlohmann::json messages = chat_messages(request.messages);

    auto client = outgoing::make_client(to->endpoint.origin, timeouts_.connect, timeouts_.read);
    // Declared after the client and so destroyed before it; a cancel cannot reach a client that is
    // gone. The writers below follow the same rule, each declared after the one it writes to.
    outgoing::CancelHook hook(&out, *client);
    MarkerSafeWriter safe_out(out);
    ThinkingFolder folder(safe_out, to->target.show_thinking);
    const CompletionStream streamed = post_completion_stream(
        *client, to->endpoint, to->target.apikey, completion_body(to->model, std::move(messages)),
        [&] { return out.cancelled(); },
        [&](const ChunkDelta& delta) {
            // Within one chunk the reasoning goes first, as it precedes the answer it led to.
            if (!delta.reasoning.empty()) folder.reasoning(delta.reasoning);
            if (!delta.content.empty()) folder.content(delta.content);
        });
    // Booked before any outcome is looked at, so a cancelled or failed completion still counts
    // what the provider reported.
    store_.add_tokens(to->target.provider, streamed.total_tokens.value_or(0));
    // Tested before how_it_ended(), because a cancel also ends the transfer and would read as a
    // network failure. A stop is a success here: the text written so far stays.
    if (out.cancelled()) {
        folder.abort();
        return {};
    }
    // Repeating is possible because a refusal has a status other than 200: no chunk reached the
    // folder, so nothing was written to `out`.
    if (chat_pictures && pictures_refused(store_, *to, streamed))
        return stream(without_pictures(request), out);
    if (const StreamEnd end = how_it_ended(streamed); end != StreamEnd::Complete) {
        folder.abort();
        // Called for CutOff as well, where its text goes unused, because it also writes the log
        // line.
        const std::string reason = failure_reason(streamed, end, to->target.provider);
        return tl::unexpected(end == StreamEnd::CutOff ? explain_cut_off(to->target.provider)
                                                       : to->failure(reason));
    }
    folder.finish();
    // An empty answer is a failure only if the reply holds nothing at all; text already in `out`
    // is left to stand.
    if (!folder.wrote_answer() && out.text().empty())
        return tl::unexpected(to->failure("返回了空的回答"));
    return {};
}

tl::expected<std::string, std::string> OpenAiClient::ask(const ports::ModelRequest& request,
                                                         ports::ReplyWriter* cancel_source) {
    // stream() returns with its span closed, so the collected text carries an open and a close
    // mark. Both are removed before the thinking is stripped. After a cancel the text so far comes
    // back as a success, as it does from stream().
    CollectingWriter collector(cancel_source);
    auto streamed = stream(request, collector);
    if (!streamed) return tl::unexpected(streamed.error());
    return strip_thinking(protocol::without_marks(collector.text()));
}

bool refuses_tools(int status, std::string_view body) {
    // Includes 404 and 501, with which some servers answer for a missing feature; the word test
    // keeps out a 404 that only says the model is unknown.
    if (status != 400 && status != 404 && status != 422 && status != 501) return false;
    std::string lower(body.substr(0, kMaxErrorBody));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("tool") != std::string::npos || lower.find("function") != std::string::npos;
}

namespace {

nlohmann::json tool_messages(const std::vector<ports::ChatMessage>& messages) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : messages) {
        nlohmann::json message = {{"role", m.role}};
        if (m.role == "tool") {
            // Ties the result to the call it answers; the id must match one in an earlier
            // message's tool_calls.
            message["tool_call_id"] = m.tool_call_id;
            message["content"] = m.content;
        } else if (!m.tool_calls.empty()) {
            // Several servers refuse an empty text beside calls, but take null.
            message["content"] = m.content.empty() ? nlohmann::json() : nlohmann::json(m.content);
            nlohmann::json calls = nlohmann::json::array();
            for (const auto& call : m.tool_calls) {
                calls.push_back(
                    {{"id", call.id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
            }
            message["tool_calls"] = std::move(calls);
        } else {
            message["content"] = message_content(m);
        }
        out.push_back(std::move(message));
    }
    return out;
}

nlohmann::json tool_definitions(const std::vector<ports::ToolDefinition>& tools) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& tool : tools) {
        // A schema that does not parse is replaced by one that accepts any object, so a single bad
        // tool does not spoil the whole request.
        auto parameters = nlohmann::json::parse(tool.parameters, nullptr, false);
        if (parameters.is_discarded()) parameters = {{"type", "object"}};
        out.push_back({{"type", "function"},
                       {"function",
                        {{"name", tool.name},
                         {"description", tool.description},
                         {"parameters", std::move(parameters)}}}});
    }
    return out;
}

}  // namespace

tl::expected<ports::ToolAnswer, ports::ToolChatError> OpenAiClient::chat_with_tools(
    const ports::ToolRequest& request, ports::ReplyWriter* cancel_source) {
    auto to = completion_target(store_, ports::ModelPurpose::Text, timeouts_);
    if (!to) return tl::unexpected(ports::ToolChatError{false, to.error()});
    const auto fail = [&](std::string_view reason) {
        return tl::unexpected(ports::ToolChatError{false, to->failure(reason)});
    };
    // The first field tells a caller that the model takes no tools, as opposed to a failure with a
    // text. Provider and model say whom this holds for; no text is given.
    const auto no_tools = [&] {
        return tl::unexpected(ports::ToolChatError{true, {}, to->target.provider, to->model});
    };
    const bool pictures = carries_pictures(request.messages);
    if (pictures && store_.accepts_pictures(to->target.provider, to->model) == false)
        return chat_with_tools(without_pictures(request), cancel_source);
    nlohmann::json body = completion_body(to->model, tool_messages(request.messages));
    body["tools"] = tool_definitions(request.tools);

    auto client = outgoing::make_client(to->endpoint.origin, timeouts_.connect, timeouts_.read);
    outgoing::CancelHook hook(cancel_source, *client);
    // Only the answer's text is kept: reasoning is not part of a run's reply.
    CollectingWriter collector(cancel_source, request.on_text);
    // No MarkerSafeWriter sits in this chain, so the text is not marked as outside text here.
    ThinkingFolder folder(collector, false);
    ToolCallJoiner joiner;
    const CompletionStream streamed = post_completion_stream(
        *client, to->endpoint, to->target.apikey, body, [&] { return collector.cancelled(); },
        [&](const ChunkDelta& delta) {
            // A call's name and arguments can be spread over many chunks; the joiner puts the
            // pieces together and is read once the stream is complete.
            if (!delta.content.empty()) folder.content(delta.content);
            for (const auto& piece : delta.tool_calls) joiner.add(piece);
        });
    // Without a count from the provider, about four bytes make a token.
    const std::int64_t tokens = streamed.total_tokens.value_or(
        static_cast<std::int64_t>((streamed.sent + streamed.received) / 4));
    // With no count, 6000 bytes sent and 2000 received are booked as 2000 tokens. This runs before
    // the checks below, so a refused attempt is booked too.
    store_.add_tokens(to->target.provider, tokens);
    // Unlike stream(), a cancel is a failure here: a partly received set of calls is not handed
    // on.
    if (collector.cancelled()) return fail("请求已取消");
    if (pictures && pictures_refused(store_, *to, streamed))
        return chat_with_tools(without_pictures(request), cancel_source);
    const StreamEnd end = how_it_ended(streamed);
    if (end == StreamEnd::Status && refuses_tools(streamed.status, streamed.error_body))
        return no_tools();
    // An error inside the stream has no status of its own, so 400 is passed to let the words
    // decide.
    if (end == StreamEnd::StreamError && refuses_tools(400, *streamed.stream_error))
        return no_tools();
    if (end != StreamEnd::Complete) return fail(failure_reason(streamed, end, to->target.provider));
    folder.finish();
    ports::ToolAnswer answer;
    answer.content = folder.answer();
    answer.calls = joiner.calls();
    answer.tokens = tokens;
    // Calls without an id still need one to be answered by.
    for (std::size_t i = 0; i < answer.calls.size(); ++i) {
        // The id follows the position: a second call without one becomes "call_2".
        if (answer.calls[i].id.empty()) answer.calls[i].id = "call_" + std::to_string(i + 1);
    }
    return answer;
}

namespace {

// The vectors of an embeddings answer, in the order of the texts asked about.
tl::expected<std::vector<std::vector<float>>, std::string> read_embeddings(const std::string& body,
                                                                           std::size_t count) {
    const auto json = util::parse_bounded_json(body, 64 * util::kMaxJsonBytes)
                          .value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    // The number of entries must equal the number of texts, which also makes the indexing in the
    // loop valid.
    if (json.is_discarded() || !json.is_object() || !json.contains("data") ||
        !json["data"].is_array() || json["data"].size() != count)
        return tl::unexpected(std::string("返回的不是向量"));
    std::vector<std::vector<float>> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& entry = json["data"][i];
        if (!entry.is_object() || !entry.contains("embedding") || !entry["embedding"].is_array())
            return tl::unexpected(std::string("返回的不是向量"));
        std::size_t at = i;
        if (entry.contains("index") && entry["index"].is_number_unsigned())
            at = entry["index"].get<std::size_t>();
        // An empty slot is one not yet filled. With two texts, an index of 2 is out of range and a
        // second index of 0 hits a filled slot; both are refused.
        if (at >= count || !out[at].empty())
            return tl::unexpected(std::string("返回的向量次序不对"));
        for (const auto& value : entry["embedding"]) {
            if (!value.is_number()) return tl::unexpected(std::string("返回的不是向量"));
            out[at].push_back(value.get<float>());
        }
        if (out[at].empty() || out[at].size() != out[0].size())
            return tl::unexpected(std::string("返回的向量长短不一"));
    }
    return out;
}

}  // namespace

tl::expected<std::vector<std::vector<float>>, std::string> OpenAiClient::embed(
    const std::vector<std::string>& texts, std::string_view model,
    ports::ReplyWriter* cancel_source) {
    // The text provider's address and key are used, but the model is the caller's; an empty name
    // is not looked up in the provider's list.
    auto target = store_.target_for(ports::ModelPurpose::Text);
    if (!target) {
        const Provider current = store_.current();
        return tl::unexpected(explain_provider_failure(current.name, current.baseurl,
                                                       describe_target_error(target.error())));
    }
    const auto fail = [&](std::string_view reason) {
        return tl::unexpected(explain_provider_failure(target->provider, target->baseurl, reason));
    };
    const auto endpoint = split_base_url(target->baseurl);
    if (!endpoint) return fail("不是有效的服务地址");
    // No texts need no request, but a missing provider or bad address has been reported by then.
    if (texts.empty()) return std::vector<std::vector<float>>{};
    const nlohmann::json body = {{"model", std::string(model)}, {"input", texts}};
    auto client = outgoing::make_client(endpoint->origin, timeouts_.connect, timeouts_.read);
    outgoing::CancelHook hook(cancel_source, *client);
    auto res =
        client->Post(endpoint->prefix + "/embeddings", outgoing::auth_headers(target->apikey),
                     body.dump(), "application/json");
    if (!res) return fail(outgoing::describe_network_error(res.error()));
    if (res->status != 200) return fail(outgoing::describe_http_error(res->status, res->body));
    auto vectors = read_embeddings(res->body, texts.size());
    if (!vectors) return fail(vectors.error());
    return vectors;
}

namespace {

// The target of a media model, or the text explaining why there is none.
tl::expected<ModelTarget, std::string> media_target(ProviderStore& store,
                                                    ports::ModelPurpose purpose,
                                                    std::string_view field) {
    // Unlike completion_target(), an empty model name is not filled from the provider's list,
    // which does not tell what a model can do; the user is told which field to fill in.
    auto target = store.target_for(purpose);
    if (!target) {
        const Provider current = store.current();
        return tl::unexpected(explain_provider_failure(current.name, current.baseurl,
                                                       describe_target_error(target.error())));
    }
    if (target->model.empty()) return tl::unexpected(missing_model(target->provider, field));
    return *target;
}

// Takes over the two timeouts; max_bytes keeps its default of 50 MB.
MediaOptions media_options(const OpenAiClient::Timeouts& timeouts) {
    MediaOptions options;
    options.connect = timeouts.connect;
    options.read = timeouts.read;
    return options;
}

}  // namespace

tl::expected<ports::Speech, std::string> OpenAiClient::generate_speech(
    std::string_view text, ports::ReplyWriter* cancel_source) {
    auto target = media_target(store_, ports::ModelPurpose::Speech, "语音生成");
    if (!target) return tl::unexpected(target.error());
    // The settings page shows the first voice as chosen until another is picked.
    const std::string voice = target->voice.empty() ? voice_catalog().front() : target->voice;
    auto audio = request_speech(*target, text, voice, media_options(timeouts_), cancel_source);
    if (!audio) return tl::unexpected(audio.error());
    // Returns the voice really used, which the caller could not tell from an empty setting.
    return ports::Speech{std::move(*audio), voice};
}

tl::expected<ports::MediaFile, std::string> OpenAiClient::generate_image(
    std::string_view prompt, ports::ReplyWriter* cancel_source) {
    auto target = media_target(store_, ports::ModelPurpose::ImageGeneration, "图片生成");
    if (!target) return tl::unexpected(target.error());
    return request_image(*target, prompt, media_options(timeouts_), cancel_source);
}

tl::expected<ports::MediaFile, std::string> OpenAiClient::edit_image(
    std::string_view request, const std::vector<ports::MediaFile>& pictures,
    ports::ReplyWriter* cancel_source) {
    // Editing shares the model set for drawing pictures, so the text about a missing model names
    // that field.
    auto target = media_target(store_, ports::ModelPurpose::ImageGeneration, "图片生成");
    if (!target) return tl::unexpected(target.error());
    return request_image_edit(*target, request, pictures, media_options(timeouts_), cancel_source);
}

}  // namespace tovak::providers
