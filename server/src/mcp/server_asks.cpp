/*
 * Lets a server put a question to the user inside the reply of a running call and blocks until it
 * is decided. `Attached` registers the reply a call writes to; `elicit` and `sample` show a form
 * there under a random token, store a `Pending` entry and sleep in `wait`. The buttons send texts
 * that carry the token, and `answer` parses them, fills in fields or sets the decision and wakes
 * the sleeper. `mutex_` guards the attached replies and the pending forms, and it is not held
 * while the model runs.
 */
#include "mcp/server_asks.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "protocol/protocol.h"
#include "util/checked_input.h"
#include "util/text.h"

namespace tovak::mcp {

namespace {

// Start of the texts the buttons send, followed by the token, a space and the action; `answer`
// recognises and splits them by this form, so both sides must change together.
constexpr std::string_view kAnswer = "回复MCP表单#";
constexpr std::size_t kMaxFields = 20;
constexpr std::size_t kMaxShownChars = 4000;
constexpr auto kSlice = std::chrono::milliseconds(200);

// Sixteen random bytes become 32 lowercase hex digits, two for each byte, so 0x0a gives "0a". The
// token holds no space, which `answer` relies on to find its end. Callers refuse the request when
// no random bytes can be had.
std::optional<std::string> new_token() {
    std::array<unsigned char, 16> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return std::nullopt;
    std::string token;
    for (unsigned char byte : random) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        token += hex;
    }
    return token;
}

// The text is cut before it is escaped, so the cut cannot split an escape sequence or count the
// added characters.
std::string outside(std::string_view text) {
    return protocol::quote(
        protocol::defuse_markers(util::escape_markdown(util::ellipsize(text, kMaxShownChars))));
}

std::string popup(std::string_view label, const nlohmann::json& form) {
    return util::action_link(label, "popup", form.dump());
}

std::string text_of(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Field names travel in the buttons' texts: plain names only.
bool usable_name(const std::string& name) {
    // The name is sent between quote marks and `answer` takes the first closing mark with a colon
    // as its end, so a name containing them would be cut short.
    return !name.empty() && util::char_count(name) <= 64 && util::is_printable_line(name) &&
           name.find("“") == std::string::npos && name.find("”") == std::string::npos;
}

// Both buttons send the token and one word; `answer` compares that word exactly, so the two must
// match.
std::string answer_buttons(const std::string& token, std::string_view accept_label) {
    const std::string prefix = std::string(kAnswer) + token + " ";
    return popup(accept_label, {"top", "confirm", "确定提交吗？", prefix + "提交"}) + " " +
           popup("❌拒绝", {"top", "confirm", "确定拒绝吗？", prefix + "拒绝"});
}

// Gives one line for each field with a button whose text already names the field. The description
// is preferred over the title, and when both are missing the brackets are left out.
std::string form_text(const std::string& server, const nlohmann::json& params,
                      const std::string& token, const nlohmann::json& fields) {
    std::string out = "\n\n#### 📝MCP服务“" + util::escape_markdown(server) + "”请您填写\n\n" +
                      outside(text_of(params, "message")) + "\n\n";
    for (const auto& [name, field] : fields.items()) {
        std::string hint = text_of(field, "type");
        // A list of choices replaces the type as the hint: an enum of "a" and "b" shows as
        // 可选：["a","b"].
        if (const auto choices = field.find("enum"); choices != field.end() && choices->is_array())
            hint = "可选：" + choices->dump();
        if (hint == "boolean") hint = "是 或 否";
        const std::string about = text_of(field, "description").empty()
                                      ? text_of(field, "title")
                                      : text_of(field, "description");
        out += "- " + outside(name) + (about.empty() ? "" : "（" + outside(about) + "）") + " " +
               popup("✏️填写", {"bottom", "single", hint,
                                      std::string(kAnswer) + token + " 字段“" + name + "”：", ""}) +
               "\n";
    }
    return out + "\n" + answer_buttons(token, "✅提交") + "\n\n";
}

// Shows the user what the server wants to send before it is allowed. An absent system prompt or
// token limit simply leaves its line out.
std::string sampling_text(const std::string& server, const nlohmann::json& params,
                          const std::string& token) {
    std::string out = "\n\n#### 🤖MCP服务“" + util::escape_markdown(server) +
                      "”请求使用您的大模型\n\n允许后，以下内容会发送给当前的模型服务商：\n\n";
    if (const std::string system = text_of(params, "systemPrompt"); !system.empty())
        out += "- 系统提示：" + outside(system) + "\n";
    if (const auto messages = params.find("messages");
        messages != params.end() && messages->is_array()) {
        for (const auto& message : *messages) {
            const auto content = message.find("content");
            const std::string text = content != message.end() && content->is_object()
                                         ? text_of(*content, "text")
                                         : std::string("（非文字内容）");
            out += "- " + util::escape_markdown(text_of(message, "role")) + "：" + outside(text) +
                   "\n";
        }
    }
    if (const auto tokens = params.find("maxTokens"); tokens != params.end() && tokens->is_number())
        out += "- 最多 " + tokens->dump() + " 个令牌\n";
    return out + "\n" + answer_buttons(token, "✅允许") + "\n\n";
}

// Turns the typed text into the JSON type the field asks for; an empty result means that it does
// not fit. A type not handled here keeps the text as a string, so "12" in a text field stays "12".
std::optional<nlohmann::json> typed_value(const nlohmann::json& field, const std::string& value) {
    const std::string type = text_of(field, "type");
    // Choices are checked before the type, and the text must equal one of the string choices
    // exactly.
    if (const auto choices = field.find("enum"); choices != field.end() && choices->is_array()) {
        for (const auto& choice : *choices) {
            if (choice.is_string() && choice.get<std::string>() == value) return choice;
        }
        return std::nullopt;
    }
    if (type == "boolean") {
        if (value == "是" || value == "true") return true;
        if (value == "否" || value == "false") return false;
        return std::nullopt;
    }
    // For an integer, "3" is accepted, while "3.5" and also "3.0" are refused, because both parse
    // as floating point.
    if (type == "number" || type == "integer") {
        const auto parsed = util::parse_bounded_json(value, 64);
        if (!parsed || !parsed->is_number() || (type == "integer" && !parsed->is_number_integer()))
            return std::nullopt;
        return *parsed;
    }
    return nlohmann::json(value);
}

}  // namespace

// Several calls of one server may be attached at once, each adding its own reply to the list.
ServerAsks::Attached::Attached(ServerAsks& asks, std::string server, ports::ReplyWriter& reply)
    : asks_(asks), server_(std::move(server)), reply_(&reply) {
    std::lock_guard lock(asks_.mutex_);
    asks_.attached_[server_].push_back(reply_);
}

ServerAsks::Attached::~Attached() {
    std::lock_guard lock(asks_.mutex_);
    auto& replies = asks_.attached_[server_];
    replies.erase(std::find(replies.begin(), replies.end(), reply_));
    // Forms shown in this reply lose their pointer before the reply may go away. `wait` sees the
    // null and dismisses the form, where it would otherwise ask a reply that no longer exists
    // whether it was cancelled.
    for (auto& [token, pending] : asks_.pending_) {
        if (pending.reply == reply_) pending.reply = nullptr;
    }
    asks_.changed_.notify_all();
}

// The caller must hold `mutex_`, which also keeps the reply attached while the pointer is used.
// The latest attached call is chosen; the list stays in the map, empty, after its last call has
// gone.
ports::ReplyWriter* ServerAsks::reply_for(const std::string& server) {
    const auto found = attached_.find(server);
    return found == attached_.end() || found->second.empty() ? nullptr : found->second.back();
}

// Runs under the caller's lock, so an answer to the form just shown cannot be looked up before the
// entry is stored.
void ServerAsks::open(const std::string& token, Pending pending, const std::string& shown) {
    pending.reply->append(shown);
    pending_.emplace(token, std::move(pending));
}

// Blocks until the form has a decision, then takes the entry out of the map, so the `Pending` it
// returns has `decision` set. A decision the user already made is not overridden by a stopped
// reply or by the deadline.
ServerAsks::Pending ServerAsks::wait(const std::string& token) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
    for (;;) {
        // Looked up again on each round, since the lock was released during the sleep; the entry
        // is still there because this function is what removes it.
        Pending& pending = pending_.at(token);
        // A stopped reply dismisses the form; no answer in time declines it.
        if (!pending.decision && (pending.reply == nullptr || pending.reply->cancelled()))
            pending.decision = "cancel";
        if (!pending.decision && std::chrono::steady_clock::now() >= deadline)
            pending.decision = "decline";
        if (pending.decision) {
            Pending done = std::move(pending);
            pending_.erase(token);
            return done;
        }
        // A stopped reply has no way to say so here: look again now and then.
        changed_.wait_for(lock, kSlice);
    }
}

// Requests that cannot be shown are declined without asking the user: no schema, too many fields,
// an unusable name, no token or no running call to show the form in.
nlohmann::json ServerAsks::elicit(const std::string& server, const nlohmann::json& params) {
    const nlohmann::json declined = {{"action", "decline"}};
    const auto schema = params.find("requestedSchema");
    if (schema == params.end() || !schema->is_object()) return declined;
    const nlohmann::json fields = schema->value("properties", nlohmann::json::object());
    if (!fields.is_object() || fields.size() > kMaxFields) return declined;
    for (const auto& [name, field] : fields.items()) {
        if (!usable_name(name) || !field.is_object()) return declined;
    }
    const auto token = new_token();
    if (!token) return declined;
    {
        std::lock_guard lock(mutex_);
        // The reply is looked up and the form opened under one lock, so the call cannot detach in
        // between.
        Pending pending{server, reply_for(server), fields, {}, nlohmann::json::object(), false, {}};
        if (!pending.reply) return declined;
        for (const auto& name : schema->value("required", nlohmann::json::array())) {
            if (name.is_string()) pending.required.push_back(name.get<std::string>());
        }
        open(*token, std::move(pending), form_text(server, params, *token, fields));
    }
    Pending done = wait(*token);
    // A refusal or timeout returns "decline" and a stopped reply "cancel", both without content.
    // On "accept" the content holds just the fields the user filled in.
    if (done.decision != "accept") return {{"action", *done.decision}};
    return {{"action", "accept"}, {"content", done.content}};
}

tl::expected<nlohmann::json, std::string> ServerAsks::sample(const std::string& server,
                                                             const nlohmann::json& params,
                                                             const Model& model) {
    const auto token = new_token();
    if (!token) return tl::unexpected(std::string("no random token"));
    {
        std::lock_guard lock(mutex_);
        ports::ReplyWriter* reply = reply_for(server);
        if (!reply) return tl::unexpected(std::string("no call of this server is running"));
        // With the sampling flag set and no required fields, one press on the allow button is
        // enough, and `answer` does not take field values for this entry.
        open(*token, Pending{server, reply, {}, {}, {}, true, {}},
             sampling_text(server, params, *token));
    }
    Pending done = wait(*token);
    if (done.decision != "accept")
        return tl::unexpected(std::string("the user declined the request"));
    // The model is called after consent and outside the lock, so other forms can be answered while
    // it runs.
    auto text = model(params);
    if (!text) return tl::unexpected(text.error());
    return nlohmann::json{{"role", "assistant"},
                          {"content", {{"type", "text"}, {"text", *text}}},
                          {"model", "tovak"},
                          {"stopReason", "endTurn"}};
}

// Expects `mutex_` to be held. Filling in a field again replaces its value, while a value that
// does not fit leaves the earlier one in place. The returned text is shown to the user.
std::string ServerAsks::set_field(Pending& pending, const std::string& name,
                                  const std::string& value) {
    const auto field = pending.fields.find(name);
    if (field == pending.fields.end()) return "表单中没有“" + util::escape_markdown(name) + "”";
    auto typed = typed_value(*field, value);
    if (!typed) return "“" + util::escape_markdown(name) + "”的值不符合要求";
    pending.content[name] = *typed;
    return "已填写“" + util::escape_markdown(name) + "”";
}

// False means the input is no form reply and `reply` is untouched; true means it was dealt with,
// even if the form is over or the text makes no sense.
bool ServerAsks::answer(const std::string& input, std::string& reply) {
    if (!util::starts_with(input, kAnswer)) return false;
    const std::string rest = input.substr(kAnswer.size());
    // "ab12 提交" splits into the token "ab12" and the action "提交". Without a space the whole rest
    // is the token and the action is empty.
    const std::size_t space = rest.find(' ');
    const std::string token = rest.substr(0, space);
    const std::string what = space == std::string::npos ? "" : rest.substr(space + 1);
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(token);
    // A decided form may stay in the map until `wait` wakes up; it counts as ended, so a second
    // press cannot change the decision.
    if (found == pending_.end() || found->second.decision) {
        reply = "这个表单已经结束（已提交、已拒绝或已超时）";
        return true;
    }
    Pending& pending = found->second;
    if (what == "拒绝") {
        pending.decision = "decline";
        reply = "已拒绝";
    } else if (what == "提交") {
        for (const auto& name : pending.required) {
            // The form stays open when a required field is missing, so the user can fill it in and
            // submit again.
            if (!pending.content.contains(name)) {
                reply = "请先填写“" + util::escape_markdown(name) + "”";
                return true;
            }
        }
        pending.decision = "accept";
        reply = pending.sampling ? "已允许" : "已提交";
    } else if (util::starts_with(what, "字段“") && !pending.sampling) {
        // Positions are in bytes: in 字段“age”：7 the opening part takes 9 bytes in UTF-8 and the
        // closing marks are found at 12, so the name is the 3 bytes from 9 and the value starts at
        // 18. The first closing marks count, so the value may contain them too.
        const std::size_t close = what.find("”：");
        if (close == std::string::npos) {
            reply = "无法理解这个回复";
            return true;
        }
        const std::size_t open_len = std::string_view("字段“").size();
        reply = set_field(pending, what.substr(open_len, close - open_len),
                          what.substr(close + std::string_view("”：").size()));
    } else {
        reply = "无法理解这个回复";
    }
    // A filled-in field wakes the waiter as well, but without a decision it goes back to sleep.
    changed_.notify_all();
    return true;
}

}  // namespace tovak::mcp
