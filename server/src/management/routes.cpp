/*
 * Answers the management requests of the page: data size, update check, daily notice, backup
 * export and import, clearing of data, autostart and media files. The registration function at the
 * end binds each path to a handler here, together with the guard that a request must pass first.
 * Handlers share one server context, hand the real work to the stores and helpers, and turn the
 * outcome into a reply. Failures are told through the reply's contents, while media replies also
 * take over the status their helper chose. What must last between requests, such as the day of the
 * last notice, is kept in the settings.
 */
#include "management/routes.h"

#include <malloc.h>

#include <charconv>
#include <cstdlib>
#include <ctime>

#include "agents/learning.h"
#include "agents/records.h"
#include "agents/user_data.h"
#include "commands/families/saved_commands_family.h"
#include "management/autostart.h"
#include "management/backup.h"
#include "management/getfile.h"
#include "management/info.h"
#include "protocol/protocol.h"
#include "scheduler/task_store.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "util/log.h"

namespace tovak::management {

namespace {

using http::Guard;
using http::Request;
using http::Response;

// These names are keys of stored settings. Renaming one makes a saved value unfindable: the notice
// would appear again on the same day, or task runs already shown would count as new.
constexpr const char* kUpdateManifestSetting = "update_manifest";
constexpr const char* kNoticeDaySetting = "notice_last_day";
constexpr const char* kNoticedRunSetting = "notice_last_task_run";

// The day turns at midnight in the server's time zone, not in UTC. localtime_r fills a local
// struct, so requests handled at the same time don't share a buffer.
std::string local_date_today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return agents::format_date(tm);
}

// Switching autostart on and off both go through here, so the entry is removed from the very
// folder it was written to.
std::filesystem::path autostart_folder(const http::ServerContext& context) {
    return autostart_dir(context.places.config_home);
}

// A failed measurement also sends a size of 0; only "info" tells it apart from a user without
// data, who gets info 1 and lc 0.
Response learnc(http::ServerContext& context) {
    auto kb = user_data_kb(context.db);
    if (!kb) {
        log::warn("learnc: " + kb.error());
        return Response::json({{"info", 0}, {"ver", context.version}, {"lc", 0}});
    }
    return Response::json({{"info", 1}, {"ver", context.version}, {"lc", *kb}});
}

Response check(http::ServerContext& context) {
    // The setting names the manifest; without it a manifest in the data folder is used.
    std::optional<std::filesystem::path> manifest;
    // An empty setting counts as unset and falls through to the data folder. The error_code form
    // of exists doesn't throw, so a folder that can't be read means no manifest.
    if (auto configured = context.settings.get(kUpdateManifestSetting);
        configured && !configured->empty()) {
        manifest = *configured;
    } else if (std::error_code ec;
               std::filesystem::exists(context.data_dir / kUpdateManifestFileName, ec)) {
        manifest = context.data_dir / kUpdateManifestFileName;
    }
    // newest_version falls back to our own version, so equality means there is nothing to offer
    // and the address stays empty. Running 1.2.0 with a manifest for 1.3.0 sends 1.3.0 and its
    // address; a manifest for 1.1.0 sends 1.2.0 and "".
    const std::string newest = newest_version(context.version, manifest);
    const std::string url = newest == context.version ? std::string() : update_url(manifest);
    return Response::json({{"info", 1}, {"version", newest}, {"url", url}});
}

// Once per day: the first request of a day gets the notice (the notice file and the task runs
// since the last notice), later ones an empty reply.
Response rlis(http::ServerContext& context) {
    const std::string today = local_date_today();
    if (context.settings.get_or(kNoticeDaySetting, "") == today) return Response::enveloped("");
    auto notice = read_notice(context.data_dir / kNoticeFileName);
    std::int64_t noticed_run = 0;
    const std::string noticed = context.settings.get_or(kNoticedRunSetting, "0");
    // Text that isn't a number leaves noticed_run at 0, as if no run had been shown yet.
    std::from_chars(noticed.data(), noticed.data() + noticed.size(), noticed_run);
    std::int64_t last_run = noticed_run;
    const auto runs = commands::task_runs_notice(context.db, noticed_run, last_run);
    // With nothing to show the day is not marked, so a notice or task run that turns up later
    // today is still delivered.
    if (!notice && !runs) return Response::enveloped("");
    // A failed save is only logged: the notice still goes out, and may be repeated by the next
    // request.
    if (auto saved = context.settings.set(kNoticeDaySetting, today); !saved) {
        log::warn("rlis: cannot remember the notice day: " + saved.error());
    }
    // The notice has a value here, since the case with neither has returned above. The run mark
    // stays as it is because no runs are shown.
    if (!runs) return Response::enveloped(*notice);
    if (auto saved = context.settings.set(kNoticedRunSetting, std::to_string(last_run)); !saved) {
        log::warn("rlis: cannot remember the runs shown: " + saved.error());
    }
    // Runs are appended to the notice's body, which adds no marker and keeps the three-part form.
    // Without a notice, the title and both markers are supplied here.
    return Response::enveloped(notice ? *notice + "\n\n" + *runs
                                      : std::string(protocol::kNoticeMarker) + "任务执行情况" +
                                            std::string(protocol::kNoticeMarker) + *runs);
}

// Large exports and imports leave freed pages in the allocator's arenas; they go back to the
// system at once rather than staying with the server for the rest of its run.
void give_memory_back() { ::malloc_trim(0); }

Response learnfile(http::ServerContext& context) {
    // Sent from the file, which goes once the reply has been written.
    auto file = std::make_shared<http::SpooledFile>(context.data_dir);
    // Nothing is written through this object; the export fills the file by its path afterwards.
    file->finish();
    auto written = file->ok() ? export_backup_file(context.db, file->path())
                              : tl::expected<void, std::string>(tl::unexpected(
                                    std::string("cannot create a file in the data folder")));
    give_memory_back();
    // The reason goes to the log alone and the page gets an empty body. That can't be mistaken for
    // a backup, whose header already takes 88 bytes.
    if (!written) {
        log::error("backup export failed: " + written.error());
        return Response::bytes("", "application/octet-stream");
    }
    std::error_code ec;
    log::info("backup exported, " + std::to_string(std::filesystem::file_size(file->path(), ec)) +
              " bytes");
    Response r = Response::bytes("", "application/octet-stream");
    // The reply takes over ownership, which keeps the file on disk until it is sent. The path must
    // be used before this move, as the size log does.
    r.body_file = std::move(file);
    return r;
}

// An upload spooled to disk is imported from its file, a body held in memory from its bytes. The
// user gets the reason for a refusal, the log only the size.
Response setlearnfile(http::ServerContext& context, const Request& request) {
    std::error_code ec;
    const std::uintmax_t size = request.body_file
                                    ? std::filesystem::file_size(request.body_file->path(), ec)
                                    : request.body.size();
    auto imported = request.body_file ? import_backup_file(context.db, request.body_file->path())
                                      : import_backup(context.db, request.body);
    give_memory_back();
    if (!imported) {
        log::warn("backup import refused (" + std::to_string(size) + " bytes)");
        return Response::text(imported.error());
    }
    log::info("backup imported, " + std::to_string(size) + " bytes");
    // The import has replaced the stored tasks, so whoever keeps track of them is told, if a
    // callback is set.
    if (context.tasks_changed) context.tasks_changed();
    return Response::text("ok");
}

// "t" picks what is cleared: 1 for learned data and tasks, 2 for records. Any other value, or
// none, is refused before a store is touched.
Response dellearnfile(http::ServerContext& context, const Request& request) {
    const std::string kind = request.param("t");
    auto cleared = [&]() -> tl::expected<void, std::string> {
        if (kind == "1") {
            // A failure here returns at once and leaves the tasks uncleared.
            if (auto learned = agents::LearnedStore(context.db).clear(); !learned) return learned;
            return scheduler::TaskStore(context.db).clear();
        }
        if (kind == "2") return agents::RecordStore(context.db).clear();
        return tl::unexpected(std::string("参数错误：t 应为 1（指令数据）或 2（记录数据）"));
    }();
    if (!cleared) {
        log::warn("dellearnfile refused or failed");
        return Response::text(cleared.error());
    }
    log::info("user data cleared, t=" + kind);
    // Clearing records changes no task, so only kind 1 gives the signal.
    if (kind == "1" && context.tasks_changed) context.tasks_changed();
    return Response::text("ok");
}

Response boot(http::ServerContext& context) {
    std::error_code ec;
    // Checked before anything is written, so that no autostart entry is made for a program that
    // isn't there. A path that can't be examined counts as missing.
    if (context.executable.empty() || !std::filesystem::is_regular_file(context.executable, ec)) {
        log::error("autostart: the server binary's path is unknown");
        return Response::text("开启失败：找不到服务程序");
    }
    if (auto made = enable_autostart(autostart_folder(context), context.executable); !made) {
        log::error("autostart: " + made.error());
        return Response::text("开启失败：" + made.error());
    }
    return Response::text("ok");
}

Response noboot(http::ServerContext& context) {
    if (auto removed = disable_autostart(autostart_folder(context)); !removed) {
        log::error("autostart: " + removed.error());
        return Response::text("关闭失败：" + removed.error());
    }
    return Response::text("ok");
}

Response getfile(http::ServerContext& context, const Request& request) {
    const auto range = request.header("range");
    FileReply file =
        serve_media_file(request.param("path"), context.places.home,
                         range ? std::optional<std::string_view>(*range) : std::nullopt);
    // Only the body is moved out; the status, range and size of the file are still read below.
    Response r = Response::bytes(std::move(file.body), file.content_type);
    r.status = file.status;
    const std::string size = std::to_string(file.file_size);
    if (file.range) {
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(file.range->first) + "-" +
                                                    std::to_string(file.range->last) + "/" + size);
    } else if (file.status == 416) {
        r.headers.emplace_back("Content-Range", "bytes */" + size);
    }
    // Refusals don't carry this header, as there is no file to seek in.
    if (file.status == 200 || file.status == 206) r.headers.emplace_back("Accept-Ranges", "bytes");
    return r;
}

}  // namespace

// Call once the database is open; the context must outlive the table, because the handlers keep a
// pointer to it. If the tables can't be created this is logged and the routes are added all the
// same, leaving each handler to report its own database errors.
void register_management_routes(http::RouteTable& table, http::ServerContext& context) {
    if (auto made = agents::ensure_user_data_schema(context.db); !made) {
        log::error("user data tables: " + made.error());
    }
    http::ServerContext* ctx = &context;
    // Every route needs the request key (the default); the fixed id is kept where the page
    // has always sent it.
    const Guard key_and_id{.request_id = true};
    const Guard key_and_body_id{.body_id = true};
    // A backup file is the one large body the page sends: it goes to disk as it arrives.
    const Guard backup_import{.request_id = true, .max_body_bytes = kMaxBackupFileBytes};

    table.add("GET", "/v0/chat/learnc", key_and_id, [ctx](const Request&) { return learnc(*ctx); });
    table.add("GET", "/v0/chat/check", key_and_id, [ctx](const Request&) { return check(*ctx); });
    table.add("GET", "/v0/chat/rlis", Guard{}, [ctx](const Request&) { return rlis(*ctx); });
    table.add("POST", "/v0/chat/learnfile", key_and_body_id,
              [ctx](const Request&) { return learnfile(*ctx); });
    table.add_upload("POST", "/v0/chat/setlearnfile", backup_import, context.data_dir,
                     [ctx](const Request& r) { return setlearnfile(*ctx, r); });
    table.add("POST", "/v0/chat/dellearnfile", key_and_body_id,
              [ctx](const Request& r) { return dellearnfile(*ctx, r); });
    table.add("POST", "/v0/chat/boot", key_and_id, [ctx](const Request&) { return boot(*ctx); });
    table.add("POST", "/v0/chat/noboot", key_and_id,
              [ctx](const Request&) { return noboot(*ctx); });
    table.add("GET", "/v0/files/getfile", Guard{},
              [ctx](const Request& r) { return getfile(*ctx, r); });
}

}  // namespace tovak::management
