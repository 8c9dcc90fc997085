#include "knowledge/vectors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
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

std::string pack_vector(const std::vector<float>& vector) {
    double norm = 0;
    for (float v : vector) norm += static_cast<double>(v) * v;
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
    if (auto cleared = set_error(""); !cleared) return cleared;
    return storage::Settings(db_).set(kEmbeddingModelSetting, model);
}

Result<void> VectorStore::set_error(std::string_view error) {
    return storage::Settings(db_).set(kEmbeddingErrorSetting, error);
}

Result<VectorProgress> VectorStore::progress() {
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
    return *ran < batch;
}

Result<std::vector<std::pair<std::int64_t, std::string>>> VectorStore::missing(
    const std::string& model, int limit) {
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
    storage::Transaction tx(db_);
    if (!tx.begun()) return tl::unexpected(tx.error());
    storage::Statement insert(db_,
                              "INSERT OR REPLACE INTO knowledge_vectors(chunk_id, model, vector) "
                              "SELECT ?1, ?2, ?3 WHERE EXISTS "
                              "(SELECT 1 FROM knowledge_chunks WHERE id = ?1)");
    for (std::size_t i = 0; i < ids.size() && i < vectors.size(); ++i) {
        insert.reset();
        insert.bind(1, ids[i]).bind(2, model).bind(3, storage::Blob{pack_vector(vectors[i])});
        if (!insert.run()) return tl::unexpected(insert.error());
    }
    return tx.commit();
}

Result<std::vector<std::pair<std::int64_t, float>>> VectorStore::nearest(
    const std::string& model, const std::vector<float>& query, int limit) {
    const std::string packed = pack_vector(query);
    std::vector<float> unit(packed.size() / sizeof(float));
    std::memcpy(unit.data(), packed.data(), packed.size());
    using Scored = std::pair<float, std::int64_t>;
    std::priority_queue<Scored, std::vector<Scored>, std::greater<>> best;  // worst on top
    storage::Statement rows(db_, "SELECT chunk_id, vector FROM knowledge_vectors WHERE model = ?1");
    rows.bind(1, model);
    std::vector<float> vector(unit.size());
    while (rows.next()) {
        const storage::Value value = rows.column_value(1);
        const auto* blob = std::get_if<storage::Blob>(&value);
        if (blob == nullptr || blob->bytes.size() != packed.size() || unit.empty()) continue;
        std::memcpy(vector.data(), blob->bytes.data(), blob->bytes.size());
        float dot = 0;
        for (std::size_t i = 0; i < unit.size(); ++i) dot += unit[i] * vector[i];
        if (static_cast<int>(best.size()) < limit) {
            best.emplace(dot, rows.column_int(0));
        } else if (!best.empty() && dot > best.top().first) {
            best.pop();
            best.emplace(dot, rows.column_int(0));
        }
    }
    if (!rows.error().empty()) return tl::unexpected(rows.error());
    std::vector<std::pair<std::int64_t, float>> out;
    while (!best.empty()) {
        out.emplace_back(best.top().second, best.top().first);
        best.pop();
    }
    std::reverse(out.begin(), out.end());
    return out;
}

Result<std::vector<Passage>> search_passages(storage::Database& db, ports::ModelClient* model,
                                             std::string_view question, int limit) {
    KnowledgeStore store(db);
    VectorStore vectors(db);
    const std::string picked = model != nullptr ? vectors.model() : std::string();
    if (picked.empty()) return store.search(question, limit);
    auto lexical = store.search(question, std::max(limit, kFusedDepth));
    if (!lexical) return lexical;
    auto embedded = model->embed({std::string(question)}, picked, nullptr);
    if (!embedded || embedded->size() != 1) {
        if (!embedded) log::warn("knowledge search without vectors: " + embedded.error());
        lexical->resize(std::min<std::size_t>(lexical->size(), static_cast<std::size_t>(limit)));
        return lexical;
    }
    auto near = vectors.nearest(picked, embedded->front(), kFusedDepth);
    if (!near) return tl::unexpected(near.error());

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
    for (auto& passage : *passages) passage.score = fused[passage.chunk_id];
    return passages;
}

}  // namespace tovak::knowledge
