/*
 * Gives passages their vectors and answers a question by meaning as well as by words. Filling goes
 * from missing, which picks the passages to embed, to store, which writes them as unit vectors and
 * then tells the in-memory index of that database file. A search catches the index up from the
 * table, picks candidates by coarse int8 codes and scores those again from the stored float32
 * vectors. search_passages merges that list with the BM25 one by rank. Readers of an index hold
 * its mutex while they use the database, so store must end its transaction before it takes the
 * same mutex.
 */
#include "knowledge/vectors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <queue>

#include "storage/settings.h"
#include "storage/statement.h"
#include "util/log.h"

namespace tovak::knowledge {

namespace {

// How many of each list take part in the fusion, and the damping of reciprocal rank fusion.
constexpr int kFusedDepth = 50;
constexpr double kRankDamping = 60.0;

}  // namespace

// Divides by the length, so a later dot product of two packed vectors is their cosine: (3, 4) has
// a squared length of 25 and is stored as (0.6, 0.8). The sum runs in double to keep precision
// over many dimensions.
std::string pack_vector(const std::vector<float>& vector) {
    double norm = 0;
    for (float v : vector) norm += static_cast<double>(v) * v;
    // An infinite or NaN component makes the sum non-finite, so such a vector comes out empty as
    // well. Readers recognise the empty bytes by their size and pass over them.
    if (norm <= 0 || !std::isfinite(norm)) return {};
    const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    std::string out(vector.size() * sizeof(float), '\0');
    for (std::size_t i = 0; i < vector.size(); ++i) {
        const float unit = vector[i] * scale;
        std::memcpy(out.data() + i * sizeof(float), &unit, sizeof(float));
    }
    return out;
}

std::string VectorStore::model() {
    return storage::Settings(db_).get_or(kEmbeddingModelSetting, "");
}

Result<void> VectorStore::set_model(std::string_view model) {
    // The error goes first: if it can't be cleared the old model stays picked, and a failure of
    // the old model never stands beside the new one.
    if (auto cleared = set_error(""); !cleared) return cleared;
    return storage::Settings(db_).set(kEmbeddingModelSetting, model);
}

Result<void> VectorStore::set_error(std::string_view error) {
    return storage::Settings(db_).set(kEmbeddingErrorSetting, error);
}

Result<VectorProgress> VectorStore::progress() {
    // With no model picked the name is empty, and the first count then looks for rows under an
    // empty model name. Both counts come from one statement, so they describe the same moment.
    VectorProgress out{model(), 0, 0, storage::Settings(db_).get_or(kEmbeddingErrorSetting, "")};
    auto row = db_.query_one(
        "SELECT (SELECT COUNT(*) FROM knowledge_vectors WHERE model = ?1), "
        "(SELECT COUNT(*) FROM knowledge_chunks)",
        {out.model});
    if (!row) return tl::unexpected(row.error());
    if (*row) {
        out.vectors = (*row)->integer(0);
        out.chunks = (*row)->integer(1);
    }
    return out;
}

Result<bool> VectorStore::drop_other_models(const std::string& model, int batch) {
    auto ran = db_.run(
        "DELETE FROM knowledge_vectors WHERE chunk_id IN "
        "(SELECT chunk_id FROM knowledge_vectors WHERE model != ?1 LIMIT ?2)",
        {model, static_cast<std::int64_t>(batch)});
    if (!ran) return tl::unexpected(ran.error());
    // Fewer rows than asked for means the inner SELECT ran out. When the last batch was exactly
    // full, the answer is still false and one more call, which deletes nothing, gives true.
    return *ran < batch;
}

Result<std::vector<std::pair<std::int64_t, std::string>>> VectorStore::missing(
    const std::string& model, int limit) {
    // The model test sits in the JOIN, not in the WHERE: a passage that has only another model's
    // vector must still come out with a NULL on the right side and be counted as missing.
    auto rows = db_.query(
        "SELECT c.id, c.heading, c.text FROM knowledge_chunks c "
        "LEFT JOIN knowledge_vectors v ON v.chunk_id = c.id AND v.model = ?1 "
        "WHERE v.chunk_id IS NULL ORDER BY c.id LIMIT ?2",
        {model, static_cast<std::int64_t>(limit)});
    if (!rows) return tl::unexpected(rows.error());
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& row : *rows) {
        // The headings above a passage say what it is about, as they do for BM25.
        const std::string heading = row.text(1);
        out.emplace_back(row.integer(0),
                         heading.empty() ? row.text(2) : heading + "\n" + row.text(2));
    }
    return out;
}

Result<void> VectorStore::store(const std::string& model, const std::vector<std::int64_t>& ids,
                                const std::vector<std::vector<float>>& vectors) {
    // The lambda bounds the life of the transaction and the statement, so both are gone before
    // note_stored waits for the index mutex. A query holding that mutex may itself be waiting for
    // the database.
    auto stored = [&]() -> Result<void> {
        storage::Transaction tx(db_);
        if (!tx.begun()) return tl::unexpected(tx.error());
        // The EXISTS guards against a passage that was removed while its text was being embedded:
        // the insert then writes no row, and no vector is left without a passage.
        storage::Statement insert(
            db_,
            "INSERT OR REPLACE INTO knowledge_vectors(chunk_id, model, vector) "
            "SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM knowledge_chunks WHERE id = ?1)");
        // Ids and vectors pair up by position; whichever list is longer has its surplus ignored.
        for (std::size_t i = 0; i < ids.size() && i < vectors.size(); ++i) {
            insert.reset();
            insert.bind(1, ids[i]).bind(2, model).bind(3, storage::Blob{pack_vector(vectors[i])});
            if (!insert.run()) return tl::unexpected(insert.error());
        }
        return tx.commit();
    }();
    // Told once the connection is free again: a query holds the index while it reads.
    if (stored && !ids.empty()) note_stored(db_, *std::min_element(ids.begin(), ids.end()));
    return stored;
}

namespace {

// How many of the best by the in-memory codes are scored again with their float32 vectors.
constexpr std::size_t kRescored = 200;

// One model's vectors in memory for exact search: each passage's unit vector as int8 codes with
// its scale, all in one contiguous array (a quarter of the room float32 would take), so a query
// is one pass of dot products; the best few hundred are then scored again with their float32
// vectors from the table, so the order that comes back is the exact one.
struct VectorIndex {
    // Guards the fields below. It is held through a whole query, since a catch-up may reallocate
    // the arrays while another thread reads them.
    std::mutex mutex;
    std::string model;
    std::size_t dims = 0;
    // Runs parallel to scales: the passage at position p has its scale at scales[p] and its codes
    // from p × dims on. Entries are only appended or cleared together, or the positions would
    // drift apart.
    std::vector<std::int64_t> ids;
    std::vector<float> scales;
    std::vector<std::int8_t> codes;  // ids.size() × dims
    std::int64_t last_id = 0;        // the largest passage id taken in
    bool stale = false;              // a vector arrived below last_id: load again
};

// Guards the map alone and is held just long enough to find or make an entry, so a long search in
// one database doesn't hold up another. Entries stay until the process ends.
std::mutex indexes_mutex;
// By database file: the server's connection and the indexer's share one.
std::map<std::string, std::shared_ptr<VectorIndex>> indexes;

std::shared_ptr<VectorIndex> index_of(const storage::Database& db) {
    const std::string file = db.path().string();
    if (file == ":memory:") return std::make_shared<VectorIndex>();  // not shared: a test's
    std::lock_guard lock(indexes_mutex);
    auto& held = indexes[file];
    if (!held) held = std::make_shared<VectorIndex>();
    return held;
}

void add_code(VectorIndex& index, std::int64_t id, const std::string& bytes) {
    // The first usable vector fixes the width. One of another length, empty ones included, is left
    // out, because the flat code array needs equal strides.
    if (index.dims == 0) index.dims = bytes.size() / sizeof(float);
    if (index.dims == 0 || bytes.size() != index.dims * sizeof(float)) return;
    std::vector<float> unit(index.dims);
    std::memcpy(unit.data(), bytes.data(), bytes.size());
    float largest = 0;
    for (float v : unit) largest = std::max(largest, std::fabs(v));
    // The largest component maps to ±127, so the codes fit an int8. With a largest of 0.508 the
    // scale is 0.004, and a component of 0.2 becomes code 50. The fallback of 1 avoids dividing by
    // zero.
    const float scale = largest > 0 ? largest / 127.0f : 1.0f;
    index.ids.push_back(id);
    index.scales.push_back(scale);
    for (float v : unit) index.codes.push_back(static_cast<std::int8_t>(std::lround(v / scale)));
}

// Takes in the vectors of the model stored since the index last looked (all, the first time).
Result<void> catch_up(storage::Database& db, VectorIndex& index, const std::string& model) {
    // Another model, or a vector stored behind last_id, can't be mended by appending, so
    // everything is emptied and the query below starts again from id 0.
    if (index.model != model || index.stale) {
        index.model = model;
        index.dims = 0;
        index.ids.clear();
        index.scales.clear();
        index.codes.clear();
        index.last_id = 0;
        index.stale = false;
    }
    storage::Statement rows(db,
                            "SELECT chunk_id, vector FROM knowledge_vectors WHERE chunk_id > ?1 "
                            "AND model = ?2 ORDER BY chunk_id");
    rows.bind(1, index.last_id).bind(2, model);
    while (rows.next()) {
        const storage::Value value = rows.column_value(1);
        const auto* blob = std::get_if<storage::Blob>(&value);
        // Moves on even for a row that gives no code, so it isn't read again next time. The
        // ascending order matters: after an error midway, the next call resumes behind the last
        // row taken in.
        index.last_id = rows.column_int(0);
        if (blob != nullptr) add_code(index, index.last_id, blob->bytes);
    }
    if (!rows.error().empty()) return tl::unexpected(rows.error());
    return {};
}

// Positions of the best `count` by the codes, best first.
std::vector<std::size_t> best_by_codes(const VectorIndex& index, const std::vector<float>& unit,
                                       std::size_t count) {
    float largest = 0;
    for (float v : unit) largest = std::max(largest, std::fabs(v));
    // The query gets its own scale, but the scores leave it out: it is the same factor for each
    // passage and can't change their order.
    const float query_scale = largest > 0 ? largest / 127.0f : 1.0f;
    std::vector<std::int8_t> query(unit.size());
    for (std::size_t i = 0; i < unit.size(); ++i)
        query[i] = static_cast<std::int8_t>(std::lround(unit[i] / query_scale));
    using Scored = std::pair<float, std::size_t>;
    // Keeps the best `count` seen so far, with the weakest at hand to be replaced, so the full
    // list is never sorted. `count` must be above zero, as top() is read once the heap is full.
    std::priority_queue<Scored, std::vector<Scored>, std::greater<>> best;  // worst on top
    const std::size_t dims = index.dims;
    for (std::size_t at = 0; at < index.ids.size(); ++at) {
        const std::int8_t* code = index.codes.data() + at * dims;
        // One product is at most 127 × 127 = 16,129, so 32 bits hold the sum for up to about
        // 133,000 dimensions.
        std::int32_t dot = 0;
        for (std::size_t i = 0; i < dims; ++i) dot += std::int32_t{code[i]} * query[i];
        const float score = static_cast<float>(dot) * index.scales[at];
        if (best.size() < count) {
            best.emplace(score, at);
        } else if (score > best.top().first) {
            best.pop();
            best.emplace(score, at);
        }
    }
    std::vector<std::size_t> out;
    while (!best.empty()) {
        out.push_back(best.top().second);
        best.pop();
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

void VectorStore::note_stored(const storage::Database& db, std::int64_t smallest_id) {
    auto index = index_of(db);
    std::lock_guard lock(index->mutex);
    // catch_up reads only ids above last_id. With last_id at 900, a vector stored for passage 850
    // would never be seen, so the index is marked for a reload; ids from 901 up are simply
    // appended by the next query.
    if (smallest_id <= index->last_id) index->stale = true;
}

Result<std::vector<std::pair<std::int64_t, float>>> VectorStore::nearest(
    const std::string& model, const std::vector<float>& query, int limit) {
    const std::string packed = pack_vector(query);
    std::vector<float> unit(packed.size() / sizeof(float));
    std::memcpy(unit.data(), packed.data(), packed.size());
    auto index = index_of(db_);
    std::lock_guard lock(index->mutex);
    if (auto caught = catch_up(db_, *index, model); !caught) return tl::unexpected(caught.error());
    std::vector<std::pair<std::int64_t, float>> out;
    // Tested after the catch-up, since dims is known only once vectors are loaded. A zero query or
    // one of another width finds nothing, which is no error. A negative limit must stop here,
    // before it is cast to an unsigned size below.
    if (unit.empty() || unit.size() != index->dims || limit <= 0) return out;
    storage::Statement exact(db_,
                             "SELECT vector FROM knowledge_vectors WHERE chunk_id = ?1 AND "
                             "model = ?2");
    std::vector<float> vector(unit.size());
    for (std::size_t at : best_by_codes(*index, unit, std::max<std::size_t>(kRescored, limit))) {
        exact.reset();
        exact.bind(1, index->ids[at]).bind(2, model);
        // Deleted rows stay in the in-memory arrays until a reload, so the table decides here
        // whether a candidate still counts.
        if (!exact.next()) continue;  // the passage left the index
        const storage::Value value = exact.column_value(0);
        const auto* blob = std::get_if<storage::Blob>(&value);
        if (blob == nullptr || blob->bytes.size() != packed.size()) continue;
        std::memcpy(vector.data(), blob->bytes.data(), blob->bytes.size());
        float dot = 0;
        for (std::size_t i = 0; i < unit.size(); ++i) dot += unit[i] * vector[i];
        out.emplace_back(index->ids[at], dot);
    }
    // Equal scores fall back to the smaller id, which keeps the order the same from one call to
    // the next.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (static_cast<int>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
    return out;
}

Result<std::vector<Passage>> search_passages(storage::Database& db, ports::ModelClient* model,
                                             std::string_view question, int limit) {
    KnowledgeStore store(db);
    VectorStore vectors(db);
    const std::string picked = model != nullptr ? vectors.model() : std::string();
    if (picked.empty()) return store.search(question, limit);
    // Fetches at least 50 even for a small limit, so a passage that is middling in both lists can
    // still rise to the top by fusion.
    auto lexical = store.search(question, std::max(limit, kFusedDepth));
    if (!lexical) return lexical;
    auto embedded = model->embed({std::string(question)}, picked, nullptr);
    // A failed embedding isn't fatal: the BM25 list is cut back to the limit and returned. A
    // failed read of the vector table, further down, does end the search with its error.
    if (!embedded || embedded->size() != 1) {
        if (!embedded) log::warn("knowledge search without vectors: " + embedded.error());
        lexical->resize(std::min<std::size_t>(lexical->size(), static_cast<std::size_t>(limit)));
        return lexical;
    }
    auto near = vectors.nearest(picked, embedded->front(), kFusedDepth);
    if (!near) return tl::unexpected(near.error());

    // Only ranks count, as BM25 scores and cosines have no common scale. First in one list alone
    // gives 1/61 ≈ 0.0164, while 50th in both gives 2/110 ≈ 0.0182 and wins.
    std::map<std::int64_t, double> fused;
    for (std::size_t i = 0; i < lexical->size(); ++i)
        fused[(*lexical)[i].chunk_id] += 1.0 / (kRankDamping + static_cast<double>(i + 1));
    for (std::size_t i = 0; i < near->size(); ++i)
        fused[(*near)[i].first] += 1.0 / (kRankDamping + static_cast<double>(i + 1));
    std::vector<std::pair<std::int64_t, double>> ranked(fused.begin(), fused.end());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (static_cast<int>(ranked.size()) > limit) ranked.resize(static_cast<std::size_t>(limit));
    std::vector<std::int64_t> ids;
    for (const auto& [id, score] : ranked) ids.push_back(id);
    auto passages = store.passages(ids);
    if (!passages) return passages;
    // Replaces the score with the fused one, so the scores agree with the order returned.
    for (auto& passage : *passages) passage.score = fused[passage.chunk_id];
    return passages;
}

}  // namespace tovak::knowledge
