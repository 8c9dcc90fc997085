// Learned phrases (kind 学习): "【语句】==【对应解释】" pairs that teach the 指令 kind what a
// phrase of the user's means. They are substituted into command inputs before those are read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "storage/database.h"

namespace tovak::agents {

struct LearnedPair {
    std::string phrase;
    std::string meaning;
};

struct LearningInput {
    std::vector<LearnedPair> pairs;
    std::vector<std::string> rejected_lines;  // non-empty lines that are not a pair
};

// Reads one pair per line; blanks around the brackets and "==" are allowed, the bracketed texts
// are trimmed and must not be empty. The full-width "＝＝" is accepted like "==".
LearningInput parse_learning_input(const std::string& text);

class LearnedStore {
  public:
    explicit LearnedStore(storage::Database& db) : db_(db) {}
    static std::string_view schema_sql();
    static tl::expected<void, std::string> create_schema(storage::Database& db);

    // Stores the pairs in one transaction; an existing phrase gets the new meaning.
    tl::expected<void, std::string> learn(const std::vector<LearnedPair>& pairs,
                                          std::int64_t now_ms);
    // Longest phrase first, so substitution prefers the most specific phrase.
    tl::expected<std::vector<LearnedPair>, std::string> all() const;
    tl::expected<bool, std::string> forget(const std::string& phrase);
    tl::expected<void, std::string> clear();

  private:
    storage::Database& db_;
};

// Replaces every learned phrase in the text by its meaning, scanning left to right and trying
// the longest phrase first at each position. Replacements are not scanned again, so a meaning
// that contains a phrase cannot loop.
std::string substitute_learned(const std::string& text, const std::vector<LearnedPair>& pairs);

}  // namespace tovak::agents
