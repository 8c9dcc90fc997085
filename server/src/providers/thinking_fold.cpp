/*
 * Sorts the pieces of a streamed reply into folded reasoning and visible answer, and tidies such
 * folds in texts already written. content() splits <think> blocks from the answer and hands each
 * part to reasoning() or answer_text(), which both write to the shared ReplyWriter. The fold opens
 * with the first visible reasoning and is closed and retitled once the answer starts. A stream has
 * to end with finish() or abort(), because they settle held-back text and a fold still open.
 */
#include "providers/thinking_fold.h"

#include <algorithm>

namespace tovak::providers {
namespace {

constexpr std::string_view kFoldOpen = "[fold:";
constexpr std::string_view kFoldClose = "[/fold]";
constexpr std::string_view kThinkOpenTag = "<think>";
constexpr std::string_view kThinkCloseTag = "</think>";

// Reasoning text must not end the fold early or open a new one.
std::string defuse_fold_markers(std::string_view text) {
    // The blank put inside a marker keeps it readable but stops it from matching again, so both
    // searches move on and end.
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
    // A whole tag is left out because the caller has already searched for it. With "<think>", the
    // text "abc<th" gives 3: "abc" can go out and "<th" waits.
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

ThinkingFolder::ThinkingFolder(ports::ReplyWriter& out, bool show_thinking)
    : out_(out), show_thinking_(show_thinking) {}

void ThinkingFolder::open_fold() {
    const std::string opener = fold_opener(kThinkingTitle);
    out_.append(opener + "\n");
    // Found after the append: the writer may put a mark of its own before the opener.
    fold_title_at_ = out_.text().rfind(opener);
    fold_open_ = true;
}

void ThinkingFolder::close_fold(std::string_view title) {
    // Does nothing without an open fold, so answer_text() can call it for every piece.
    if (!fold_open_) return;
    fold_open_ = false;
    std::string text = out_.text();
    const std::string opener = fold_opener(kThinkingTitle);
    // Retitles only if the opener is still where open_fold() found it; the end mark is added
    // either way.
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
        // A blank piece returns before the fold is closed or wrote_answer_ is set, so newlines
        // ahead of a <think> block do not count as an answer.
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
    // Held-back text goes first, so "<th" followed by "ink>" is seen as one tag.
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
            // Holds back only the end that could still grow into the tag; the rest is passed on at
            // once.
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
        // For "Hi<think>x", "Hi" has just begun the answer, so the tag is written out literally
        // and the next turn sends "x" after it.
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
        // Nothing more can complete the tag, so the held-back end is ordinary text and must be
        // written before the fold closes.
        std::string rest = std::move(tag_buffer_);
        tag_buffer_.clear();
        in_think_tag_ ? reasoning(rest) : answer_text(rest);
    }
    close_fold(kThinkingDoneTitle);
}

void ThinkingFolder::abort() {
    // Unlike finish(), drops the held-back fragment instead of writing it.
    tag_buffer_.clear();
    close_fold(kThinkingStoppedTitle);
}

std::string close_open_thinking(std::string text) {
    const std::string opener = fold_opener(kThinkingTitle);
    const std::size_t at = text.rfind(opener);
    // Only the last opener matters: an end mark after it means the fold is complete, and the text
    // is returned unchanged.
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
            // npos is the largest value, so min() leaves it only when no title is found. Folds
            // with other titles stay in the text.
            best = std::min(best, text.find(fold_opener(title), pos));
        }
        if (best == std::string_view::npos) break;
        const std::size_t close = text.find(kFoldClose, best);
        out.append(text.substr(pos, best - pos));
        // A fold without an end mark takes everything up to the end of the text with it.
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
