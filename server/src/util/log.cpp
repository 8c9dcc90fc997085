/*
 * Appends stamped lines to one log file. The level functions go through write, which shares g_file
 * with open_file and close_file under g_mutex, so lines from several threads do not mix. Before
 * open_file has succeeded, and after close_file, lines are dropped silently.
 */
#include "util/log.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tovak::log {
namespace {

std::mutex g_mutex;
std::FILE* g_file = nullptr;

void write(std::string_view level, std::string_view line) {
    std::lock_guard lock(g_mutex);
    if (g_file == nullptr) return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // The explicit lengths are needed because a string_view need not end in a null byte.
    std::fprintf(g_file, "%s %.*s %.*s\n", stamp, static_cast<int>(level.size()), level.data(),
                 static_cast<int>(line.size()), line.data());
    // Flushing here keeps lines already written if the process dies later.
    std::fflush(g_file);
}

}  // namespace

void open_file(const std::filesystem::path& file) {
    std::lock_guard lock(g_mutex);
    if (g_file != nullptr) std::fclose(g_file);
    g_file = std::fopen(file.c_str(), "a");
    if (g_file != nullptr) ::chmod(file.c_str(), 0600);
}

void close_file() {
    std::lock_guard lock(g_mutex);
    if (g_file != nullptr) std::fclose(g_file);
    g_file = nullptr;
}

void info(std::string_view line) { write("INFO", line); }
void warn(std::string_view line) { write("WARN", line); }
void error(std::string_view line) { write("ERROR", line); }

}  // namespace tovak::log
