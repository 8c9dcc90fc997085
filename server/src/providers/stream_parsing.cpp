#include "providers/stream_parsing.h"

#include <nlohmann/json.hpp>

#include "util/checked_input.h"

namespace tovak::providers {
namespace {

constexpr std::string_view kFoldOpen = "[fold:";
constexpr std::string_view kFoldClose = "[/fold]";
constexpr std::string_view kThinkOpenTag = "<think>";
constexpr std::string_view kThinkCloseTag = "</think>";

std::string_view json_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

// Reasoning text must not end the fold early or open a new one.
std::string defuse_fold_markers(std::string_view text) {
    std::string out(text);
    for (std::size_t at = out.find(kFoldClose); at != std::string::npos;
         at = out.find(kFoldClose, at + 1)) {
        out.replace(at, kFoldClose.size(), "[/ fold]");
    }
    for (std::size_t at = out.find(kFoldOpen); at != std::string::npos;
         at = out.find(kFoldOpen, at + 1)) {
        out.replace(at, kFoldOpen.size(), "[ fold:");
    }
    return out;
}

// Length of the longest end of `text` that begins `tag` (a tag split across chunks).
std::size_t partial_tag_suffix(std::string_view text, std::string_view tag) {
    const std::size_t limit = std::min(text.size(), tag.size() - 1);
    for (std::size_t n = limit; n > 0; --n) {
        if (text.substr(text.size() - n) == tag.substr(0, n)) return n;
    }
    return 0;
}

std::string fold_opener(std::string_view title) {
    std::string out(kFoldOpen);
    out.append(title).append("]");
    return out;
}

}  // namespace

void SseParser::feed(std::string_view bytes,
                     const std::function<void(std::string_view data)>& on_event) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = pending_.find('\n', start);
        if (end == std::string::npos) break;
        std::string_view text(pending_.data() + start, end - start);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        line(text, on_event);
        start = end + 1;
    }
    pending_.erase(0, start);
}

void SseParser::line(std::string_view text, const std::function<void(std::string_view)>& on_event) {
    if (text.empty()) {
        if (has_data_) on_event(data_);
        data_.clear();
        has_data_ = false;
        return;
    }
    if (!text.starts_with("data:")) return;  // comments, event names, ids, retry
    text.remove_prefix(5);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (has_data_) data_.push_back('\n');
    data_.append(text);
    has_data_ = true;
}

ChunkDelta parse_chunk(std::string_view data) {
    ChunkDelta delta;
    if (data == "[DONE]") {
        delta.done = true;
        return delta;
    }
    const auto json = util::parse_bounded_json(data, 4 * util::kMaxJsonBytes)
                          .value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    if (json.is_discarded() || !json.is_object()) return delta;
    if (auto error = json.find("error"); error != json.end() && !error->is_null()) {
        if (error->is_object()) {
            delta.error = std::string(json_text(*error, "message"));
        } else if (error->is_string()) {
            delta.error = error->get<std::string>();
        }
        if (delta.error->empty()) delta.error = "provider error";
        return delta;
    }
    if (auto choices = json.find("choices"); choices != json.end() && choices->is_array() &&
                                             !choices->empty() && (*choices)[0].is_object()) {
        const auto& choice = (*choices)[0];
        auto part = choice.find("delta");
        if (part == choice.end()) part = choice.find("message");  // servers that ignore stream
        if (part != choice.end() && part->is_object()) {
            delta.content = json_text(*part, "content");
            if (auto calls = part->find("tool_calls"); calls != part->end() && calls->is_array()) {
                for (const auto& call : *calls) {
                    if (!call.is_object()) continue;
                    ToolCallPiece piece;
                    if (auto index = call.find("index");
                        index != call.end() && index->is_number_integer())
                        piece.index = index->get<std::int64_t>();
                    piece.id = json_text(call, "id");
                    if (auto function = call.find("function");
                        function != call.end() && function->is_object()) {
                        piece.name = json_text(*function, "name");
                        auto arguments = function->find("arguments");
                        if (arguments != function->end() && arguments->is_string()) {
                            piece.arguments = arguments->get<std::string>();
                        } else if (arguments != function->end() && arguments->is_object()) {
                            // Some servers send the arguments already parsed.
                            piece.arguments = arguments->dump();
                        }
                    }
                    delta.tool_calls.push_back(std::move(piece));
                }
            }
            delta.reasoning = json_text(*part, "reasoning_content");
            if (delta.reasoning.empty()) delta.reasoning = json_text(*part, "reasoning");
        }
        if (auto reason = choice.find("finish_reason");
            reason != choice.end() && !reason->is_null())
            delta.finished = true;
    }
    if (auto usage = json.find("usage"); usage != json.end() && usage->is_object()) {
        if (auto total = usage->find("total_tokens");
            total != usage->end() && total->is_number_integer()) {
            delta.total_tokens = total->get<std::int64_t>();
        }
    }
    return delta;
}

void ToolCallJoiner::add(const ToolCallPiece& piece) {
    Entry* entry = nullptr;
    if (piece.index) {
        for (auto& existing : entries_) {
            if (existing.index == piece.index) entry = &existing;
        }
    } else if (piece.id.empty() && piece.name.empty() && !entries_.empty() &&
               !entries_.back().index) {
        // More arguments for the whole call before it, from a server that never numbers them.
        entry = &entries_.back();
    }
    if (entry == nullptr) {
        entries_.push_back(Entry{piece.index, {}});
        entry = &entries_.back();
    }
    chat::ToolCall& call = entry->call;
    if (!piece.id.empty()) call.id = piece.id;
    // Most servers name a call once; some repeat the whole name in every piece.
    if (!piece.name.empty() && piece.name != call.name) call.name += piece.name;
    call.arguments += piece.arguments;
}

std::vector<chat::ToolCall> ToolCallJoiner::calls() const {
    std::vector<chat::ToolCall> out;
    for (const auto& entry : entries_) {
        if (entry.call.name.empty()) continue;  // nothing a tool could be picked by
        out.push_back(entry.call);
    }
    return out;
}

ThinkingFolder::ThinkingFolder(chat::ReplyWriter& out, bool show_thinking)
    : out_(out), show_thinking_(show_thinking) {}

void ThinkingFolder::open_fold() {
    fold_title_at_ = out_.text().size();
    out_.append(fold_opener(kThinkingTitle) + "\n");
    fold_open_ = true;
}

void ThinkingFolder::close_fold(std::string_view title) {
    if (!fold_open_) return;
    fold_open_ = false;
    std::string text = out_.text();
    const std::string opener = fold_opener(kThinkingTitle);
    if (text.compare(fold_title_at_, opener.size(), opener) == 0)
        text.replace(fold_title_at_, opener.size(), fold_opener(title));
    text.append("\n[/fold]\n\n");
    out_.replace(std::move(text));
}

void ThinkingFolder::reasoning(std::string_view piece) {
    if (!show_thinking_ || piece.empty()) return;
    if (!fold_open_) {
        // Leading blank lines of a thinking section carry nothing.
        const auto first = piece.find_first_not_of(" \r\n");
        if (first == std::string_view::npos) return;
        piece.remove_prefix(first);
        open_fold();
    }
    out_.append(defuse_fold_markers(piece));
}

void ThinkingFolder::answer_text(std::string_view piece) {
    if (trim_answer_start_) {
        const auto first = piece.find_first_not_of(" \r\n");
        if (first == std::string_view::npos) return;
        piece.remove_prefix(first);
        trim_answer_start_ = false;
    }
    close_fold(kThinkingDoneTitle);
    out_.append(piece);
    answer_.append(piece);
    wrote_answer_ = true;
}

void ThinkingFolder::content(std::string_view piece) {
    std::string text = tag_buffer_;
    text.append(piece);
    tag_buffer_.clear();
    std::string_view rest(text);
    while (!rest.empty()) {
        // A <think> block counts only before the answer has begun.
        const bool tags_possible = in_think_tag_ || !wrote_answer_;
        if (!tags_possible) {
            answer_text(rest);
            break;
        }
        const std::string_view tag = in_think_tag_ ? kThinkCloseTag : kThinkOpenTag;
        const std::size_t at = rest.find(tag);
        if (at == std::string_view::npos) {
            const std::size_t keep = partial_tag_suffix(rest, tag);
            const std::string_view now = rest.substr(0, rest.size() - keep);
            in_think_tag_ ? reasoning(now) : answer_text(now);
            tag_buffer_ = std::string(rest.substr(rest.size() - keep));
            break;
        }
        const std::string_view before = rest.substr(0, at);
        if (in_think_tag_) {
            reasoning(before);
        } else {
            answer_text(before);
        }
        rest.remove_prefix(at + tag.size());
        if (!in_think_tag_ && wrote_answer_) {
            // "<think>" after answer text: it is part of the answer after all.
            answer_text(tag);
            continue;
        }
        in_think_tag_ = !in_think_tag_;
        if (!in_think_tag_) close_fold(kThinkingDoneTitle);
    }
}

void ThinkingFolder::finish() {
    if (!tag_buffer_.empty()) {
        std::string rest = std::move(tag_buffer_);
        tag_buffer_.clear();
        in_think_tag_ ? reasoning(rest) : answer_text(rest);
    }
    close_fold(kThinkingDoneTitle);
}

void ThinkingFolder::abort() {
    tag_buffer_.clear();
    close_fold(kThinkingStoppedTitle);
}

std::string close_open_thinking(std::string text) {
    const std::string opener = fold_opener(kThinkingTitle);
    const std::size_t at = text.rfind(opener);
    if (at == std::string::npos || text.find(kFoldClose, at) != std::string::npos) return text;
    text.replace(at, opener.size(), fold_opener(kThinkingStoppedTitle));
    text.append("\n[/fold]\n");
    return text;
}

std::string strip_thinking(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t best = std::string_view::npos;
        for (std::string_view title : {kThinkingTitle, kThinkingDoneTitle, kThinkingStoppedTitle}) {
            best = std::min(best, text.find(fold_opener(title), pos));
        }
        if (best == std::string_view::npos) break;
        const std::size_t close = text.find(kFoldClose, best);
        out.append(text.substr(pos, best - pos));
        if (close == std::string_view::npos) {
            pos = text.size();
            break;
        }
        pos = close + kFoldClose.size();
    }
    out.append(text.substr(pos));
    const auto first = out.find_first_not_of(" \r\n");
    return first == std::string::npos ? std::string() : out.substr(first);
}

}  // namespace tovak::providers
