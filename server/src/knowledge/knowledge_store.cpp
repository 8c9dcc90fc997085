/*
 * Keeps the knowledge base's folders, files and passages in SQLite and ranks passages against a
 * question by full text. A passage lives in knowledge_chunks and, under the same id, as searchable
 * text in knowledge_fts; both are written in one transaction, and a trigger clears the second when
 * the first is deleted. The folder columns `state` and `reindex` carry requests for the indexer,
 * and its progress is stored beside them. Removal has two stages: `mark_removing` hides a folder
 * from searches, then repeated `remove_some` calls delete its rows. `ensure_schema` has to run
 * before the other methods, which expect the tables to exist.
 */
#include "knowledge/knowledge_store.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "knowledge/documents.h"
#include "storage/statement.h"
#include "util/search_text.h"
#include "util/text.h"

namespace tovak::knowledge {

namespace {

using storage::Statement;
using storage::Transaction;

// An empty `note` marks an indexed file and any other text a skipped one; the counts and lookups
// below rely on that. File paths are unique across all folders, so a file has one row and one
// owning folder. AUTOINCREMENT never hands out a deleted id again, so a passage id kept elsewhere
// can't come to mean another passage.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS knowledge_folders(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    added_ms INTEGER NOT NULL,
    state TEXT NOT NULL DEFAULT 'queued',
    files_total INTEGER NOT NULL DEFAULT 0,
    files_done INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL DEFAULT '',
    reindex INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS knowledge_files(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    folder_id INTEGER NOT NULL REFERENCES knowledge_folders(id) ON DELETE CASCADE,
    path TEXT NOT NULL UNIQUE,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    hash TEXT NOT NULL,
    chunks INTEGER NOT NULL,
    note TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS knowledge_files_folder ON knowledge_files(folder_id);
CREATE TABLE IF NOT EXISTS knowledge_chunks(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL REFERENCES knowledge_files(id) ON DELETE CASCADE,
    page INTEGER NOT NULL,
    sheet TEXT NOT NULL,
    heading TEXT NOT NULL,
    start_char INTEGER NOT NULL,
    end_char INTEGER NOT NULL,
    text TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS knowledge_chunks_file ON knowledge_chunks(file_id);
CREATE VIRTUAL TABLE IF NOT EXISTS knowledge_fts USING fts5(shadow, tokenize = 'porter unicode61');
CREATE TRIGGER IF NOT EXISTS knowledge_chunks_gone AFTER DELETE ON knowledge_chunks BEGIN
    DELETE FROM knowledge_fts WHERE rowid = old.id;
END;
)sql";

// The passage id is the primary key, so a passage has at most one vector. The model's name is
// stored with it, which tells vectors of an earlier model from those of the present one.
constexpr const char* kVectors = R"sql(
CREATE TABLE IF NOT EXISTS knowledge_vectors(
    chunk_id INTEGER PRIMARY KEY REFERENCES knowledge_chunks(id) ON DELETE CASCADE,
    model TEXT NOT NULL,
    vector BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS knowledge_vectors_model ON knowledge_vectors(model);
)sql";

// The index's vocabulary, from a schema step that has shipped (steps stay); searches count a
// term's passages through the index itself, which stops at the budget.
constexpr const char* kVocabulary = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS knowledge_vocab USING fts5vocab(knowledge_fts, 'row');
)sql";

// A question's first terms; a pasted page would otherwise make hundreds.
constexpr std::size_t kMaxTerms = 32;
// The passages a search ranks, summed over its terms, rarest term first: beyond this the
// commoner terms are left out (the rarest is always kept), so a question costs about the same
// in a million passages as in a hundred thousand.
constexpr std::int64_t kRankedBudget = 5000;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Drops the row count for methods that report only success or an error. An update that matched no
// row is a success here.
Result<void> done(const Result<std::int64_t>& ran) {
    if (!ran) return tl::unexpected(ran.error());
    return {};
}

// Fields are filled by position, so the order of kFolderColumns, this list and the fields of
// Folder must change together.
Folder folder_of(const storage::Row& row) {
    return Folder{row.integer(0), row.text(1),    row.text(2),    row.integer(3), row.integer(4),
                  row.integer(5), row.integer(6), row.integer(7), row.text(8)};
}

// The file counts and bytes are computed from knowledge_files at each read and need no upkeep,
// while files_total and files_done are the stored progress of a scan. SUM over no rows is NULL,
// hence the COALESCE for a folder without indexed files.
constexpr const char* kFolderColumns = R"sql(
SELECT d.id, d.path, d.state, d.files_total, d.files_done,
       (SELECT COUNT(*) FROM knowledge_files f WHERE f.folder_id = d.id AND f.note = ''),
       (SELECT COALESCE(SUM(f.size), 0) FROM knowledge_files f
            WHERE f.folder_id = d.id AND f.note = ''),
       (SELECT COUNT(*) FROM knowledge_files f WHERE f.folder_id = d.id AND f.note != ''),
       d.last_error
FROM knowledge_folders d )sql";

// `where` is pasted into the SQL as it stands, so it must be fixed text, with values passed
// through `params`. An empty one selects every folder.
Result<std::vector<Folder>> folder_rows(storage::Database& db, const std::string& where,
                                        std::initializer_list<storage::Value> params = {}) {
    auto rows = db.query(std::string(kFolderColumns) + where + " ORDER BY d.id", params);
    if (!rows) return tl::unexpected(rows.error());
    std::vector<Folder> out;
    for (const auto& row : *rows) out.push_back(folder_of(row));
    return out;
}

}  // namespace

// The order matters: the vectors reference the passages table and the vocabulary reads
// knowledge_fts, both made by the first step.
Result<void> KnowledgeStore::ensure_schema() {
    return db_.migrate("knowledge", {kSchema, kVectors, kVocabulary});
}

// A new path starts with the column defaults, queued and with reindex 0. A known path keeps its id
// and added_ms but is queued with reindex 1, which also takes it back out of 'removing'.
Result<std::int64_t> KnowledgeStore::add_folder(const std::string& path) {
    auto ran = db_.run(
        "INSERT INTO knowledge_folders(path, added_ms) VALUES(?1, ?2) "
        "ON CONFLICT(path) DO UPDATE SET state = 'queued', reindex = 1",
        {path, now_ms()});
    if (!ran) return tl::unexpected(ran.error());
    // When the path already existed nothing was inserted, so the last inserted rowid wouldn't be
    // this folder's; the id is looked up by path in both cases.
    auto row = db_.query_one("SELECT id FROM knowledge_folders WHERE path = ?1", {path});
    if (!row) return tl::unexpected(row.error());
    return *row ? (*row)->integer(0) : 0;
}

Result<std::vector<Folder>> KnowledgeStore::folders() {
    return folder_rows(db_, "WHERE d.state != 'removing'");
}

// Includes folders marked 'removing', which still have rows to be deleted.
Result<std::vector<Folder>> KnowledgeStore::all_folders() { return folder_rows(db_, ""); }

Result<std::optional<Folder>> KnowledgeStore::folder_at(const std::string& path) {
    auto rows = folder_rows(db_, "WHERE d.path = ?1 AND d.state != 'removing'", {path});
    if (!rows) return tl::unexpected(rows.error());
    if (rows->empty()) return std::optional<Folder>();
    return std::optional<Folder>(rows->front());
}

// Only sets the mark, so the call is quick however many files the folder holds. False means that
// no folder has this id.
Result<bool> KnowledgeStore::mark_removing(std::int64_t id) {
    auto ran = db_.run("UPDATE knowledge_folders SET state = 'removing' WHERE id = ?1", {id});
    if (!ran) return tl::unexpected(ran.error());
    return *ran > 0;
}

// A folder on its way out is not revived: for it, as for an unknown id, no row matches and the
// result is false.
Result<bool> KnowledgeStore::queue_reindex(std::int64_t id) {
    auto ran = db_.run(
        "UPDATE knowledge_folders SET reindex = 1, state = 'queued' "
        "WHERE id = ?1 AND state != 'removing'",
        {id});
    if (!ran) return tl::unexpected(ran.error());
    return *ran > 0;
}

Result<std::vector<SkippedFile>> KnowledgeStore::skipped_files(std::int64_t folder_id, int limit) {
    auto rows = db_.query(
        "SELECT path, note FROM knowledge_files WHERE folder_id = ?1 AND note != '' "
        "ORDER BY path LIMIT ?2",
        {folder_id, static_cast<std::int64_t>(limit)});
    if (!rows) return tl::unexpected(rows.error());
    std::vector<SkippedFile> out;
    for (const auto& row : *rows) out.push_back(SkippedFile{row.text(0), row.text(1)});
    return out;
}

// The condition keeps a state written during a scan from undoing a removal requested meanwhile.
// That case changes no row and still counts as success.
Result<void> KnowledgeStore::set_state(std::int64_t folder_id, std::string_view state) {
    return done(
        db_.run("UPDATE knowledge_folders SET state = ?2 WHERE id = ?1 AND state != "
                "'removing'",
                {folder_id, std::string(state)}));
}

Result<void> KnowledgeStore::set_progress(std::int64_t folder_id, std::int64_t done_files,
                                          std::int64_t total) {
    return done(
        db_.run("UPDATE knowledge_folders SET files_done = ?2, files_total = ?3 WHERE id = ?1",
                {folder_id, done_files, total}));
}

// The right-hand sides see the row as it was before the update, so files_done takes the stored
// total. A removal asked for during the scan stays in force, and a reindex asked for meanwhile
// puts the folder back to 'queued' instead of 'ready'.
Result<void> KnowledgeStore::finish_scan(std::int64_t folder_id, const std::string& last_error) {
    return done(
        db_.run("UPDATE knowledge_folders SET last_error = ?2, files_done = files_total, "
                "state = CASE WHEN state = 'removing' THEN state WHEN reindex = 1 THEN 'queued' "
                "ELSE 'ready' END WHERE id = ?1",
                {folder_id, last_error}));
}

// Tests and clears the flag in one statement, so a request can't slip in between and be lost.
// Several requests made before this call count as one: the first call returns true, the next false
// until someone asks again.
Result<bool> KnowledgeStore::take_reindex(std::int64_t folder_id) {
    auto ran = db_.run("UPDATE knowledge_folders SET reindex = 0 WHERE id = ?1 AND reindex = 1",
                       {folder_id});
    if (!ran) return tl::unexpected(ran.error());
    return *ran > 0;
}

// Finds skipped files too, so their stored size, time and hash can be compared as well. An empty
// optional means the path is unknown; an error means the query failed.
Result<std::optional<IndexedFile>> KnowledgeStore::file_at(const std::string& path) {
    auto row = db_.query_one("SELECT id, size, mtime_ns, hash FROM knowledge_files WHERE path = ?1",
                             {path});
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<IndexedFile>();
    const auto& r = **row;
    return std::optional<IndexedFile>(
        IndexedFile{r.integer(0), r.integer(1), r.integer(2), r.text(3)});
}

Result<std::vector<std::pair<std::int64_t, std::string>>> KnowledgeStore::files_of(
    std::int64_t folder_id) {
    auto rows = db_.query("SELECT id, path FROM knowledge_files WHERE folder_id = ?1", {folder_id});
    if (!rows) return tl::unexpected(rows.error());
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& row : *rows) out.emplace_back(row.integer(0), row.text(1));
    return out;
}

namespace {

// Updates a known path in place, so the file keeps its id. As paths are unique over all folders, a
// file reached through two of them belongs to the folder that wrote it last. The id is read back
// by path because an update inserts no row.
Result<std::int64_t> upsert_file(storage::Database& db, std::int64_t folder_id,
                                 const std::string& path, const IndexedFile& seen,
                                 std::int64_t chunks, const std::string& note) {
    auto ran = db.run(
        "INSERT INTO knowledge_files(folder_id, path, size, mtime_ns, hash, chunks, note) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(path) DO UPDATE SET "
        "folder_id = ?1, size = ?3, mtime_ns = ?4, hash = ?5, chunks = ?6, note = ?7",
        {folder_id, path, seen.size, seen.mtime_ns, seen.hash, chunks, note});
    if (!ran) return tl::unexpected(ran.error());
    auto row = db.query_one("SELECT id FROM knowledge_files WHERE path = ?1", {path});
    if (!row) return tl::unexpected(row.error());
    return *row ? (*row)->integer(0) : 0;
}

}  // namespace

// Replaces all of a file's passages at once. The work becomes final only at the commit, so a
// reader on another connection sees the old passages or the new ones, never a mixture.
Result<void> KnowledgeStore::store_file(std::int64_t folder_id, const std::string& path,
                                        const IndexedFile& seen, const std::vector<Chunk>& chunks) {
    Transaction tx(db_);
    if (!tx.begun()) return tl::unexpected(tx.error());
    auto file_id =
        upsert_file(db_, folder_id, path, seen, static_cast<std::int64_t>(chunks.size()), "");
    if (!file_id) return tl::unexpected(file_id.error());
    // The old passages must go before the new ones come in. The delete trigger removes their rows
    // from the full-text index, which would otherwise still match the old text.
    if (auto gone = db_.run("DELETE FROM knowledge_chunks WHERE file_id = ?1", {*file_id}); !gone)
        return tl::unexpected(gone.error());
    // Both statements are prepared once and reset for each passage, which saves parsing the SQL
    // again for a file with many of them.
    Statement insert(db_,
                     "INSERT INTO knowledge_chunks(file_id, page, sheet, heading, start_char, "
                     "end_char, text) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    Statement index(db_, "INSERT INTO knowledge_fts(rowid, shadow) VALUES(?1, ?2)");
    for (const Chunk& chunk : chunks) {
        insert.reset();
        insert.bind(1, *file_id)
            .bind(2, static_cast<std::int64_t>(chunk.page))
            .bind(3, chunk.sheet)
            .bind(4, chunk.heading_path)
            .bind(5, static_cast<std::int64_t>(chunk.start))
            .bind(6, static_cast<std::int64_t>(chunk.end))
            .bind(7, chunk.text);
        if (!insert.run()) return tl::unexpected(insert.error());
        // The headings above a passage are searched with it.
        index.reset();
        // The index row takes the passage's id, which is how `search` joins the two and how the
        // trigger finds what to delete. The id has to be read before the index insert runs, since
        // that is an insert too.
        index.bind(1, db_.last_insert_rowid())
            .bind(2, util::cjk_spaced(chunk.heading_path + "\n" + chunk.sheet + "\n" + chunk.text));
        if (!index.run()) return tl::unexpected(index.error());
    }
    return tx.commit();
}

// Remembers a file that yields no passages and drops those it had before. `note` must not be
// empty, or the file would count as indexed. Size, time and hash are stored as for an indexed
// file.
Result<void> KnowledgeStore::skip_file(std::int64_t folder_id, const std::string& path,
                                       const IndexedFile& seen, const std::string& note) {
    Transaction tx(db_);
    if (!tx.begun()) return tl::unexpected(tx.error());
    auto file_id = upsert_file(db_, folder_id, path, seen, 0, note);
    if (!file_id) return tl::unexpected(file_id.error());
    if (auto gone = db_.run("DELETE FROM knowledge_chunks WHERE file_id = ?1", {*file_id}); !gone)
        return tl::unexpected(gone.error());
    return tx.commit();
}

// Records a new size and time and leaves the hash, passages and note alone, so it fits only a file
// whose content is still the same.
Result<void> KnowledgeStore::touch_file(std::int64_t file_id, const IndexedFile& seen) {
    return done(db_.run("UPDATE knowledge_files SET size = ?2, mtime_ns = ?3 WHERE id = ?1",
                        {file_id, seen.size, seen.mtime_ns}));
}

// Deletes the passages first, so the trigger clears their index rows, then the file, in one
// transaction: a failure doesn't leave a file listed without its passages.
Result<void> KnowledgeStore::remove_file(std::int64_t file_id) {
    return db_.transaction([&]() -> Result<void> {
        if (auto gone = db_.run("DELETE FROM knowledge_chunks WHERE file_id = ?1", {file_id});
            !gone)
            return tl::unexpected(gone.error());
        return done(db_.run("DELETE FROM knowledge_files WHERE id = ?1", {file_id}));
    });
}

// Deletes up to `batch` files, each in its own transaction, and returns true only from the call
// that finds none left and deletes the folder row. With 5 files and a batch of 2, three calls
// remove 2, 2 and 1 and return false, and the fourth returns true. `batch` must be above 0, since
// an empty result is taken to mean the folder is empty.
Result<bool> KnowledgeStore::remove_some(std::int64_t folder_id, int batch) {
    auto rows = db_.query("SELECT id FROM knowledge_files WHERE folder_id = ?1 LIMIT ?2",
                          {folder_id, static_cast<std::int64_t>(batch)});
    if (!rows) return tl::unexpected(rows.error());
    for (const auto& row : *rows) {
        if (auto gone = remove_file(row.integer(0)); !gone) return tl::unexpected(gone.error());
    }
    if (!rows->empty()) return false;
    auto gone = db_.run("DELETE FROM knowledge_folders WHERE id = ?1", {folder_id});
    if (!gone) return tl::unexpected(gone.error());
    return true;
}

namespace {

// How many passages hold the term, counted only up to just past the budget: the count itself
// then costs no more than the budget, however common the term.
struct TermCost {
    // The term as a full-text query, ready to be joined with OR; empty when the term gives nothing
    // to search for.
    std::string phrase;
    std::int64_t passages = 0;
};

// A term in 80 passages costs 80; one in 200000 costs 5001, just enough to show that it exceeds
// the budget.
TermCost cost_of(storage::Database& db, const std::string& term) {
    TermCost cost{util::fts_phrase_query(term), 0};
    if (cost.phrase.empty()) return cost;
    auto row = db.query_one(
        "SELECT count(*) FROM (SELECT 1 FROM knowledge_fts WHERE knowledge_fts MATCH ?1 "
        "LIMIT ?2)",
        {cost.phrase, kRankedBudget + 1});
    // A failed count becomes 0, and `search` then drops the term instead of failing the whole
    // question.
    cost.passages = row && *row ? (*row)->integer(0) : 0;
    return cost;
}

}  // namespace

// Counts each term's passages, joins the rarest terms with OR while they fit the budget, and ranks
// what matches. Rare terms say more about a question than common ones, so the common ones are
// given up first.
Result<std::vector<Passage>> KnowledgeStore::search(std::string_view question, int limit) {
    std::vector<TermCost> costs;
    for (const auto& term : util::search_terms(question)) {
        TermCost cost = cost_of(db_, term);
        // Terms found nowhere are dropped and don't use up one of the kMaxTerms places.
        if (cost.passages > 0) costs.push_back(std::move(cost));
        if (costs.size() == kMaxTerms) break;
    }
    // Rarest first; the stable sort keeps terms with equal counts in the order of the question.
    std::stable_sort(costs.begin(), costs.end(),
                     [](const TermCost& a, const TermCost& b) { return a.passages < b.passages; });
    std::string match;
    std::int64_t ranked = 0;
    for (const TermCost& cost : costs) {
        // With counts of 40, 900 and 4500 the first two are taken, 940 together, and the third
        // would make 5440, so the loop ends. The empty `match` lets the first term through even at
        // 5001. The sum counts a passage once for each term it holds, so it is never less than the
        // number of distinct passages.
        if (!match.empty() && ranked + cost.passages > kRankedBudget) break;
        if (!match.empty()) match += " OR ";
        match += cost.phrase;
        ranked += cost.passages;
    }
    // An empty MATCH expression is not a valid full-text query, and SQLite reads a negative LIMIT
    // as no limit, so both cases end here with no passages.
    if (match.empty() || limit <= 0) return std::vector<Passage>{};
    // At most the budget's passages are ranked (when even the rarest term holds more, the
    // first of them by id), and only the best `limit` meet the other tables.
    auto rows = db_.query(
        "SELECT c.id, -hits.rank, files.path, c.page, c.sheet, c.heading, c.start_char, "
        "c.end_char, c.text FROM (SELECT rowid, rank FROM (SELECT rowid, "
        "bm25(knowledge_fts) AS rank FROM knowledge_fts WHERE knowledge_fts MATCH ?1 "
        "ORDER BY rowid LIMIT ?3) ORDER BY rank LIMIT ?2) hits "
        "JOIN knowledge_chunks c ON c.id = hits.rowid "
        "JOIN knowledge_files files ON files.id = c.file_id "
        "JOIN knowledge_folders d ON d.id = files.folder_id "
        "WHERE d.state != 'removing' ORDER BY hits.rank",
        {match, static_cast<std::int64_t>(limit), kRankedBudget});
    if (!rows) return tl::unexpected(rows.error());
    std::vector<Passage> out;
    for (const auto& r : *rows) {
        // bm25 gives better matches lower numbers, so the query sorts by rank ascending and
        // negates it for the score: a rank of -7.2 becomes 7.2, and higher is better.
        out.push_back(Passage{r.integer(0), r.text(2), static_cast<int>(r.integer(3)), r.text(4),
                              r.text(5), r.integer(6), r.integer(7), r.text(8), r.real(1)});
    }
    return out;
}

// Keeps the order of `ids`, so a ranking made elsewhere survives. Ids that are gone or belong to a
// folder being removed are passed over, so the result can be shorter than the list. The score is 0
// because nothing is ranked here.
Result<std::vector<Passage>> KnowledgeStore::passages(const std::vector<std::int64_t>& ids) {
    std::vector<Passage> out;
    for (std::int64_t id : ids) {
        auto row = db_.query_one(
            "SELECT c.id, files.path, c.page, c.sheet, c.heading, c.start_char, c.end_char, "
            "c.text FROM knowledge_chunks c JOIN knowledge_files files ON files.id = c.file_id "
            "JOIN knowledge_folders d ON d.id = files.folder_id "
            "WHERE c.id = ?1 AND d.state != 'removing'",
            {id});
        if (!row) return tl::unexpected(row.error());
        if (!*row) continue;
        const auto& r = **row;
        out.push_back(Passage{r.integer(0), r.text(1), static_cast<int>(r.integer(2)), r.text(3),
                              r.text(4), r.integer(5), r.integer(6), r.text(7), 0});
    }
    return out;
}

// True only for an indexed file: a skipped one, or one in a folder being removed, gives false. The
// path must equal the stored text exactly.
Result<bool> KnowledgeStore::holds_file(const std::string& path) {
    auto row = db_.query_one(
        "SELECT 1 FROM knowledge_files f JOIN knowledge_folders d ON d.id = f.folder_id "
        "WHERE f.path = ?1 AND f.note = '' AND d.state != 'removing'",
        {path});
    if (!row) return tl::unexpected(row.error());
    return row->has_value();
}

// Checks in order that something was written, that `rule` accepts it and that it is a directory.
// What gets stored and returned is the path `rule` gave back, which may differ from the one
// written.
tl::expected<std::filesystem::path, std::string> add_knowledge_folder(storage::Database& db,
                                                                      const PathRule& rule,
                                                                      std::string_view written) {
    // The error message shows this form, with invisible characters made visible; the rule gets the
    // text as written.
    const std::string shown = util::show_invisible(written);
    if (util::trim(written).empty())
        return tl::unexpected(std::string("请写出要加入知识库的文件夹"));
    auto path = rule(std::filesystem::path(std::string(written)));
    if (!path) return tl::unexpected(path.error());
    std::error_code ec;
    // With the error code overload, a path that is missing or can't be examined gives false and
    // ends as the same message instead of an exception.
    if (!std::filesystem::is_directory(*path, ec))
        return tl::unexpected("“" + shown + "”不是文件夹");
    if (auto added = KnowledgeStore(db).add_folder(path->string()); !added)
        return tl::unexpected("无法加入知识库：" + added.error());
    return *path;
}

// Page 3 of a presentation under the heading “Plan” reads “第3张幻灯片 · Plan”; in another format it is
// “第3页 · Plan”. A passage without page, sheet or heading gives an empty string.
std::string passage_place(const Passage& passage) {
    std::string out;
    // Empty parts are left out together with their separator, so no dot stands at either end or
    // twice in a row.
    auto add = [&](const std::string& part) {
        if (part.empty()) return;
        if (!out.empty()) out += " · ";
        out += part;
    };
    // Only pages from 1 up are named; 0 means the passage has no page to show.
    if (passage.page > 0) {
        // A presentation's pages are its slides.
        const bool slides = format_of(passage.path) == Format::Pptx;
        add("第" + std::to_string(passage.page) + (slides ? "张幻灯片" : "页"));
    }
    if (!passage.sheet.empty()) add("工作表“" + passage.sheet + "”");
    add(passage.heading_path);
    return out;
}

}  // namespace tovak::knowledge
