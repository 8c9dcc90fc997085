/*
 * Scans a command input byte by byte and takes each quoted piece whole, so that separators and
 * command words are looked for only outside quotes. The public functions share one loop: ask
 * quoted_at about the current offset, jump to the end of the piece if one starts there, else move
 * on one byte. split_chain keeps the quote marks in its steps, because the other functions find
 * the arguments by them again.
 */
#include "commands/chain.h"

#include "util/text.h"

namespace tovak::commands {

namespace {

constexpr std::string_view kOpenQuote = "“";
constexpr std::string_view kCloseQuote = "”";
constexpr std::string_view kFence = "```";
constexpr std::string_view kFullWidthComma = "，";

// One quoted piece starting at `at`: where its text starts and ends, and where the piece ends.
struct Quoted {
    std::size_t text_begin;
    std::size_t text_end;
    std::size_t after;
};

// Recognizes a piece only if its opening mark stands exactly at `at`, which must not lie past the
// end of the text. `"a"` at 0 gives 1, 2 and 3. Pieces do not nest: the first closing mark ends
// one.
std::optional<Quoted> quoted_at(std::string_view text, std::size_t at) {
    auto closed_by = [&](std::string_view open, std::string_view close) -> std::optional<Quoted> {
        if (text.substr(at, open.size()) != open) return std::nullopt;
        const std::size_t begin = at + open.size();
        const std::size_t end = text.find(close, begin);
        // An unclosed piece reaches the end of the text, which also ends the caller's loop.
        if (end == std::string_view::npos) return Quoted{begin, text.size(), text.size()};
        return Quoted{begin, end, end + close.size()};
    };
    if (auto fenced = closed_by(kFence, kFence)) return fenced;
    if (auto curly = closed_by(kOpenQuote, kCloseQuote)) return curly;
    return closed_by("\"", "\"");
}

}  // namespace

std::vector<std::string> split_chain(std::string_view input) {
    std::vector<std::string> steps;
    std::string current;
    auto flush = [&] {
        // Blank steps vanish here: "a,,b" gives "a" and "b".
        std::string step = util::trim(current);
        if (!step.empty()) steps.push_back(std::move(step));
        current.clear();
    };
    std::size_t i = 0;
    while (i < input.size()) {
        if (auto quoted = quoted_at(input, i)) {
            current.append(input.substr(i, quoted->after - i));
            i = quoted->after;
        } else if (input[i] == ',') {
            flush();
            ++i;
        } else if (input.substr(i, kFullWidthComma.size()) == kFullWidthComma) {
            flush();
            i += kFullWidthComma.size();
        } else {
            current.push_back(input[i]);
            ++i;
        }
    }
    // No separator follows the last step, so it is still in `current`.
    flush();
    return steps;
}

std::vector<std::string> step_arguments(std::string_view step) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (i < step.size()) {
        if (auto quoted = quoted_at(step, i)) {
            // An empty pair of quotes still yields an empty argument, so later ones keep their
            // positions.
            arguments.emplace_back(
                step.substr(quoted->text_begin, quoted->text_end - quoted->text_begin));
            i = quoted->after;
        } else {
            ++i;
        }
    }
    return arguments;
}

// `from` should lie outside a quoted piece: in `"a" x "b"`, starting at 1 takes the closing quote
// for an opening one and returns " x ".
std::optional<std::string> argument_after(std::string_view step, std::size_t from) {
    for (std::size_t i = from; i < step.size();) {
        if (auto quoted = quoted_at(step, i)) {
            return std::string(
                step.substr(quoted->text_begin, quoted->text_end - quoted->text_begin));
        }
        ++i;
    }
    return std::nullopt;
}

std::string step_words(std::string_view step) {
    std::string words;
    std::size_t i = 0;
    while (i < step.size()) {
        if (auto quoted = quoted_at(step, i)) {
            i = quoted->after;
        } else {
            words.push_back(step[i]);
            ++i;
        }
    }
    // Only the ends are trimmed; spaces on both sides of a removed argument stay.
    return util::trim(words);
}

}  // namespace tovak::commands
