/*
 * Turns the bytes of a streamed chat answer into events, events into deltas, and tool call pieces
 * into whole calls. SseParser holds incomplete lines and events between calls to feed() and passes
 * each finished event's data to a callback. parse_chunk() keeps no state and reads one such data
 * string. ToolCallJoiner gathers the pieces found in the deltas of one answer, so pieces must be
 * added in arrival order and each answer needs its own joiner.
 */
#include "providers/stream_parsing.h"

#include <nlohmann/json.hpp>

#include "util/checked_input.h"

namespace tovak::providers {
namespace {

// The returned view points into the object, so it must be copied before the JSON value goes away.
// A missing, null or non-string field gives an empty view.
std::string_view json_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

}  // namespace

void SseParser::feed(std::string_view bytes,
                     const std::function<void(std::string_view data)>& on_event) {
    // Bytes after the last newline stay here for the next call. "data: {"a"" followed by ":1}" and
    // two newlines gives a single event, {"a":1}.
    pending_.append(bytes);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = pending_.find('\n', start);
        if (end == std::string::npos) break;
        // This view points into pending_, which is why consumed lines are erased only after the
        // loop. The callback must not call feed() on the same parser.
        std::string_view text(pending_.data() + start, end - start);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        line(text, on_event);
        start = end + 1;
    }
    pending_.erase(0, start);
}

void SseParser::line(std::string_view text, const std::function<void(std::string_view)>& on_event) {
    if (text.empty()) {
        // A blank line ends an event. The flag, not the text, decides whether there is one, so an
        // empty "data:" line still delivers an empty event while repeated blank lines deliver
        // nothing.
        if (has_data_) on_event(data_);
        data_.clear();
        has_data_ = false;
        return;
    }
    if (!text.starts_with("data:")) return;  // comments, event names, ids, retry
    text.remove_prefix(5);
    // Only one space belongs to the syntax; further spaces are part of the data.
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
    // Data that isn't a JSON object gives an empty delta rather than an error, so one bad event
    // doesn't end the answer.
    if (json.is_discarded() || !json.is_object()) return delta;
    // A null "error" counts as no error, and the chunk is read on.
    if (auto error = json.find("error"); error != json.end() && !error->is_null()) {
        if (error->is_object()) {
            delta.error = std::string(json_text(*error, "message"));
        } else if (error->is_string()) {
            delta.error = error->get<std::string>();
        }
        if (delta.error->empty()) delta.error = "provider error";
        return delta;
    }
    // Only the first choice is read.
    if (auto choices = json.find("choices"); choices != json.end() && choices->is_array() &&
                                             !choices->empty() && (*choices)[0].is_object()) {
        const auto& choice = (*choices)[0];
        auto part = choice.find("delta");
        if (part == choice.end()) part = choice.find("message");  // servers that ignore stream
        if (part != choice.end() && part->is_object()) {
            delta.content = json_text(*part, "content");
            if (auto calls = part->find("tool_calls"); calls != part->end() && calls->is_array()) {
                // One chunk may carry pieces of several calls; each keeps its index so the joiner
                // can sort them out.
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
            // Servers differ in the field's name; the second is used only when the first gave no
            // text.
            if (delta.reasoning.empty()) delta.reasoning = json_text(*part, "reasoning");
        }
        if (auto reason = choice.find("finish_reason");
            reason != choice.end() && !reason->is_null())
            delta.finished = true;
    }
    // Read outside the choices block, because a usage chunk may come with an empty choices array.
    if (auto usage = json.find("usage"); usage != json.end() && usage->is_object()) {
        if (auto total = usage->find("total_tokens");
            total != usage->end() && total->is_number_integer()) {
            delta.total_tokens = total->get<std::int64_t>();
        }
    }
    return delta;
}

// Finds the call a piece belongs to, or starts a new one. Pieces with index 0, 1, 0 give two
// calls, the third extending the first. Without an index, a piece with an id or name starts a new
// call.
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
        // Taken after the push, since growing the vector can move its entries.
        entry = &entries_.back();
    }
    ports::ToolCall& call = entry->call;
    if (!piece.id.empty()) call.id = piece.id;
    // Most servers name a call once; some repeat the whole name in every piece.
    if (!piece.name.empty() && piece.name != call.name) call.name += piece.name;
    call.arguments += piece.arguments;
}

// Copies the calls as joined so far and leaves the entries in place, so more pieces can still be
// added.
std::vector<ports::ToolCall> ToolCallJoiner::calls() const {
    std::vector<ports::ToolCall> out;
    for (const auto& entry : entries_) {
        if (entry.call.name.empty()) continue;  // nothing a tool could be picked by
        out.push_back(entry.call);
    }
    return out;
}

}  // namespace tovak::providers
