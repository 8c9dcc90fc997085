/*
 * Answers the settings page's knowledge requests from the database and leaves the slow work to the
 * indexer. A handler that changes something checks the posted body, writes a small change through
 * KnowledgeStore or VectorStore, calls `changed`, and then rebuilds the whole folder list as its
 * reply. The write comes before `changed`, so a woken indexer finds the new rows. Bad input or a
 * failed write is answered with an `err` object and wakes nobody.
 */
#include "knowledge/knowledge_routes.h"

#include "knowledge/vectors.h"
#include "protocol/protocol.h"
#include "util/checked_input.h"
#include "util/text.h"

namespace tovak::knowledge {

namespace {

// Parsing with exceptions off turns malformed JSON into a discarded value; that, like an array or
// a bare number, becomes an empty object. Handlers can therefore call `find` at once and treat a
// bad body as a missing field.
nlohmann::json posted_form(const http::Request& request) {
    const auto form = nlohmann::json::parse(protocol::decode_body(request.body), nullptr, false);
    return form.is_object() ? form : nlohmann::json::object();
}

// With 35 skipped files, `skipped` says 35 while `skippedFiles` lists the first 20 by path. If
// that lookup fails, the folder is still sent, with an empty list.
nlohmann::json folder_json(const Folder& folder, KnowledgeStore& store) {
    nlohmann::json skipped = nlohmann::json::array();
    if (auto files = store.skipped_files(folder.id, 20)) {
        for (const auto& file : *files)
            skipped.push_back({{"path", file.path}, {"note", file.note}});
    }
    return {{"id", folder.id},
            {"path", folder.path},
            {"state", folder.state},
            {"filesTotal", folder.files_total},
            {"filesDone", folder.files_done},
            {"files", folder.files},
            {"indexedBytes", folder.indexed_bytes},
            {"skipped", folder.skipped},
            {"skippedFiles", skipped},
            {"lastError", folder.last_error}};
}

http::Response folders_reply(storage::Database& db) {
    KnowledgeStore store(db);
    auto folders = store.folders();
    auto vectors = VectorStore(db).progress();
    if (!folders || !vectors) return http::Response::enveloped_json({{"err", "无法读取知识库"}});
    nlohmann::json list = nlohmann::json::array();
    for (const auto& folder : *folders) list.push_back(folder_json(folder, store));
    return http::Response::enveloped_json({{"folders", list},
                                           {"embedding",
                                            {{"model", vectors->model},
                                             {"vectors", vectors->vectors},
                                             {"chunks", vectors->chunks},
                                             {"error", vectors->error}}}});
}

// 0 stands for no usable id: AUTOINCREMENT ids start at 1, so it matches no folder and the caller
// answers with an error. A posted 7 gives 7, while "7" and 7.0 both give 0.
std::int64_t posted_id(const http::Request& request) {
    const auto form = posted_form(request);
    const auto id = form.find("id");
    return id != form.end() && id->is_number_integer() ? id->get<std::int64_t>() : 0;
}

}  // namespace

// The handlers hold `db` by reference, so it must outlive the table; `rule` and `changed` are
// copied into them.
void register_knowledge_routes(http::RouteTable& table, storage::Database& db, PathRule rule,
                               std::function<void()> changed) {
    table.add("GET", "/v0/knowledge/folders", {.request_id = true},
              [&db](const http::Request&) { return folders_reply(db); });

    table.add(
        "POST", "/v0/knowledge/folders", {.request_id = true},
        [&db, rule, changed](const http::Request& request) {
            const auto form = posted_form(request);
            const auto path = form.find("path");
            if (path == form.end() || !path->is_string())
                return http::Response::enveloped_json({{"err", "请写出要加入知识库的文件夹"}});
            auto added = add_knowledge_folder(db, rule, path->get<std::string>());
            if (!added) return http::Response::enveloped_json({{"err", added.error()}});
            changed();
            return folders_reply(db);
        });

    // The embedding model: the passages are embedded again in the background.
    table.add("POST", "/v0/knowledge/embedding", {.request_id = true},
              [&db, changed](const http::Request& request) {
                  const auto form = posted_form(request);
                  const auto model = form.find("model");
                  // The type test must stay ahead of `get<std::string>()`, which throws on any
                  // other type. The limit of 200 counts bytes, before trimming.
                  if (model == form.end() || !model->is_string() ||
                      !util::is_printable_line(model->get<std::string>()) ||
                      model->get<std::string>().size() > 200)
                      return http::Response::enveloped_json({{"err", "模型名称不对"}});
                  if (!VectorStore(db).set_model(util::trim(model->get<std::string>())))
                      return http::Response::enveloped_json({{"err", "无法保存"}});
                  changed();
                  return folders_reply(db);
              });

    // Wraps a store call that reports whether a row matched. A failed statement and an unknown id
    // get the same answer, and `changed` runs only after a match.
    const auto by_id = [&db, changed](auto act) {
        return [&db, changed, act](const http::Request& request) {
            auto done = act(KnowledgeStore(db), posted_id(request));
            if (!done || !*done) return http::Response::enveloped_json({{"err", "没有这个文件夹"}});
            changed();
            return folders_reply(db);
        };
    };
    table.add("POST", "/v0/knowledge/remove", {.request_id = true},
              by_id([](KnowledgeStore store, std::int64_t id) { return store.mark_removing(id); }));
    table.add("POST", "/v0/knowledge/reindex", {.request_id = true},
              by_id([](KnowledgeStore store, std::int64_t id) { return store.queue_reindex(id); }));
}

}  // namespace tovak::knowledge
