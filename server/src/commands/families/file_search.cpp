/*
 * Turns a typed file-search command into a bounded walk of the user's home folder and a Markdown
 * reply. parse_file_search splits the command into clauses, and read_search_clause fills one field
 * of a FileCriteria from each. search_files resolves the starting folder through
 * resolve_user_folder, walks the tree below it and keeps the files that meet every condition set;
 * format_file_search then renders those hits with the criteria and the folder searched. Failures
 * travel back as Chinese messages for the user rather than as exceptions. The reference time for
 * age conditions comes from env.now, so the caller must fill it in before a search.
 */
#include "commands/families/file_search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>

#include "commands/chain.h"
#include "desktop/user_paths.h"
#include "util/text.h"

namespace tovak::commands {

using util::action_link;
using util::ends_with;
using util::escape_markdown;
using util::quoted_argument;
using util::starts_with;
using util::trim;

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Falls back to straight ASCII quotes when quoted_argument finds nothing, so 名称包含"1.txt" gives
// 1.txt. The first two quotes delimit the text. An empty pair gives an empty string rather than
// nullopt, which is why the callers test for emptiness as well.
std::optional<std::string> any_quoted(const std::string& clause) {
    if (auto arg = quoted_argument(clause)) return arg;
    const auto open = clause.find('"');
    if (open == std::string::npos) return std::nullopt;
    const auto close = clause.find('"', open + 1);
    if (close == std::string::npos) return std::nullopt;
    return clause.substr(open + 1, close - open - 1);
}

// The cast to unsigned char matters: clauses and file names hold UTF-8 bytes, which can be
// negative as char, and std::tolower is undefined for negative values other than EOF.
std::string to_lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "10KB", "100 MB", "1.5G", "300字节" after `marker` in the clause.
std::optional<std::uintmax_t> size_after(const std::string& clause, std::string_view marker) {
    // Works in bytes: skips the marker and spaces, reads digits and dots, then looks at the unit
    // that follows. For 文件小于10KB the number is 10 and the unit kb, giving 10 * 1024 = 10240.
    const auto at = clause.find(marker);
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + marker.size();
    while (i < clause.size() && clause[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < clause.size() &&
           (std::isdigit(static_cast<unsigned char>(clause[i])) || clause[i] == '.')) {
        ++i;
    }
    if (i == start) return std::nullopt;
    double value = 0;
    // The scan above accepts a lone dot, for which std::stod throws; that becomes an unreadable
    // condition instead of an escaping exception.
    try {
        value = std::stod(clause.substr(start, i - start));
    } catch (...) {
        return std::nullopt;
    }
    while (i < clause.size() && clause[i] == ' ') ++i;
    // This is the whole rest of the clause, not just the unit: 搜索小于10KB的文件 leaves "kb的文件". Hence
    // the prefix tests below instead of equality.
    const std::string unit = to_lower_ascii(clause.substr(i));
    // Stays 1 when no unit below matches, so 300字节 and a bare 300 both mean 300 bytes.
    double scale = 1;
    if (starts_with(unit, "kb") || starts_with(unit, "k"))
        scale = 1024.0;
    else if (starts_with(unit, "mb") || starts_with(unit, "m"))
        scale = 1024.0 * 1024;
    else if (starts_with(unit, "gb") || starts_with(unit, "g"))
        scale = 1024.0 * 1024 * 1024;
    const double bytes = value * scale;
    // The upper bound keeps std::llround within the range of long long, which ends near 9.2e18; a
    // long run of digits would otherwise overflow it.
    if (!std::isfinite(bytes) || bytes < 0 || bytes > 1e18) return std::nullopt;
    return static_cast<std::uintmax_t>(std::llround(bytes));
}

// "最近1小时", "最近30分钟", "最近2天", "最近1周", "最近1个月".
std::optional<std::chrono::seconds> duration_after_recent(const std::string& clause) {
    // The number directly follows 最近, with no spaces skipped. 最近1个月 gives amount 1 and the unit
    // 个月, so 30 * 86400 = 2592000 seconds.
    const auto at = clause.find("最近");
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + std::string_view("最近").size();
    const std::size_t start = i;
    while (i < clause.size() && std::isdigit(static_cast<unsigned char>(clause[i]))) ++i;
    // A missing number counts as one, so 最近周 means the last week.
    long long amount = 1;
    if (i > start) {
        // Six digits at most keeps std::stoll from throwing and the product below from
        // overflowing: 999999 months is about 2.6e12 seconds.
        if (i - start > 6) return std::nullopt;
        amount = std::stoll(clause.substr(start, i - start));
    }
    const std::string_view unit = std::string_view(clause).substr(i);
    // Matched as prefixes, since words such as 创建的文件 may follow the unit. The forms with 个 need
    // their own entries because the comparison starts at the first byte after the number.
    static const std::pair<std::string_view, long long> kUnits[] = {
        {"分钟", 60},          {"分", 60},           {"小时", 3600},    {"个小时", 3600},
        {"天", 86400},         {"日", 86400},        {"周", 7 * 86400}, {"星期", 7 * 86400},
        {"个星期", 7 * 86400}, {"个月", 30 * 86400}, {"月", 30 * 86400}};
    for (const auto& [name, seconds] : kUnits) {
        if (starts_with(unit, name)) return std::chrono::seconds(amount * seconds);
    }
    return std::nullopt;
}

}  // namespace

// The first keyword found decides the kind, and each successful call sets one field; a later
// clause of the same kind replaces the earlier value. The quoted kinds are tested in a fixed
// order, so 名称包含“目录” is read as a name condition although it also contains 目录. On failure criteria
// is left as it was.
tl::expected<void, std::string> read_search_clause(FileCriteria& criteria, const std::string& raw) {
    const std::string clause = trim(raw);
    const auto unreadable = [&] { return tl::unexpected("无法理解的搜索条件：" + clause); };
    if (clause.find("名称包含") != std::string::npos) {
        auto arg = any_quoted(clause);
        if (!arg || trim(*arg).empty()) return unreadable();
        criteria.name_contains = trim(*arg);
    } else if (clause.find("内容包含") != std::string::npos) {
        auto arg = any_quoted(clause);
        if (!arg || arg->empty()) return unreadable();
        // Kept untrimmed, unlike the name, suffix and folder, because leading or trailing spaces
        // can be part of the text being looked for.
        criteria.content_contains = *arg;
    } else if (clause.find("后缀") != std::string::npos) {
        auto arg = any_quoted(clause);
        if (!arg || trim(*arg).empty()) return unreadable();
        std::string suffix = to_lower_ascii(trim(*arg));
        // Safe to call front() because a blank argument was refused above. “TXT” becomes .txt;
        // without the dot, a file named mytxt would match too.
        if (suffix.front() != '.') suffix.insert(suffix.begin(), '.');
        criteria.suffix = suffix;
    } else if (clause.find("目录") != std::string::npos) {
        auto arg = any_quoted(clause);
        if (!arg || trim(*arg).empty()) return unreadable();
        criteria.folder = trim(*arg);
    } else if (clause.find("小于") != std::string::npos) {
        auto bytes = size_after(clause, "小于");
        if (!bytes) return unreadable();
        criteria.smaller_than = bytes;
    } else if (clause.find("大于") != std::string::npos) {
        auto bytes = size_after(clause, "大于");
        if (!bytes) return unreadable();
        criteria.larger_than = bytes;
    } else if (clause.find("最近") != std::string::npos) {
        auto within = duration_after_recent(clause);
        if (!within) return unreadable();
        criteria.created_within = within;
    } else {
        return unreadable();
    }
    return {};
}

// 文件 may stand anywhere after 搜索, even inside the quotes. Only the opening text is tested this
// way; chained clauses need neither word.
bool starts_file_search(std::string_view text) {
    return starts_with(text, "搜索") && text.find("文件") != std::string_view::npos;
}

std::optional<tl::expected<FileCriteria, std::string>> parse_file_search(const std::string& input) {
    const std::string text = trim(input);
    if (!starts_file_search(text)) return std::nullopt;

    FileCriteria criteria;
    // The opening clause goes through the same reader as the chained ones, which look for their
    // keyword anywhere and so pass over the leading 搜索. The first unreadable clause ends the parse
    // with its own message.
    for (const auto& clause : split_chain(text)) {
        if (auto read = read_search_clause(criteria, clause); !read)
            return tl::unexpected(read.error());
    }
    // read_search_clause either sets a field or fails, so this condition holds only when the chain
    // yielded no clauses at all. A new field in FileCriteria has to be added here too.
    if (!criteria.name_contains && !criteria.content_contains && !criteria.folder &&
        !criteria.smaller_than && !criteria.larger_than && !criteria.suffix &&
        !criteria.created_within) {
        return tl::unexpected(std::string("请给出搜索条件，例如：搜索名称包含“1.txt”的文件"));
    }
    return criteria;
}

namespace {

// Compares whole path components rather than characters, so /home/annex is not taken to be inside
// /home/ann. A folder counts as within itself. Both paths must already be resolved, since ".." is
// compared like any other name.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
        if (out->empty()) continue;
        if (in == inner.end() || *in != *out) return false;
    }
    return true;
}

}  // namespace

// An empty name or "~" stands for home itself; search_files passes the empty name when the command
// gave no folder. Other names are built into a path first and checked only after it is resolved.
tl::expected<fs::path, std::string> resolve_user_folder(const FileSearchEnv& env,
                                                        const std::string& name) {
    static const std::map<std::string, std::pair<std::string, std::string>> kKnown = {
        {"桌面", {"XDG_DESKTOP_DIR", "Desktop"}},     {"下载", {"XDG_DOWNLOAD_DIR", "Downloads"}},
        {"文档", {"XDG_DOCUMENTS_DIR", "Documents"}}, {"图片", {"XDG_PICTURES_DIR", "Pictures"}},
        {"音乐", {"XDG_MUSIC_DIR", "Music"}},         {"视频", {"XDG_VIDEOS_DIR", "Videos"}},
    };
    std::string rest = name;
    fs::path base = env.home;
    for (const std::string word : {"桌面", "下载", "文档", "图片", "音乐", "视频"}) {
        if (rest == word || starts_with(rest, word + "/")) {
            base = desktop::user_folder(desktop::UserFolders{env.home, env.config_home}, word);
            // Drops the word and the slash after it: 桌面/报告 leaves 报告. For 桌面 alone the offset
            // would be 7 in a string of 6 bytes and substr would throw, so std::min caps it and
            // leaves an empty rest.
            rest = rest.substr(std::min(rest.size(), word.size() + 1));
            break;
        }
    }
    if (starts_with(rest, "~/")) rest = rest.substr(2);
    if (rest == "~") rest.clear();
    // An absolute name replaces the base altogether, so /etc reaches the containment check as it
    // stands and is refused there.
    fs::path wanted = fs::path(rest).is_absolute() ? fs::path(rest) : base / rest;

    std::error_code ec;
    const fs::path home = fs::weakly_canonical(env.home, ec);
    // Resolving removes ".." and follows links before the comparison, so a link inside home that
    // points elsewhere is judged by its target. A missing tail is accepted here, which lets the
    // directory check below report it with a clearer message.
    const fs::path folder = fs::weakly_canonical(wanted, ec);
    if (ec || !is_within(folder, home)) {
        return tl::unexpected("只能搜索用户主目录下的文件：“" + name + "”不在其中");
    }
    // Below home, the folder follows the rule every read does: nothing hidden, not the app's.
    if (folder != home &&
        !desktop::readable_user_path(desktop::UserFolders{env.home, env.config_home, env.app_data},
                                     name)) {
        return tl::unexpected("不能搜索隐藏的目录或本程序自己的数据：“" +
                              util::show_invisible(name) + "”");
    }
    if (!fs::is_directory(folder, ec)) return tl::unexpected("目录“" + name + "”不存在");
    return folder;
}

namespace {

struct FileTimes {
    system_clock::time_point modified;
    system_clock::time_point created;
};

// Seconds and nanoseconds are added at full precision and then converted to the clock's own tick,
// which may be coarser.
system_clock::time_point from_statx(const struct statx_timestamp& ts) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// If statx fails, both times stay at the clock's epoch, so such a file looks very old to an age
// condition and sorts last.
FileTimes file_times(const fs::path& path) {
    struct statx stx {};
    FileTimes times;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &stx) == 0) {
        times.modified = from_statx(stx.stx_mtime);
        // Not every filesystem records a birth time; stx_mask tells whether the kernel filled it
        // in. Testing stx_btime itself would not distinguish a missing value from a real one.
        times.created = (stx.stx_mask & STATX_BTIME) ? from_statx(stx.stx_btime) : times.modified;
    }
    return times;
}

// Folds case for ASCII letters on both sides, so "Report" finds "REPORT.txt".
bool ascii_icase_contains(const std::string& haystack, const std::string& needle) {
    return to_lower_ascii(haystack).find(to_lower_ascii(needle)) != std::string::npos;
}

// A short excerpt around a match, cut at character boundaries, on one line.
std::string excerpt(const std::string& text, std::size_t at, std::size_t length) {
    constexpr std::size_t kAround = 40;
    // UTF-8 continuation bytes have the form 10xxxxxx. Start moves forward past them and end moves
    // back, so neither cut splits a character and neither moves into the match.
    auto continuation = [&](std::size_t i) {
        return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    // Up to 40 bytes, not characters, are kept on each side: a match of 6 bytes at 100 in a long
    // text takes bytes 60 to 146 before the boundary adjustments.
    std::size_t start = at > kAround ? at - kAround : 0;
    while (start < at && continuation(start)) ++start;
    std::size_t end = std::min(text.size(), at + length + kAround);
    while (end > at + length && continuation(end)) --end;
    std::string out = start > 0 ? "…" : "";
    for (char c : text.substr(start, end - start)) {
        // Line breaks would end the single quoted line that format_file_search writes for the
        // excerpt.
        out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
    }
    if (end < text.size()) out += "…";
    return out;
}

// Streams the file in chunks; binary files (a NUL byte in the first chunk) never match.
// Returns an excerpt around the first match.
std::optional<std::string> find_in_file(const fs::path& path, const std::string& needle) {
    // The comparison is byte for byte and case-sensitive, unlike the name condition. A file that
    // cannot be opened counts as having no match.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    constexpr std::size_t kChunk = 64 * 1024;
    std::string window;
    std::string chunk(kChunk, '\0');
    bool first = true;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(kChunk));
        // The last read usually comes up short and sets the stream's fail state, but gcount still
        // reports the bytes delivered, so they are searched before the loop ends.
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        std::string_view piece(chunk.data(), got);
        if (first && piece.find('\0') != std::string_view::npos) return std::nullopt;
        first = false;
        window.append(piece);
        if (const auto at = window.find(needle); at != std::string::npos) {
            return excerpt(window, at, needle.size());
        }
        // Keep a tail long enough for a match that spans two chunks, plus some context.
        const std::size_t keep = needle.size() + 64;
        if (window.size() > keep) window.erase(0, window.size() - keep);
    }
    return std::nullopt;
}

}  // namespace

// Returns an error only when the starting folder cannot be determined or opened. Hitting a bound
// or being cancelled still returns a result holding the hits so far, with the matching flag set.
tl::expected<FileSearchResult, std::string> search_files(const FileSearchEnv& env,
                                                         const FileCriteria& criteria,
                                                         const FileSearchLimits& limits,
                                                         const std::atomic<bool>* cancelled) {
    FileSearchResult result;
    // An empty home must stop here, because is_within accepts any folder when its outer path is
    // empty.
    if (env.home.empty()) return tl::unexpected(std::string("找不到用户主目录"));
    auto root = resolve_user_folder(env, criteria.folder.value_or(""));
    if (!root) return tl::unexpected(root.error());
    result.root = *root;
    std::vector<fs::path> app_data;
    for (const fs::path& dir : env.app_data) {
        std::error_code unresolved;
        // Resolved once up front so that the plain equality test below works against the resolved
        // paths of the walk.
        app_data.push_back(fs::weakly_canonical(dir, unresolved));
    }
    // The walk follows no links, so below the resolved root every entry's path is resolved too.
    const auto is_app_data = [&app_data](const fs::path& path) {
        return std::find(app_data.begin(), app_data.end(), path) != app_data.end();
    };

    // A steady clock keeps the time bound right when the system clock is adjusted during the walk;
    // env.now serves only the age condition.
    const auto started = std::chrono::steady_clock::now();
    std::error_code ec;
    fs::recursive_directory_iterator it(result.root, fs::directory_options::skip_permission_denied,
                                        ec);
    if (ec) return tl::unexpected("无法读取目录：" + result.root.string());
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            ec.clear();
            continue;
        }
        // Counts every entry reached, including folders and files that are filtered out, so the
        // visit bound limits the work done and not the number of matches.
        ++result.visited;
        if (cancelled && cancelled->load(std::memory_order_relaxed)) {
            result.cancelled = true;
            break;
        }
        // Checked at every entry: a content search may spend a while on each file.
        if (std::chrono::steady_clock::now() - started > limits.max_duration) {
            result.stopped_early = true;
            break;
        }
        if (result.visited > limits.max_visited) {
            result.stopped_early = true;
            break;
        }
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        // Symbolic links are skipped so the walk never leaves home; hidden folders hold
        // program data, not the user's files.
        const auto status = entry.symlink_status(ec);
        if (ec || fs::is_symlink(status)) continue;
        if ((!name.empty() && name.front() == '.') || is_app_data(entry.path())) {
            // Skipping the entry alone is not enough: the iterator would still descend into the
            // folder on its next step. This keeps everything beneath it out of the search.
            if (fs::is_directory(status)) it.disable_recursion_pending();
            continue;
        }
        // Folders end here but are still descended into. Pipes, sockets and devices are dropped
        // too, which matters because opening a pipe for a content search could block.
        if (!fs::is_regular_file(status)) continue;

        if (criteria.name_contains && !ascii_icase_contains(name, *criteria.name_contains)) {
            continue;
        }
        // The suffix was lowered when it was parsed, so only the name needs folding. The tests run
        // from cheap to costly: name, size, times and finally content.
        if (criteria.suffix && !ends_with(to_lower_ascii(name), *criteria.suffix)) continue;
        const std::uintmax_t size = entry.file_size(ec);
        if (ec) continue;
        // Both size bounds are strict: a file of exactly 10240 bytes meets neither 小于10KB nor
        // 大于10KB.
        if (criteria.smaller_than && size >= *criteria.smaller_than) continue;
        if (criteria.larger_than && size <= *criteria.larger_than) continue;
        const FileTimes times = file_times(entry.path());
        if (criteria.created_within && times.created < env.now - *criteria.created_within) {
            continue;
        }
        std::string snippet;
        if (criteria.content_contains) {
            // The time bound is checked between entries, not during a read, so this limit also
            // caps how long one file can overrun it.
            if (size > limits.max_content_bytes) continue;
            auto found = find_in_file(entry.path(), *criteria.content_contains);
            if (!found) continue;
            snippet = std::move(*found);
        }
        result.hits.push_back(
            FileHit{entry.path(), size, times.modified, times.created, std::move(snippet)});
        if (result.hits.size() >= limits.max_results) {
            result.stopped_by_count = true;
            break;
        }
    }
    // Sorting follows the walk, so when the count bound ended it, these are the first matches in
    // walk order, arranged newest first.
    std::sort(result.hits.begin(), result.hits.end(),
              [](const FileHit& a, const FileHit& b) { return a.modified > b.modified; });
    return result;
}

namespace {

// Uses the same 1024 steps as size_after, so a typed 10KB comes back as 10.0 KB and 1536 bytes as
// 1.5 KB.
std::string human_size(std::uintmax_t bytes) {
    char buf[32];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%ju B", bytes);
    } else if (bytes < 1024 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024);
    } else if (bytes < 1024ull * 1024 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
    } else {
        std::snprintf(buf, sizeof buf, "%.2f GB",
                      static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
    }
    return buf;
}

// Shown in the time zone of the running process. localtime_r fills a local tm, so concurrent calls
// do not share the static buffer of localtime.
std::string local_time_text(system_clock::time_point tp) {
    const std::time_t t = system_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

std::string describe(const FileCriteria& c) {
    std::vector<std::string> parts;
    if (c.name_contains) parts.push_back("名称包含“" + *c.name_contains + "”");
    if (c.content_contains) parts.push_back("内容包含“" + *c.content_contains + "”");
    if (c.folder) parts.push_back("目录为“" + *c.folder + "”");
    if (c.suffix) parts.push_back("后缀为“" + *c.suffix + "”");
    if (c.smaller_than) parts.push_back("小于" + human_size(*c.smaller_than));
    if (c.larger_than) parts.push_back("大于" + human_size(*c.larger_than));
    if (c.created_within) {
        const auto s = c.created_within->count();
        // Picks the largest unit that divides the span exactly: one week, 604800 seconds, reads
        // 7天, while 90 minutes, 5400 seconds, is no whole number of hours and reads 90分钟. The
        // parser yields multiples of 60, so the last division loses nothing.
        std::string span = s % 86400 == 0  ? std::to_string(s / 86400) + "天"
                           : s % 3600 == 0 ? std::to_string(s / 3600) + "小时"
                                           : std::to_string(s / 60) + "分钟";
        parts.push_back("创建时间为最近" + span);
    }
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += "，";
        out += part;
    }
    return out;
}

}  // namespace

// File names, excerpts and criteria are escaped because they may contain Markdown characters that
// would break the layout of the reply.
std::string format_file_search(const FileCriteria& criteria, const FileSearchResult& result,
                               const FileSearchEnv& env) {
    std::string out = "#### 🔍文件搜索\n\n";
    out += "条件：" + escape_markdown(describe(criteria)) + "\n\n";
    out += "范围：" + escape_markdown(result.root.string()) + "\n\n";
    if (result.hits.empty()) {
        out += "没有找到符合条件的文件。";
        if (result.stopped_early) out += "搜索范围过大，已提前停止，可指定目录缩小范围。";
        out += "\n";
        return out;
    }
    out += "找到 " + std::to_string(result.hits.size()) + " 个文件：\n\n";
    std::error_code ec;
    // Hit paths lie below a resolved root, so home must be resolved as well; through a linked home
    // the relative path would otherwise climb with ".." and the short form would be lost.
    const fs::path home = fs::weakly_canonical(env.home, ec);
    int n = 0;
    for (const auto& hit : result.hits) {
        const fs::path relative = hit.path.lexically_relative(home);
        // Home is shortened to ~/ for display only; the copy button gets the full path, which
        // works outside a shell too.
        const std::string shown = relative.empty() || starts_with(relative.string(), "..")
                                      ? hit.path.string()
                                      : "~/" + relative.string();
        out += std::to_string(++n) + ". 📄 **" + escape_markdown(hit.path.filename().string()) +
               "** · " + human_size(hit.size) + " · " + local_time_text(hit.modified) + " " +
               action_link("📋复制路径", "copy", hit.path.string()) + "  \n   " +
               escape_markdown(shown) + "\n";
        if (!hit.excerpt.empty()) out += "    > " + escape_markdown(hit.excerpt) + "\n";
    }
    // The walk stops at the first bound it meets, so at most one of the two flags is set and one
    // note is enough.
    if (result.stopped_by_count) {
        out += "\n结果较多，仅列出前 " + std::to_string(result.hits.size()) +
               " 个，可增加条件缩小范围。\n";
    } else if (result.stopped_early) {
        out += "\n搜索范围过大，已提前停止，结果可能不完整，可指定目录缩小范围。\n";
    }
    return out;
}

}  // namespace tovak::commands
