// The user's records (kind 记录): dated notes kept in SQLite and found again through FTS5.
//
// Chinese has no blanks between words and FTS5's unicode61 tokenizer keeps a run of CJK
// characters as one token, so the index holds a shadow copy of each text with a blank around
// every CJK character; a query becomes a phrase of single characters ("橙 子"), which finds
// two-character words that trigram indexes cannot. A second column holds every pair of CJK
// characters that follow each other as one token ("橙子"): a two-character term, the common
// case, then reads only the list of records holding it, not the long lists of two common
// characters that rarely stand together.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "storage/database.h"

namespace tovak::agents {

struct Record {
    std::int64_t id = 0;
    std::int64_t created_ms = 0;
    std::string event_date;  // YYYY-MM-DD the record is about
    std::string text;
};

class RecordStore {
  public:
    explicit RecordStore(storage::Database& db) : db_(db) {}

    // The tables (idempotent SQL), and running it on a connection.
    static std::string_view schema_sql();
    static tl::expected<void, std::string> create_schema(storage::Database& db);
    // The search index's table alone (idempotent SQL), and filling it when records have none.
    static std::string_view index_sql();
    static tl::expected<void, std::string> fill_index_if_empty(storage::Database& db);

    tl::expected<std::int64_t, std::string> add(const std::string& text,
                                                const std::string& event_date,
                                                std::int64_t created_ms);
    // Newest first (by event date, then by insertion), after skipping `offset` of them.
    tl::expected<std::vector<Record>, std::string> latest(int limit, std::int64_t offset = 0) const;
    // Records matching any search term of the question, best match first.
    tl::expected<std::vector<Record>, std::string> search(const std::string& question,
                                                          int limit) const;
    // Records holding the whole text as a phrase.
    tl::expected<std::vector<Record>, std::string> search_phrase(const std::string& text,
                                                                 int limit) const;
    // False when no such record existed.
    tl::expected<bool, std::string> remove(std::int64_t id);
    tl::expected<void, std::string> clear();
    tl::expected<std::int64_t, std::string> count() const;
    // Rebuilds the search index from the records (after an import).
    static tl::expected<void, std::string> rebuild_index(storage::Database& db);

  private:
    // The ids of the newest records holding the phrase (an index query), at most `window`.
    tl::expected<std::vector<std::int64_t>, std::string> newest_holding(const std::string& phrase,
                                                                        std::int64_t window) const;
    // Records holding any of the terms, best first: rare terms weigh more, each record the
    // sum of its terms' weights, the newer first among equals.
    tl::expected<std::vector<Record>, std::string> run_terms(const std::vector<std::string>& terms,
                                                             int limit) const;
    storage::Database& db_;
};

// Splits a note into the sentences that become separate records (at 。！？；, line breaks).
std::vector<std::string> split_sentences(const std::string& text);

// The day a sentence speaks about: relative mentions such as "上个月12号", "本月3号", "昨天",
// "前天", "今天" or "5月1号" resolved against `today`; otherwise today itself. YYYY-MM-DD.
std::string resolve_event_date(const std::string& sentence, const std::tm& today);

std::string format_date(const std::tm& day);

}  // namespace tovak::agents
