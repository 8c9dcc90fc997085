// The shape of a 指令 input: steps joined by "，" or ",", arguments quoted with “ ”, with ASCII
// double quotes or between two fences of three backticks. Separators inside an argument do not
// split the chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovak::commands {

// The steps of a chain, trimmed, empty ones dropped. An unclosed quote or fence keeps the rest
// of the input in the last step, so nothing typed is lost.
std::vector<std::string> split_chain(std::string_view input);

// Every argument of one step in order of appearance: the text between “ and ”, between two
// ASCII double quotes, or between two ``` fences (taken verbatim, line breaks included).
std::vector<std::string> step_arguments(std::string_view step);

// The first argument after `from` (byte offset), if any.
std::optional<std::string> argument_after(std::string_view step, std::size_t from = 0);

// The step with its arguments removed, to match the command words around them
// ("将“a”重命名为“b”" → "将重命名为").
std::string step_words(std::string_view step);

}  // namespace tovak::commands
