/*
 * Sorts the loose files of a folder into category subfolders and can reverse a sorting later.
 * `organise_folder` lists the files, finds or creates the folder for each one's category and moves
 * it there, writing rows for the run, the folders it created and the moves. `undo_organise` works
 * from those rows alone, so the three tables are the only link between the two directions. Both
 * create the tables before using them, and both go on past a file that cannot be moved, naming it
 * in their result.
 */
#include "commands/families/organise.h"

#include <algorithm>
#include <array>

#include "desktop/file_moves.h"
#include "util/text.h"

namespace tovak::commands {

namespace fs = std::filesystem;

namespace {

struct Category {
    std::string_view name;
    std::vector<std::string_view> suffixes;
};

// Suffixes must be written in lower case and without the dot, because `category_for` compares them
// exactly with `lower_suffix`. The first category that has a suffix wins, so one suffix belongs in
// one list only: “ts” stands under 视频, so a.ts goes there while a.tsx goes to 代码. The array size
// has to grow with a new category.
const std::array<Category, 9>& categories() {
    static const std::array<Category, 9> kCategories{{
        {"图片",
         {"jpg", "jpeg", "png", "gif", "bmp", "webp", "svg", "tif", "tiff", "ico", "heic", "heif",
          "psd", "raw", "avif"}},
        {"文档", {"txt", "md", "pdf", "doc", "docx", "odt", "rtf", "wps", "epub", "tex"}},
        {"表格", {"xls", "xlsx", "ods", "csv", "tsv", "et"}},
        {"演示", {"ppt", "pptx", "odp", "key", "dps"}},
        {"音频", {"mp3", "wav", "flac", "aac", "ogg", "m4a", "wma", "opus", "aiff", "mid"}},
        {"视频",
         {"mp4", "mkv", "avi", "mov", "wmv", "flv", "webm", "m4v", "mpg", "mpeg", "3gp", "ts"}},
        {"压缩包", {"zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "xz", "zst", "lz", "iso"}},
        {"安装包",
         {"deb", "rpm", "appimage", "flatpak", "flatpakref", "snap", "exe", "msi", "apk", "dmg",
          "run"}},
        {"代码", {"c",   "cc",   "cpp", "h",   "hpp",   "py",   "js",  "jsx",  "tsx",  "java",
                  "go",  "rs",   "rb",  "php", "sh",    "html", "css", "json", "xml",  "yaml",
                  "yml", "toml", "sql", "kt",  "swift", "cs",   "lua", "pl",   "ipynb"}},
    }};
    return kCategories;
}

// “Photo.JPG” gives “jpg”, “a.tar.gz” gives “gz” and “README” an empty string. Only A to Z are
// lowered, so the result does not depend on the locale.
std::string lower_suffix(const fs::path& file) {
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

// A program still writing a .part or .crdownload file expects to find it under the same path, so
// moving it could break the download.
bool stays_in_place(const fs::path& file) {
    const std::string ext = lower_suffix(file);
    return ext == "desktop" || ext == "part" || ext == "crdownload";
}

// `undone_at` stays NULL until the run is undone, and `undo_organise` relies on that. `seq` orders
// the moves within one run.
tl::expected<void, std::string> ensure_schema(storage::Database& db) {
    return db.ensure_schema(
        "organise",
        "CREATE TABLE organise_runs (id INTEGER PRIMARY KEY, folder TEXT NOT NULL, "
        "created_at INTEGER NOT NULL, undone_at INTEGER);"
        "CREATE TABLE organise_moves (run_id INTEGER NOT NULL REFERENCES organise_runs(id), "
        "seq INTEGER NOT NULL, source TEXT NOT NULL, target TEXT NOT NULL, "
        "PRIMARY KEY (run_id, seq));"
        "CREATE TABLE organise_created_dirs (run_id INTEGER NOT NULL "
        "REFERENCES organise_runs(id), dir TEXT NOT NULL)");
}

std::int64_t millis(std::chrono::system_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// The category folder, created when missing; it must be a real folder inside the home.
tl::expected<fs::path, std::string> category_dir(const desktop::UserFolders& folders,
                                                 const fs::path& folder, std::string_view category,
                                                 bool& created) {
    const fs::path dir = folder / std::string(category);
    std::error_code ec;
    // Becomes true only when this call makes the folder. The caller records just those, so undoing
    // does not touch a category folder that was there before.
    created = false;
    // symlink_status looks at the link itself, so even a dangling link counts as existing and goes
    // on to the checks below instead of to create_directory.
    if (!fs::exists(fs::symlink_status(dir, ec))) {
        created = fs::create_directory(dir, ec);
        if (ec) return tl::unexpected("无法创建文件夹“" + std::string(category) + "”");
    }
    auto checked = desktop::changeable_user_path(folders, dir.string());
    if (!checked) return tl::unexpected(checked.error());
    // Catches a plain file that already bears the category's name.
    if (!fs::is_directory(*checked, ec)) {
        return tl::unexpected("“" + std::string(category) + "”已存在，但不是文件夹");
    }
    return *checked;
}

}  // namespace

// A file without a suffix matches no list, so “README” lands in 其他 like any unknown type.
std::string_view category_for(const fs::path& file) {
    const std::string ext = lower_suffix(file);
    for (const auto& category : categories()) {
        if (std::find(category.suffixes.begin(), category.suffixes.end(), ext) !=
            category.suffixes.end()) {
            return category.name;
        }
    }
    return "其他";
}

std::vector<fs::path> files_to_organise(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    // Uses the error_code forms throughout, so a folder that cannot be read ends the loop instead
    // of throwing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& file = it->path();
        if (util::starts_with(file.filename().string(), ".")) continue;
        // is_regular_file follows links and would accept a link to a file, hence the separate
        // symlink test.
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        if (stays_in_place(file)) continue;
        files.push_back(file);
    }
    // Directory iteration has no defined order; sorting makes the order of moves repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

tl::expected<Organised, std::string> organise_folder(storage::Database& db,
                                                     const desktop::UserFolders& folders,
                                                     const fs::path& folder,
                                                     std::chrono::system_clock::time_point now) {
    Organised result;
    const auto files = files_to_organise(folder);
    // Returns before the database is touched, so a folder with nothing to sort leaves no record
    // and `run` stays 0.
    if (files.empty()) return result;
    if (auto made = ensure_schema(db); !made) return tl::unexpected(made.error());
    auto inserted = db.run("INSERT INTO organise_runs(folder, created_at) VALUES(?1, ?2)",
                           {folder.string(), millis(now)});
    if (!inserted) return tl::unexpected(inserted.error());
    // Has to be read before the next insert, which would change the last row id.
    result.run = db.last_insert_rowid();

    // Counts moves, not files: with three files of which the second fails, the others get 0 and 1.
    std::int64_t seq = 0;
    for (const auto& file : files) {
        const std::string_view category = category_for(file);
        bool created = false;
        auto dir = category_dir(folders, folder, category, created);
        if (!dir) {
            result.failures.push_back(file.filename().string() + "：" + dir.error());
            continue;
        }
        // With a.jpg and b.png and no 图片 folder yet, a.jpg creates and records it; b.png finds it
        // there, so it is recorded once.
        if (created) {
            db.run("INSERT INTO organise_created_dirs(run_id, dir) VALUES(?1, ?2)",
                   {result.run, dir->string()});
        }
        auto moved = desktop::move_to_free_name(file, *dir, file.filename().string());
        if (!moved) {
            result.failures.push_back(file.filename().string() + "：" + moved.error());
            continue;
        }
        auto recorded =
            db.run("INSERT INTO organise_moves(run_id, seq, source, target) VALUES(?1, ?2, ?3, ?4)",
                   {result.run, seq++, file.string(), moved->string()});
        // Listed even if the record failed, because the file has already moved. `*moved` is the
        // path it really got, which may differ from the wanted name if that was taken.
        result.moves.push_back({file, *moved});
        if (!recorded) {
            // Without a record the rest could not be undone: stop here.
            result.failures.push_back("无法记录移动，已停止整理：" + recorded.error());
            break;
        }
    }
    return result;
}

tl::expected<Restored, std::string> undo_organise(storage::Database& db,
                                                  const desktop::UserFolders& folders,
                                                  std::int64_t run,
                                                  std::chrono::system_clock::time_point now) {
    if (auto made = ensure_schema(db); !made) return tl::unexpected(made.error());
    // The outer result fails on a database error; the inner one is empty when there is no run with
    // this id.
    auto found = db.query_one("SELECT folder, undone_at FROM organise_runs WHERE id = ?1", {run});
    if (!found) return tl::unexpected(found.error());
    if (!*found) return tl::unexpected(std::string("找不到这次整理的记录"));
    if (!(*found)->is_null(1)) return tl::unexpected(std::string("这次整理已经撤销过了"));
    Restored result;
    result.folder = (*found)->text(0);

    // Claimed before moving, so that two undo requests cannot both run.
    auto claimed =
        db.run("UPDATE organise_runs SET undone_at = ?1 WHERE id = ?2 AND undone_at IS NULL",
               {millis(now), run});
    if (!claimed) return tl::unexpected(claimed.error());
    // No row changed means another request claimed the run after the check above, so this one must
    // not move anything.
    if (*claimed == 0) return tl::unexpected(std::string("这次整理已经撤销过了"));

    auto moves = db.query(
        "SELECT source, target FROM organise_moves WHERE run_id = ?1 ORDER BY seq DESC", {run});
    if (!moves) return tl::unexpected(moves.error());
    // Goes through the moves newest first, the reverse of the order in which they were made.
    for (const auto& row : *moves) {
        const fs::path source = row.text(0);
        const fs::path target = row.text(1);
        std::error_code ec;
        const bool there = fs::exists(fs::symlink_status(target, ec));
        // Checks the parent because the source itself is normally gone. Both ends are checked
        // again, since the folders may have changed after the sorting.
        auto back = desktop::changeable_user_path(folders, source.parent_path().string());
        // A file also counts as missing when either path no longer passes the check, not only when
        // it is gone.
        if (!there || !back || !desktop::changeable_user_path(folders, target.string())) {
            result.missing.push_back(source);
            continue;
        }
        auto moved = desktop::move_to_free_name(target, *back, source.filename().string());
        if (!moved) {
            result.missing.push_back(source);
            continue;
        }
        ++result.restored;
        // If a new a.txt has taken the old place, the file comes back under another name; it
        // counts as restored and is listed here too.
        if (moved->filename() != source.filename()) result.renamed.push_back({source, *moved});
    }
    auto dirs = db.query("SELECT dir FROM organise_created_dirs WHERE run_id = ?1", {run});
    // Runs after the files have left the folders, as only then can they be empty. If the query
    // fails, the folders simply stay and the undo still succeeds.
    if (dirs) {
        for (const auto& row : *dirs) {
            std::error_code ec;
            fs::remove(fs::path(row.text(0)), ec);  // only an empty folder goes
        }
    }
    return result;
}

}  // namespace tovak::commands
