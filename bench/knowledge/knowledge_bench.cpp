// The knowledge base at desktop sizes: indexing throughput (MB/s, files/s) and peak memory for
// 1 000 and 10 000 generated documents read by the real indexer, and query p50/p99 at 10 k,
// 100 k and 1 M passages, by BM25 alone and fused with vectors (a local stand-in for the
// provider's embeddings, 128 dimensions, so that only the server's own work is timed), and the
// first hybrid query at each size, which takes in the vectors stored since.
//
//   make bench-knowledge
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop/user_paths.h"
#include "knowledge/indexer.h"
#include "knowledge/knowledge_store.h"
#include "knowledge/vectors.h"
#include "storage/settings.h"
#include "util/text.h"

namespace fs = std::filesystem;
using namespace tovak;

namespace {

// Text with the word frequencies of real text (Zipf's law): a vocabulary of two-character words
// over 2 500 common ideographs and some English words, drawn by rank.
class Vocabulary {
  public:
    // The order in which words are added sets their rank, and so how often they are drawn: the
    // 6000 ideograph pairs take ranks 1 to 6000 and the 60 English words the rarest ranks, 6001 to
    // 6060.
    explicit Vocabulary(std::mt19937& random) {
        for (int i = 0; i < 6000; ++i) {
            // The sum lies between 0x4E00 and 0x57C3. The two draws are separate statements so
            // that their order is fixed and a seed gives the same words each time.
            const auto a = static_cast<char32_t>(0x4E00 + random() % 2500);
            const auto b = static_cast<char32_t>(0x4E00 + random() % 2500);
            words_.push_back(util::encode_utf8({a, b}));
        }
        const char* english[] = {"meeting", "invoice", "backup", "router", "budget",
                                 "travel",  "recipe",  "course", "server", "contract"};
        // The stems repeat every ten, and the number makes each word distinct: meeting0, invoice1,
        // then meeting10, up to contract59.
        for (int i = 0; i < 60; ++i)
            words_.push_back(std::string(english[i % 10]) + std::to_string(i));
        std::vector<double> weights;
        // Ranks start at 1, so nothing is divided by zero. The distribution scales the weights
        // itself, so they need not add up to 1: rank 1 is drawn twice as often as rank 2 and ten
        // times as often as rank 10.
        for (std::size_t rank = 1; rank <= words_.size(); ++rank) weights.push_back(1.0 / rank);
        pick_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
    }
    // The word list does not change after construction, so the reference stays good as long as the
    // vocabulary lives.
    const std::string& word(std::mt19937& random) { return words_[pick_(random)]; }

  private:
    std::vector<std::string> words_;
    std::discrete_distribution<std::size_t> pick_;
};

// Three sentences of 6 to 15 words, with no spaces between the words. The middle one ends in ！ and
// the other two in 。.
std::string paragraph(Vocabulary& words, std::mt19937& random) {
    std::string out;
    for (int sentence = 0; sentence < 3; ++sentence) {
        const int length = 6 + static_cast<int>(random() % 10);
        for (int w = 0; w < length; ++w) out += words.word(random);
        out += sentence % 2 ? "！" : "。";
    }
    return out;
}

std::string document(Vocabulary& words, std::mt19937& random) {
    std::string text = "# " + words.word(random) + words.word(random) + "\n\n";
    for (int p = 0; p < 10; ++p) text += paragraph(words, random) + "\n\n";
    return text;
}

// Questions as people ask them: a few words of the same text, one of them less common.
std::vector<std::string> questions(Vocabulary& words, std::mt19937& random) {
    // main draws these before it makes any text, so every size is asked the same 20 questions.
    std::vector<std::string> out;
    for (int i = 0; i < 20; ++i)
        out.push_back(words.word(random) + words.word(random) + "的" + words.word(random));
    return out;
}

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

// Calls the operation with the run's number and sorts the times. The p99 index is capped at the
// last one: 100 runs read index 99, 50 runs index 49 and 20 runs index 19, so at these counts p99
// is the slowest run. A single run gives the same value for both. There must be at least one run,
// or there is nothing to read.
Percentiles time_it(int runs, const std::function<void(int)>& operation) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        operation(i);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// The process's peak resident size since the last reset, in MB.
double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value follows the six characters of the prefix and is in kB, hence the division. If
        // no such line is found the result is 0.
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// The temporary stream is closed at the end of the statement, so the reset has been written when
// the function returns.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A stand-in for the provider's embeddings: character pairs hashed into 128 dimensions.
class HashEmbeddings : public ports::ModelClient {
  public:
    // Static, so that grow can make the stored vectors with the same function that embed uses for
    // questions; the two could not be compared otherwise. Each pair adds 1 to one slot: "ab" goes
    // to (97 * 31 + 98) % 128 = 33 and "ba" to 63, so order counts. A text of fewer than two
    // characters gives all zeros.
    static std::vector<float> vector_of(const std::string& text) {
        std::vector<float> out(128, 0.0f);
        // Decoded first, so that a pair is two characters and not two bytes of one.
        const auto cps = util::decode_utf8(text);
        // Written as i + 1 < size because the size is unsigned: size - 1 would wrap round for an
        // empty text.
        for (std::size_t i = 0; i + 1 < cps.size(); ++i)
            out[(cps[i] * 31 + cps[i + 1]) % out.size()] += 1.0f;
        return out;
    }
    // One vector for each text, in the same order, whatever model is named. It does not fail and
    // has no network time in it.
    tl::expected<std::vector<std::vector<float>>, std::string> embed(
        const std::vector<std::string>& texts, std::string_view, ports::ReplyWriter*) override {
        std::vector<std::vector<float>> out;
        for (const auto& text : texts) out.push_back(vector_of(text));
        return out;
    }
    // Reports success and writes nothing, so a caller sees an empty reply and not an error.
    tl::expected<void, std::string> stream(const ports::ModelRequest&,
                                           ports::ReplyWriter&) override {
        return {};
    }
    tl::expected<std::string, std::string> ask(const ports::ModelRequest&,
                                               ports::ReplyWriter*) override {
        return std::string();
    }
    // Speech and the two image calls below answer with an error, as there is nothing to return.
    tl::expected<ports::Speech, std::string> generate_speech(std::string_view,
                                                             ports::ReplyWriter*) override {
        return tl::unexpected(std::string("none"));
    }
    tl::expected<ports::MediaFile, std::string> generate_image(std::string_view,
                                                               ports::ReplyWriter*) override {
        return tl::unexpected(std::string("none"));
    }
    tl::expected<ports::MediaFile, std::string> edit_image(std::string_view,
                                                           const std::vector<ports::MediaFile>&,
                                                           ports::ReplyWriter*) override {
        return tl::unexpected(std::string("none"));
    }
};

// Indexes `count` generated documents with the real indexer; JSON of its figures.
std::string index_documents(const fs::path& dir, int count, Vocabulary& words,
                            std::mt19937& random) {
    const fs::path home = dir / ("home" + std::to_string(count));
    const fs::path folder = home / "文档";
    fs::create_directories(folder);
    std::uintmax_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        const std::string text = document(words, random);
        // Adds up the generated text itself, which the MB/s figure is based on.
        bytes += text.size();
        // Even numbers become .txt and odd ones .md, so half the files are of each kind. The
        // stream closes at once, so each file is complete before the indexer starts.
        std::ofstream(folder / ("doc" + std::to_string(i) + (i % 2 ? ".md" : ".txt"))) << text;
    }
    const fs::path db_path = dir / ("index" + std::to_string(count) + ".db");
    auto db = storage::Database::open(db_path).value();
    // This connection adds the folder and watches its state; the indexer is given the path of the
    // database, not this object.
    knowledge::KnowledgeStore store(*db);
    if (!store.ensure_schema()) return "null";
    desktop::UserFolders folders{home, home / ".config", {dir / "app"}};
    // The folders are captured by copy, so the callback does not depend on the local variable.
    knowledge::IndexerOptions options{db_path, [folders](const fs::path& path) {
                                          return desktop::readable_user_path(folders,
                                                                             path.string());
                                      }};
    knowledge::Indexer indexer(options);
    // Reset first, so that the value read next is the size now and not a peak left by making the
    // documents or by the smaller count before.
    reset_peak_rss();
    const double before = peak_rss_mb();
    const auto start = std::chrono::steady_clock::now();
    indexer.start();
    (void)store.add_folder(folder.string());
    indexer.folders_changed();
    // Asks every 20 ms, so the time can come out about that much too long. A listing that fails or
    // is empty counts as not ready yet. The database is new for this count, so the first folder is
    // the one just added.
    for (;;) {
        auto listed = store.folders();
        if (listed && !listed->empty() && listed->front().state == knowledge::kReady) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read before the indexer is stopped, so the stopping adds nothing to the peak.
    const double peak = peak_rss_mb();
    indexer.stop();
    const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::printf(
        "%6d documents (%.1f MB): %.2f s, %.2f MB/s, %.0f files/s, peak RSS %.1f MB "
        "(%.1f MB before)\n",
        count, mb, seconds, mb / seconds, count / seconds, peak, before);
    return "{\"seconds\":" + std::to_string(seconds) +
           ",\"mb_per_s\":" + std::to_string(mb / seconds) +
           ",\"files_per_s\":" + std::to_string(count / seconds) +
           ",\"peak_rss_mb\":" + std::to_string(peak) +
           ",\"rss_before_mb\":" + std::to_string(before) + "}";
}

// Grows the passages to `size` (files of 100 passages each), with their vectors.
bool grow(storage::Database& db, int& built, int size, Vocabulary& words, std::mt19937& random) {
    // Adds to what earlier calls stored: `built` belongs to the caller, so going from 10 000 to
    // 100 000 passages writes 900 more files. It rises by 100 at a time, so a size that is not a
    // multiple of 100 would be passed.
    knowledge::KnowledgeStore store(db);
    knowledge::VectorStore vectors(db);
    auto folder = store.add_folder("/bench");
    if (!folder) return false;
    while (built < size) {
        std::vector<knowledge::Chunk> chunks;
        std::vector<std::vector<float>> embedded;
        for (int i = 0; i < 100; ++i) {
            chunks.push_back({paragraph(words, random), 0, {}, "标题", 0, 200});
            embedded.push_back(HashEmbeddings::vector_of(chunks.back().text));
        }
        // The number of passages so far makes each path unique: /bench/0.txt, /bench/100.txt and
        // so on. The lookup below relies on that.
        const std::string path = "/bench/" + std::to_string(built) + ".txt";
        if (!store.store_file(*folder, path, {0, 1, 1, "h"}, chunks)) return false;
        // The new passages' ids are found by path. Sorting by id pairs them with the vectors by
        // position, which holds as long as ids rise in the order of the chunks.
        auto ids = db.query(
            "SELECT c.id FROM knowledge_chunks c JOIN knowledge_files f ON "
            "f.id = c.file_id WHERE f.path = ?1 ORDER BY c.id",
            {path});
        if (!ids) return false;
        std::vector<std::int64_t> chunk_ids;
        for (const auto& row : *ids) chunk_ids.push_back(row.integer(0));
        // The model name must be the one main passes to set_model for the hybrid queries.
        if (!vectors.store("hash-128", chunk_ids, embedded)) return false;
        built += 100;
    }
    // No indexer works on this database, so the state is set by hand.
    return static_cast<bool>(db.run("UPDATE knowledge_folders SET state = 'ready'"));
}

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("tovak-knowledge-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A fixed seed, and one generator for everything: a change in how much one part draws changes
    // all text made after it.
    std::mt19937 random(11);
    Vocabulary words(random);
    const std::vector<std::string> asked = questions(words, random);

    std::string indexing = "{";
    for (const int count : {1000, 10000}) {
        indexing += std::string(indexing.size() > 1 ? "," : "") + "\"" + std::to_string(count) +
                    "\":" + index_documents(dir, count, words, random);
    }
    indexing += "}";

    auto db = storage::Database::open(dir / "query.db").value();
    if (!knowledge::KnowledgeStore(*db).ensure_schema() || !storage::Settings(*db).init()) return 1;
    HashEmbeddings embeddings;
    std::string queries = "{";
    // Carries the number of stored passages from one size to the next, so the sizes must rise.
    int built = 0;
    for (const int size : {10000, 100000, 1000000}) {
        // The order in each round matters: grow, clear the model, time BM25, set the model, time
        // the first query, then the rest. The clearing is needed again each time because the round
        // before left hash-128 set.
        if (!grow(*db, built, size, words, random)) return 1;
        (void)knowledge::VectorStore(*db).set_model("");
        std::size_t found = 0;
        // Run numbers wrap round the 20 questions, so 100 runs ask each one five times. The total
        // found covers the BM25, first and hybrid runs together, and a search that fails adds 0.
        const auto ask = [&](int i) {
            auto passages = knowledge::search_passages(
                *db, &embeddings, asked[static_cast<std::size_t>(i) % asked.size()], 8);
            found += passages ? passages->size() : 0;
        };
        const Percentiles bm25 = time_it(100, ask);
        (void)knowledge::VectorStore(*db).set_model("hash-128");
        // The first hybrid query takes in the vectors stored since the last one (all of them
        // at first); it is timed on its own.
        const double first = time_it(1, ask).p50;
        // 20 runs ask each question once at the largest size; 50 runs ask each two or three times.
        const Percentiles hybrid = time_it(size >= 1000000 ? 20 : 50, ask);
        std::printf(
            "%8d passages: BM25 p50 %.2f ms, p99 %.2f ms; hybrid p50 %.2f ms, p99 %.2f ms, "
            "first %.2f ms (%zu passages found)\n",
            size, bm25.p50, bm25.p99, hybrid.p50, hybrid.p99, first, found);
        queries += std::string(queries.size() > 1 ? "," : "") + "\"" + std::to_string(size) +
                   "\":{\"bm25_p50\":" + std::to_string(bm25.p50) +
                   ",\"bm25_p99\":" + std::to_string(bm25.p99) +
                   ",\"hybrid_p50\":" + std::to_string(hybrid.p50) +
                   ",\"hybrid_p99\":" + std::to_string(hybrid.p99) +
                   ",\"hybrid_first\":" + std::to_string(first) + "}";
    }
    queries += "}";
    // The database is closed before the directory that holds its file is removed.
    db.reset();
    fs::remove_all(dir);
    std::printf("BENCH_RESULT {\"bench\":\"knowledge\",\"indexing\":%s,\"queries\":%s}\n",
                indexing.c_str(), queries.c_str());
    return 0;
}
