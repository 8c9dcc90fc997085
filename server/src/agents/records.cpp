/*
 * Stores dated notes in an SQLite table beside an FTS5 table whose rowid is the note's id, so
 * adding, removing and clearing change both tables in one transaction. A search turns text into
 * index phrases, fetches the newest ids for each phrase, adds up weights per id in memory and only
 * then reads the best notes from the main table. SQLite failures come back as the unexpected value
 * of the result. The free functions in the second half prepare notes for storing: they cut text
 * into sentences and work out the day a sentence speaks about, on decoded code points so that a
 * Chinese character compares as one unit.
 */
#include "agents/records.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "storage/statement.h"
#include "util/search_text.h"
#include "util/text.h"

namespace tovak::agents {

namespace {

using storage::Statement;
using storage::Transaction;
using util::cjk_pairs;
using util::cjk_spaced;
using util::fts_match_query;
using util::fts_phrase_query;
using util::search_terms;

// Kept apart from the full schema so that the index table can also be created alone, on a database
// that already holds notes.
constexpr const char* kIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS user_records_fts USING fts5(shadow, pairs, tokenize = "
    "'unicode61');";

// AUTOINCREMENT never hands out an id twice, even after deletions. The search depends on that: a
// higher id means a later insertion, and MAX(id) serves as its estimate of the table's size.
const std::string kSchema = std::string(R"sql(
CREATE TABLE IF NOT EXISTS user_records(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_ms INTEGER NOT NULL,
    event_date TEXT NOT NULL,
    text TEXT NOT NULL);
)sql") + kIndex;

// Expects the statement to select id, created_ms, event_date and text in exactly this order, since
// columns are read by position.
tl::expected<std::vector<Record>, std::string> collect(Statement& stmt) {
    std::vector<Record> out;
    while (stmt.next()) {
        out.push_back(Record{stmt.column_int(0), stmt.column_int(1), stmt.column_text(2),
                             stmt.column_text(3)});
    }
    // next() returns false at the end of the rows and on failure alike, so the error has to be
    // checked before the list counts as complete.
    if (!stmt.error().empty()) return tl::unexpected(stmt.error());
    return out;
}

}  // namespace

std::string_view RecordStore::schema_sql() { return kSchema; }

std::string_view RecordStore::index_sql() { return kIndex; }

// Acts only when there are notes and the index has no row at all; an index that is merely
// incomplete is left as it is and needs rebuild_index.
tl::expected<void, std::string> RecordStore::fill_index_if_empty(storage::Database& db) {
    auto unindexed = db.query_one(
        "SELECT EXISTS(SELECT 1 FROM user_records) AND NOT EXISTS(SELECT 1 FROM user_records_fts)");
    if (!unindexed) return tl::unexpected(unindexed.error());
    if (!*unindexed || (*unindexed)->integer(0) == 0) return {};
    // One transaction around the whole rebuild matters here: a partly filled index would no longer
    // look empty, and later calls would skip it.
    return db.transaction([&] { return rebuild_index(db); });
}

tl::expected<void, std::string> RecordStore::create_schema(storage::Database& db) {
    return db.exec(kSchema);
}

// Returns the id of the new note. The commit comes only after both inserts have succeeded, because
// a note without its index row could not be found by a search.
tl::expected<std::int64_t, std::string> RecordStore::add(const std::string& text,
                                                         const std::string& event_date,
                                                         std::int64_t created_ms) {
    Transaction tx(db_);
    if (!tx.begun()) return tl::unexpected(tx.error());
    Statement insert(db_,
                     "INSERT INTO user_records(created_ms, event_date, text) VALUES(?1, ?2, ?3)");
    insert.bind(1, created_ms).bind(2, event_date).bind(3, text);
    if (!insert.run()) return tl::unexpected(insert.error());
    // Has to be read before the next statement, which is an insert of its own and may change the
    // value.
    const std::int64_t id = db_.last_insert_rowid();
    // Using the note's id as the rowid is the only link between the two tables; removal and search
    // both go by it.
    Statement index(db_, "INSERT INTO user_records_fts(rowid, shadow, pairs) VALUES(?1, ?2, ?3)");
    index.bind(1, id).bind(2, cjk_spaced(text)).bind(3, cjk_pairs(text));
    if (!index.run()) return tl::unexpected(index.error());
    if (auto committed = tx.commit(); !committed) return tl::unexpected(committed.error());
    return id;
}

// Dates written as YYYY-MM-DD sort as text in calendar order. The id settles ties within a day,
// which keeps the order fixed from one page to the next. SQLite takes a negative limit as no
// limit.
tl::expected<std::vector<Record>, std::string> RecordStore::latest(int limit,
                                                                   std::int64_t offset) const {
    Statement stmt(db_,
                   "SELECT id, created_ms, event_date, text FROM user_records "
                   "ORDER BY event_date DESC, id DESC LIMIT ?1 OFFSET ?2");
    if (!stmt.ok()) return tl::unexpected(stmt.error());
    stmt.bind(1, static_cast<std::int64_t>(limit)).bind(2, offset);
    return collect(stmt);
}

namespace {

// Each term of a search is looked up in the index newest first, and the question's terms share
// this many rows: a question costs the same in a million records as in a thousand. A rare term,
// whose records fit its share, has every one of them seen however common the other terms are.
constexpr std::int64_t kRowsPerQuestion = 2000;
// The floor takes over above ten terms: 2000 / 11 would leave 181 rows each, so each gets 200, and
// 24 terms read at most 4800 rows.
constexpr std::int64_t kMinRowsPerTerm = 200;
// A question's first terms; a pasted page would otherwise make hundreds.
constexpr std::size_t kMaxTerms = 24;

// What holding a term weighs: the rarer it is, the more (bm25's inverse document frequency).
double term_weight(double holding_rows, double rows) {
    // With holding_rows no larger than rows the logarithm's argument stays above 1 and the weight
    // positive. Among 1000 rows, a term held by 10 weighs about 4.56 and a term held by all of
    // them about 0.0005.
    return std::log(1.0 + (rows - holding_rows + 0.5) / (holding_rows + 0.5));
}

}  // namespace

// The phrase goes to MATCH as query syntax, so it must already be in the form fts_match_query
// builds. The descending order is part of the contract: run_terms takes the last id as the oldest
// one seen. No match gives an empty list, not an error.
tl::expected<std::vector<std::int64_t>, std::string> RecordStore::newest_holding(
    const std::string& phrase, std::int64_t window) const {
    Statement stmt(db_,
                   "SELECT rowid FROM user_records_fts WHERE user_records_fts MATCH ?1 "
                   "ORDER BY rowid DESC LIMIT ?2");
    if (!stmt.ok()) return tl::unexpected(stmt.error());
    stmt.bind(1, phrase).bind(2, window);
    std::vector<std::int64_t> ids;
    while (stmt.next()) ids.push_back(stmt.column_int(0));
    if (!stmt.error().empty()) return tl::unexpected(stmt.error());
    return ids;
}

tl::expected<std::vector<Record>, std::string> RecordStore::run_terms(
    const std::vector<std::string>& terms, int limit) const {
    // Leaves before the cast to size_t further down, where a negative limit would become a huge
    // count.
    if (limit <= 0) return std::vector<Record>{};
    // The highest id stands for the number of notes, which saves counting them; after deletions it
    // is an overestimate. The lower bound of 1 keeps the divisor for the share above zero on an
    // empty table.
    auto newest = db_.query_one("SELECT COALESCE(MAX(id), 0) FROM user_records");
    if (!newest) return tl::unexpected(newest.error());
    const double rows = static_cast<double>(std::max<std::int64_t>(1, (*newest)->integer(0)));

    std::vector<std::string> phrases;
    for (const auto& term : terms) {
        std::string phrase = fts_match_query(term);
        // Terms that yield no phrase are dropped and do not use up the allowance of kMaxTerms.
        if (!phrase.empty()) phrases.push_back(std::move(phrase));
        if (phrases.size() == kMaxTerms) break;
    }
    // Also keeps the division below from dividing by zero.
    if (phrases.empty()) return std::vector<Record>{};
    // One phrase may read 2000 rows, four read 500 each.
    const std::int64_t window = std::max<std::int64_t>(
        kMinRowsPerTerm, kRowsPerQuestion / static_cast<std::int64_t>(phrases.size()));

    std::unordered_map<std::int64_t, double> scores;
    for (const auto& phrase : phrases) {
        auto ids = newest_holding(phrase, window);
        if (!ids) return tl::unexpected(ids.error());
        if (ids->empty()) continue;
        // A full window stands for the newest rows down to its oldest id; a shorter one is all
        // the term has. The term's share of those rows gives its weight.
        const bool cut = static_cast<std::int64_t>(ids->size()) == window;
        // Example with four phrases, so a window of 500, and 10000 as the highest id: if the
        // oldest id returned is 9001, the span is 1000 and the share 0.5. The term is then taken
        // to be in 5000 notes and weighs ln 2, about 0.69.
        const double span = cut ? std::max(1.0, rows - static_cast<double>(ids->back()) + 1) : rows;
        const double share = static_cast<double>(ids->size()) / span;
        const double weight = term_weight(std::min(rows, share * rows), rows);
        for (std::int64_t id : *ids) scores[id] += weight;
    }
    std::vector<std::pair<std::int64_t, double>> ranked(scores.begin(), scores.end());
    // Best first; among equals the newer.
    const auto better = [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first > b.first;
    };
    // Bounded by the number of hits, so the middle iterator of the sort stays inside the vector.
    const std::size_t kept = std::min(ranked.size(), static_cast<std::size_t>(limit));
    // Only the part that is returned gets sorted. Ids are unique, so the comparison leaves no ties
    // and the order does not depend on how the hash map iterates.
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                      ranked.end(), better);
    std::vector<Record> out;
    // Reading one id at a time keeps the ranked order, which a single query over a list of ids
    // would not promise.
    Statement read(db_, "SELECT id, created_ms, event_date, text FROM user_records WHERE id = ?1");
    if (!read.ok()) return tl::unexpected(read.error());
    for (std::size_t i = 0; i < kept; ++i) {
        read.reset();
        read.bind(1, ranked[i].first);
        // An id that is in the index but has no note is passed over, so the result can be shorter
        // than the limit.
        if (read.next()) {
            out.push_back(Record{read.column_int(0), read.column_int(1), read.column_text(2),
                                 read.column_text(3)});
        } else if (!read.error().empty()) {
            return tl::unexpected(read.error());
        }
    }
    return out;
}

// A question without searchable terms gives an empty list, not an error.
tl::expected<std::vector<Record>, std::string> RecordStore::search(const std::string& question,
                                                                   int limit) const {
    return run_terms(search_terms(question), limit);
}

// With a single phrase every hit has the same score, so the results come newest first by id, taken
// from the 2000 newest matches.
tl::expected<std::vector<Record>, std::string> RecordStore::search_phrase(const std::string& text,
                                                                          int limit) const {
    return run_terms({text}, limit);
}

tl::expected<bool, std::string> RecordStore::remove(std::int64_t id) {
    Transaction tx(db_);
    if (!tx.begun()) return tl::unexpected(tx.error());
    auto deleted = db_.run("DELETE FROM user_records WHERE id = ?1", {id});
    if (!deleted) return tl::unexpected(deleted.error());
    // Only the main table decides the answer. The index row is deleted even when no note was
    // found, which clears a leftover entry under that id.
    const bool existed = *deleted > 0;
    if (auto unindexed = db_.run("DELETE FROM user_records_fts WHERE rowid = ?1", {id});
        !unindexed) {
        return tl::unexpected(unindexed.error());
    }
    if (auto committed = tx.commit(); !committed) return tl::unexpected(committed.error());
    return existed;
}

// Ids go on from the old highest value afterwards, because emptying the table does not reset the
// AUTOINCREMENT counter.
tl::expected<void, std::string> RecordStore::clear() {
    Transaction tx(db_);
    if (!tx.begun()) return tl::unexpected(tx.error());
    if (auto r = db_.exec("DELETE FROM user_records; DELETE FROM user_records_fts;"); !r) {
        return r;
    }
    return tx.commit();
}

tl::expected<std::int64_t, std::string> RecordStore::count() const {
    auto row = db_.query_one("SELECT COUNT(*) FROM user_records");
    if (!row) return tl::unexpected(row.error());
    return *row ? (*row)->integer(0) : 0;
}

// Opens no transaction itself, so a failure midway can leave the index partly filled unless the
// caller wraps the call, as fill_index_if_empty does. Old rows go first because the new ones reuse
// the same rowids.
tl::expected<void, std::string> RecordStore::rebuild_index(storage::Database& db) {
    if (auto r = db.exec("DELETE FROM user_records_fts"); !r) return r;
    Statement rows(db, "SELECT id, text FROM user_records");
    if (!rows.ok()) return tl::unexpected(rows.error());
    Statement insert(db, "INSERT INTO user_records_fts(rowid, shadow, pairs) VALUES(?1, ?2, ?3)");
    if (!insert.ok()) return tl::unexpected(insert.error());
    while (rows.next()) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        insert.reset();
        const std::string text = rows.column_text(1);
        insert.bind(1, rows.column_int(0)).bind(2, cjk_spaced(text)).bind(3, cjk_pairs(text));
        if (!insert.run()) return tl::unexpected(insert.error());
    }
    if (!rows.error().empty()) return tl::unexpected(rows.error());
    return {};
}

// The closing mark stays with its sentence, while a line break is dropped. ASCII punctuation does
// not split, so "3.5" stays whole.
std::vector<std::string> split_sentences(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    auto flush = [&] {
        std::string sentence = util::trim(current);
        // Blank pieces vanish here, for instance the one between "。" and a line break right after
        // it.
        if (!sentence.empty()) out.push_back(std::move(sentence));
        current.clear();
    };
    for (char32_t cp : util::decode_utf8(text)) {
        if (cp == U'\n') {
            flush();
            continue;
        }
        util::append_utf8(current, cp);
        if (cp == U'。' || cp == U'！' || cp == U'？' || cp == U'；') flush();
    }
    // The last sentence often has no closing mark and would otherwise be lost.
    flush();
    return out;
}

// std::tm counts years from 1900 and months from 0, hence the two additions.
std::string format_date(const std::tm& day) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", day.tm_year + 1900, day.tm_mon + 1,
                  day.tm_mday);
    return buf;
}

namespace {

using namespace std::chrono;

// A number written with digits or with Chinese numerals up to 99, starting at `pos`.
std::optional<int> read_number(const std::vector<char32_t>& cps, std::size_t& pos) {
    // On success `pos` ends just past the number, so callers can test the character that follows;
    // without a number it does not move.
    const std::size_t start = pos;
    int value = 0;
    // At most four digits are taken: "20245" yields 2024 and leaves `pos` on the 5.
    while (pos < cps.size() && cps[pos] >= U'0' && cps[pos] <= U'9' && pos - start < 4) {
        value = value * 10 + static_cast<int>(cps[pos] - U'0');
        ++pos;
    }
    if (pos > start) return value;
    static const std::u32string kDigits = U"零一二三四五六七八九";
    auto digit = [&](char32_t cp) -> int {
        if (cp == U'两') return 2;
        const auto at = kDigits.find(cp);
        return at == std::u32string::npos ? -1 : static_cast<int>(at);
    };
    int tens = 0;
    int units = 0;
    bool any = false;
    // A digit counts as tens only when 十 follows it. 二十一 gives tens 2 and units 1, so 21; 十二 takes
    // the next branch and gives 12; a lone 五 falls through to the units.
    if (pos < cps.size() && digit(cps[pos]) > 0 && pos + 1 < cps.size() && cps[pos + 1] == U'十') {
        tens = digit(cps[pos]);
        pos += 2;
        any = true;
    } else if (pos < cps.size() && cps[pos] == U'十') {
        tens = 1;
        ++pos;
        any = true;
    }
    if (pos < cps.size() && digit(cps[pos]) > 0) {
        units = digit(cps[pos]);
        ++pos;
        any = true;
    }
    if (!any) return std::nullopt;
    return tens * 10 + units;
}

// The result counts characters, not bytes, so adding the needle's length gives the position right
// after the match.
std::size_t find(const std::vector<char32_t>& cps, std::u32string_view needle) {
    if (needle.size() > cps.size()) return std::u32string_view::npos;
    for (std::size_t i = 0; i + needle.size() <= cps.size(); ++i) {
        if (std::u32string_view(cps.data() + i, needle.size()) == needle) return i;
    }
    return std::u32string_view::npos;
}

// Used on the character before a candidate, to tell whether a number is already under way there.
bool is_numeral(char32_t cp) {
    return (cp >= U'0' && cp <= U'9') ||
           std::u32string_view(U"零一二三四五六七八九十两").find(cp) != std::u32string_view::npos;
}

// The first "<number>号" or "<number>日" at or after `from`.
std::optional<int> day_of_month_after(const std::vector<char32_t>& cps, std::size_t from) {
    for (std::size_t i = from; i < cps.size(); ++i) {
        // Keeps the scan from starting inside a number: "12345号" fails at its first digit, and
        // without this line the next try would read 2345 as the day.
        if (i > from && is_numeral(cps[i - 1])) continue;
        std::size_t pos = i;
        auto n = read_number(cps, pos);
        // Other numbers are passed over: in "30元，12号" the 30 is followed by 元, so the answer is
        // 12.
        if (n && pos < cps.size() && (cps[pos] == U'号' || cps[pos] == U'日')) return n;
    }
    return std::nullopt;
}

// Gives no date when the month lacks the day, such as 31 in April or 29 February outside a leap
// year.
std::optional<year_month_day> in_month(year_month ym, int day) {
    year_month_day ymd{ym.year(), ym.month(), std::chrono::day(static_cast<unsigned>(day))};
    if (day <= 0 || !ymd.ok()) return std::nullopt;
    return ymd;
}

std::string format_ymd(year_month_day ymd) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

}  // namespace

// Tries month words with a day, then an explicit month and day, then day words; the first that
// yields a date wins, and a failed attempt falls through to the next.
std::string resolve_event_date(const std::string& sentence, const std::tm& today) {
    const year_month_day now{year(today.tm_year + 1900),
                             month(static_cast<unsigned>(today.tm_mon + 1)),
                             day(static_cast<unsigned>(today.tm_mday))};
    const year_month this_month{now.year(), now.month()};
    const auto cps = util::decode_utf8(sentence);

    struct MonthMarker {
        std::u32string_view text;
        int offset;
    };
    // List order decides, not the place in the sentence: 上个月 is taken even if 本月 stands before it.
    static constexpr MonthMarker kMarkers[] = {
        {U"上个月", -1}, {U"上月", -1}, {U"本月", 0}, {U"这个月", 0}, {U"这月", 0}};
    for (const auto& marker : kMarkers) {
        const auto at = find(cps, marker.text);
        if (at == std::u32string_view::npos) continue;
        const auto day_number = day_of_month_after(cps, at + marker.text.size());
        if (!day_number) break;
        // The month arithmetic carries into the year: in January, "上个月12号" is 12 December of the
        // year before.
        if (auto ymd = in_month(this_month + months(marker.offset), *day_number)) {
            return format_ymd(*ymd);
        }
        break;
    }

    // "5月1号" / "五月一日": this year, or last year when that day is still to come.
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (i > 0 && is_numeral(cps[i - 1])) continue;  // inside a longer number
        std::size_t pos = i;
        auto month_number = read_number(cps, pos);
        if (!month_number || pos >= cps.size() || cps[pos] != U'月') continue;
        std::size_t day_pos = pos + 1;
        auto day_number = read_number(cps, day_pos);
        if (!day_number || day_pos >= cps.size() ||
            (cps[day_pos] != U'号' && cps[day_pos] != U'日')) {
            // A month without a day does not end the search: in "5月很忙，6月1号" the scan moves on and
            // finds the second date.
            continue;
        }
        if (*month_number < 1 || *month_number > 12) continue;
        const year_month ym{now.year(), month(static_cast<unsigned>(*month_number))};
        if (auto ymd = in_month(ym, *day_number)) {
            // On 10 March, "5月1号" means last year's 1 May, while "2月1号" stays in this year. 29
            // February may have no counterpart a year earlier, and then this year's date is
            // returned.
            if (sys_days(*ymd) > sys_days(now)) {
                if (auto earlier = in_month(ym - years(1), *day_number))
                    return format_ymd(*earlier);
            }
            return format_ymd(*ymd);
        }
    }

    struct DayMarker {
        std::u32string_view text;
        int offset;
    };
    // 大前天 contains 前天, so it has to be tested first or it would count as two days back instead of
    // three.
    static constexpr DayMarker kDays[] = {
        {U"大前天", -3}, {U"前天", -2}, {U"昨天", -1}, {U"今天", 0}};
    for (const auto& marker : kDays) {
        if (find(cps, marker.text) != std::u32string_view::npos) {
            // Going through sys_days carries over month and year ends: 昨天 on 1 March is the last
            // day of February.
            return format_ymd(year_month_day(sys_days(now) + days(marker.offset)));
        }
    }
    return format_ymd(now);
}

}  // namespace tovak::agents
