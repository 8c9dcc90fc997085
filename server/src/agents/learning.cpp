/*
 * Reads phrase and meaning pairs from user text, keeps them in a table and applies them to later
 * inputs. Parsing works on a string_view that the small take functions shorten from the front as
 * they consume brackets and equals signs. LearnedStore saves the pairs and returns them, and
 * substitute_learned replaces phrases in a single pass over the text.
 */
#include "agents/learning.h"

#include <algorithm>

#include "storage/statement.h"
#include "util/text.h"

namespace tovak::agents {

namespace {

constexpr std::string_view kOpen = "【";
constexpr std::string_view kClose = "】";

void skip_blanks(std::string_view& rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r')) {
        rest.remove_prefix(1);
    }
    while (util::starts_with(rest, "\xE3\x80\x80")) rest.remove_prefix(3);  // ideographic space
}

// Reads "【text】" at the start of `rest` (after blanks); advances `rest` past it.
std::optional<std::string> take_bracketed(std::string_view& rest) {
    skip_blanks(rest);
    if (!util::starts_with(rest, kOpen)) return std::nullopt;
    // The first closing bracket ends the text, so nested brackets are not balanced: "【a【b】" yields
    // "a【b". Searching bytes works because in UTF-8 one character's bytes cannot match inside
    // another.
    const auto close = rest.find(kClose, kOpen.size());
    if (close == std::string_view::npos) return std::nullopt;
    std::string inner = util::trim(rest.substr(kOpen.size(), close - kOpen.size()));
    rest.remove_prefix(close + kClose.size());
    return inner;
}

bool take_equals(std::string_view& rest) {
    skip_blanks(rest);
    // Both signs must have the same width; a mix of one narrow and one wide sign is not accepted.
    for (std::string_view op : {std::string_view("=="), std::string_view("＝＝")}) {
        if (util::starts_with(rest, op)) {
            rest.remove_prefix(op.size());
            return true;
        }
    }
    return false;
}

std::optional<LearnedPair> parse_line(std::string_view line) {
    std::string_view rest = line;
    auto phrase = take_bracketed(rest);
    if (!phrase || phrase->empty() || !take_equals(rest)) return std::nullopt;
    auto meaning = take_bracketed(rest);
    // Only blanks may follow the second bracket, so "【a】==【b】c" is rejected as a whole.
    if (!meaning || meaning->empty() || !util::trim(rest).empty()) return std::nullopt;
    return LearnedPair{std::move(*phrase), std::move(*meaning)};
}

}  // namespace

LearningInput parse_learning_input(const std::string& text) {
    LearningInput out;
    for (const auto& raw : util::split(text, "\n")) {
        const std::string line = util::trim(raw);
        if (line.empty()) continue;
        if (auto pair = parse_line(line)) {
            out.pairs.push_back(std::move(*pair));
        } else {
            out.rejected_lines.push_back(line);
        }
    }
    return out;
}

std::string_view LearnedStore::schema_sql() {
    return R"sql(
CREATE TABLE IF NOT EXISTS learned_phrases(
    phrase TEXT PRIMARY KEY,
    meaning TEXT NOT NULL,
    updated_ms INTEGER NOT NULL);
)sql";
}

tl::expected<void, std::string> LearnedStore::create_schema(storage::Database& db) {
    return db.exec(schema_sql());
}

tl::expected<void, std::string> LearnedStore::learn(const std::vector<LearnedPair>& pairs,
                                                    std::int64_t now_ms) {
    storage::Transaction tx(db_);
    if (!tx.begun()) return tl::unexpected(tx.error());
    storage::Statement upsert(
        db_,
        "INSERT INTO learned_phrases(phrase, meaning, updated_ms) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(phrase) DO UPDATE SET meaning = excluded.meaning, "
        "updated_ms = excluded.updated_ms");
    if (!upsert.ok()) return tl::unexpected(upsert.error());
    for (const auto& pair : pairs) {
        // SQLite refuses new bindings on a statement that has run until it is reset. A phrase that
        // occurs twice in `pairs` hits the conflict clause the second time, so the later meaning
        // stays.
        upsert.reset();
        upsert.bind(1, pair.phrase).bind(2, pair.meaning).bind(3, now_ms);
        if (!upsert.run()) return tl::unexpected(upsert.error());
    }
    // Comes after the whole loop, so an error return above leaves without committing the batch.
    return tx.commit();
}

tl::expected<std::vector<LearnedPair>, std::string> LearnedStore::all() const {
    auto rows = db_.query(
        "SELECT phrase, meaning FROM learned_phrases ORDER BY length(phrase) DESC, phrase");
    if (!rows) return tl::unexpected(rows.error());
    std::vector<LearnedPair> out;
    for (const auto& row : *rows) out.push_back(LearnedPair{row.text(0), row.text(1)});
    return out;
}

tl::expected<bool, std::string> LearnedStore::forget(const std::string& phrase) {
    auto deleted = db_.run("DELETE FROM learned_phrases WHERE phrase = ?1", {phrase});
    if (!deleted) return tl::unexpected(deleted.error());
    // False means the phrase was not stored, which is not an error.
    return *deleted > 0;
}

tl::expected<void, std::string> LearnedStore::clear() {
    return db_.exec("DELETE FROM learned_phrases");
}

std::string substitute_learned(const std::string& text, const std::vector<LearnedPair>& pairs) {
    if (pairs.empty()) return text;
    std::vector<const LearnedPair*> ordered;
    for (const auto& pair : pairs) {
        // An empty phrase would match at every position without moving forward, and the loop below
        // would never end.
        if (!pair.phrase.empty()) ordered.push_back(&pair);
    }
    // Sorted here too, so the result does not depend on the caller's order. Length is in bytes:
    // "打开邮箱" with 12 is tried before "打开" with 6.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        return a->phrase.size() > b->phrase.size();
    });
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const LearnedPair* hit = nullptr;
        for (const auto* pair : ordered) {
            // compare stops at the end of the text, so a phrase longer than what remains simply
            // does not match.
            if (text.compare(i, pair->phrase.size(), pair->phrase) == 0) {
                hit = pair;
                break;
            }
        }
        if (hit) {
            out += hit->meaning;
            i += hit->phrase.size();
            continue;
        }
        // Copy one whole UTF-8 character so a phrase never matches in the middle of one.
        std::size_t len = 1;
        // The first byte tells the length: "邮" starts with 0xE9, which is at least 0xE0 and below
        // 0xF0, so three bytes are copied.
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0)
            len = 4;
        else if (lead >= 0xE0)
            len = 3;
        else if (lead >= 0xC0)
            len = 2;
        // append also stops at the end of the text, so a character cut off there is copied as far
        // as it goes and the loop ends.
        out.append(text, i, len);
        i += len;
    }
    return out;
}

}  // namespace tovak::agents
