// Throughput of the session file store beside plain file writes and reads of the same bytes.
//
//   save   scramble + write to a temporary file + fsync + rename (what save_session_file does)
//   cp     open(O_TRUNC) + write + close, the way `cp` writes a file (no fsync)
//   cp+sync  the same followed by fsync, to show what the flush alone costs
//   read   read + unscramble + UTF-8 check (read_session_file) beside a plain read
//
// Then 1000 saves of distinct ids run on 4 threads (the Host's worker pool size) beside 1000 plain
// writes on the same threads. Usage: session_store_bench [folder]; the folder defaults to a fresh
// one under /tmp and is removed afterwards.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "session_store/scramble.h"
#include "session_store/session_store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovak::session_store::LockRegistry;
using tovak::session_store::SessionStore;

namespace {

void plain_write(const fs::path& path, const std::string& bytes, bool sync) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) std::abort();
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    if (sync) ::fsync(fd);
    ::close(fd);
}

std::string plain_read(const fs::path& path) {
    auto bytes = tovak::platform::read_whole_file(path);
    if (!bytes) std::abort();
    return std::move(*bytes);
}

// Runs `step` repeatedly for at least `budget` (and at least 5 times); returns seconds per run.
double seconds_per_run(const std::function<void()>& step,
                       std::chrono::milliseconds budget = std::chrono::milliseconds(1500)) {
    step();  // warm-up
    int runs = 0;
    const auto start = Clock::now();
    auto now = start;
    while (runs < 5 || now - start < budget) {
        step();
        ++runs;
        now = Clock::now();
    }
    return std::chrono::duration<double>(now - start).count() / runs;
}

double elapsed_seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void on_threads(int threads, int tasks, const std::function<void(int)>& task) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = next++; i < tasks; i = next++) task(i);
        });
    }
    for (auto& thread : pool) thread.join();
}

// Valid UTF-8 of exactly `size` bytes, mostly Chinese with some ASCII.
std::string text_of_size(std::size_t size) {
    const std::string pattern = "会话文本 session text 0123456789 ";
    std::string text;
    while (text.size() + pattern.size() <= size) text += pattern;
    text.resize(size, 'x');
    return text;
}

double mib_per_s(std::size_t bytes, double seconds) { return bytes / seconds / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
    fs::path folder;
    bool remove_after = false;
    if (argc > 1) {
        folder = argv[1];
        fs::create_directories(folder);
    } else {
        char pattern[] = "/tmp/session-store-bench-XXXXXX";
        folder = mkdtemp(pattern);
        remove_after = true;
    }
    LockRegistry locks;
    SessionStore store(folder / "data", locks);
    fs::create_directories(folder / "plain");

    std::printf("%-8s %14s %14s %14s %14s %14s\n", "size", "save", "cp", "cp+sync", "read",
                "plain read");
    const std::pair<const char*, std::size_t> sizes[] = {
        {"1 KB", 1024}, {"64 KB", 64 * 1024}, {"1 MB", 1024 * 1024}};
    for (const auto& [label, size] : sizes) {
        const std::string text = text_of_size(size);
        const double save = seconds_per_run([&] {
            if (!store.save(text, "bench", "0")) std::abort();
        });
        const double cp =
            seconds_per_run([&] { plain_write(folder / "plain" / "bench", text, false); });
        const double cp_sync =
            seconds_per_run([&] { plain_write(folder / "plain" / "bench", text, true); });
        const double read = seconds_per_run([&] {
            if (store.read("bench", "0")->size() != text.size()) std::abort();
        });
        const double plain = seconds_per_run([&] {
            if (plain_read(folder / "plain" / "bench").size() != text.size()) std::abort();
        });
        std::printf("%-8s %9.1f MB/s %9.1f MB/s %9.1f MB/s %9.1f MB/s %9.1f MB/s\n", label,
                    mib_per_s(size, save), mib_per_s(size, cp), mib_per_s(size, cp_sync),
                    mib_per_s(size, read), mib_per_s(size, plain));
        std::printf("%-8s %11.3f ms %11.3f ms %11.3f ms %11.3f ms %11.3f ms\n", "", save * 1e3,
                    cp * 1e3, cp_sync * 1e3, read * 1e3, plain * 1e3);
    }

    // Scrambling alone, in memory.
    {
        std::string block = text_of_size(1024 * 1024);
        const double scramble =
            seconds_per_run([&] { tovak::session_store::scramble_bytes(block); });
        std::printf("\nscramble_bytes alone: %.0f MB/s\n", mib_per_s(block.size(), scramble));
    }

    constexpr int kSaves = 1000;
    constexpr int kThreads = 4;
    const std::string text = text_of_size(4096);
    const double parallel_saves = elapsed_seconds([&] {
        on_threads(kThreads, kSaves, [&](int i) {
            if (!store.save(text, "id" + std::to_string(i), "1")) std::abort();
        });
    });
    fs::create_directories(folder / "plain1000");
    const double parallel_cp = elapsed_seconds([&] {
        on_threads(kThreads, kSaves, [&](int i) {
            plain_write(folder / "plain1000" / ("id" + std::to_string(i)), text, false);
        });
    });
    fs::create_directories(folder / "plain1000sync");
    const double parallel_cp_sync = elapsed_seconds([&] {
        on_threads(kThreads, kSaves, [&](int i) {
            plain_write(folder / "plain1000sync" / ("id" + std::to_string(i)), text, true);
        });
    });
    std::printf("\n%d saves of distinct ids (4 KB each) on %d threads:\n", kSaves, kThreads);
    std::printf("  save     %8.1f ms  (%7.0f saves/s)\n", parallel_saves * 1e3,
                kSaves / parallel_saves);
    std::printf("  cp       %8.1f ms  (%7.0f writes/s)\n", parallel_cp * 1e3, kSaves / parallel_cp);
    std::printf("  cp+sync  %8.1f ms  (%7.0f writes/s)\n", parallel_cp_sync * 1e3,
                kSaves / parallel_cp_sync);

    if (remove_after) fs::remove_all(folder);
    return 0;
}
