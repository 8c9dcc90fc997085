// Vectors of the passages from the user's embedding model, kept as compact float32 blobs beside
// the passages, and the search that fuses them with BM25. Without a model picked (or when the
// provider gives no vectors) search is BM25 alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/knowledge_store.h"
#include "ports/model_client.h"
#include "storage/database.h"

namespace tovak::knowledge {

// The settings that hold the embedding model the user picked and the last failure to use it.
inline constexpr std::string_view kEmbeddingModelSetting = "knowledge_embedding_model";
inline constexpr std::string_view kEmbeddingErrorSetting = "knowledge_embedding_error";

struct VectorProgress {
    std::string model;  // empty: none picked
    std::int64_t vectors = 0;
    std::int64_t chunks = 0;
    std::string error;
};

// A unit-length copy of the vector as little-endian float32 bytes; empty for a zero vector.
std::string pack_vector(const std::vector<float>& vector);

class VectorStore {
  public:
    explicit VectorStore(storage::Database& db) : db_(db) {}

    std::string model();
    Result<void> set_model(std::string_view model);
    Result<void> set_error(std::string_view error);
    Result<VectorProgress> progress();

    // Vectors of another model leave, a batch at a time; true once none is left.
    Result<bool> drop_other_models(const std::string& model, int batch);
    // Passages without a vector of the model: id and the text to embed.
    Result<std::vector<std::pair<std::int64_t, std::string>>> missing(const std::string& model,
                                                                      int limit);
    Result<void> store(const std::string& model, const std::vector<std::int64_t>& ids,
                       const std::vector<std::vector<float>>& vectors);
    // The passages nearest the query (cosine), best first, at most `limit`: one pass over the
    // model's vectors held in memory (loaded at the first query, then topped up with those
    // stored since), the best few hundred scored again exactly from the table.
    Result<std::vector<std::pair<std::int64_t, float>>> nearest(const std::string& model,
                                                                const std::vector<float>& query,
                                                                int limit);

  private:
    // Vectors were stored from this id up: a held index that has passed it loads again.
    static void note_stored(const storage::Database& db, std::int64_t smallest_id);

    storage::Database& db_;
};

// The best passages for the question: BM25, fused by reciprocal rank with the nearest vectors
// when an embedding model is picked and the provider embeds the question.
Result<std::vector<Passage>> search_passages(storage::Database& db, ports::ModelClient* model,
                                             std::string_view question, int limit);

}  // namespace tovak::knowledge
