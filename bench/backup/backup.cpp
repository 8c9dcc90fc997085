// Backup export and import of 10 MB and 100 MB of records (about 1.2 KB each): the time of each
// and how far the process's resident memory rose above where it stood while it ran.
//
//   make bench-backup
#include "management/backup.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agents/records.h"
#include "agents/user_data.h"
#include "storage/database.h"

namespace fs = std::filesystem;
using namespace tovak;

namespace {

// Reads one number from the process's status, in kB. The colon is part of the prefix so that a
// field does not match a longer name that starts the same way. std::stol skips the blanks and
// stops at the unit: "VmRSS:   5120 kB" gives 5120. A field that is not found gives 0.
long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

struct Measured {
    double ms = 0;
    double rise_mb = 0;
    bool ok = false;
};

// Runs the operation once. The order matters: the peak is reset, the current size is read as the
// base, and only then does the clock start.
template <typename Operation>
Measured measure(Operation operation) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const long before = status_kb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    const bool ok = operation();
    // Taken before the status is read again, so that reading /proc is not part of the time.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The highest size since the reset, less the size at the start: a base of 20480 kB and a peak
    // of 51200 kB give 30 MB.
    return {ms, static_cast<double>(status_kb("VmHWM") - before) / 1024.0, ok};
}

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("tovak-backup-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string json = "{";
    bool all_ok = true;
    for (const int megabytes : {10, 100}) {
        // At about 1.2 KB a record, 800 make a megabyte: 8000 records for 10 MB and 80000 for 100
        // MB.
        const int records = megabytes * 800;
        const fs::path run = dir / std::to_string(megabytes);
        fs::create_directories(run);
        auto source = storage::Database::open(run / "source.db");
        auto target = storage::Database::open(run / "target.db");
        if (!source || !target || !agents::ensure_user_data_schema(**source) ||
            !agents::ensure_user_data_schema(**target))
            return 1;
        // One statement counts i up to the number of records and inserts a row for each. The 600
        // random bytes become 1200 hex digits, which gives each record its size and makes the
        // texts differ.
        if (!(*source)->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                             "i < " +
                             std::to_string(records) +
                             ") INSERT INTO user_records(created_ms, event_date, text) SELECT i, "
                             "'2026-01-01', '第' || i || '条记录 ' || hex(randomblob(600)) FROM n"))
            return 1;
        const fs::path file = run / "backup.tovak";
        const Measured exported =
            measure([&] { return management::export_backup_file(**source, file).has_value(); });
        const double file_mb = static_cast<double>(fs::file_size(file)) / 1e6;
        const Measured imported =
            measure([&] { return management::import_backup_file(**target, file).has_value(); });
        // The target started empty, so its count must equal the number of records made. A count
        // that fails reads as 0 and so as not restored.
        const bool restored = agents::RecordStore(**target).count().value_or(0) == records;
        // A failure here does not stop the loop: the figures are still printed and the exit status
        // tells of it.
        all_ok = all_ok && exported.ok && imported.ok && restored;
        std::printf(
            "%4d MB of records (%.1f MB file): export %.0f ms (+%.1f MB), import %.0f ms "
            "(+%.1f MB)%s\n",
            megabytes, file_mb, exported.ms, exported.rise_mb, imported.ms, imported.rise_mb,
            restored ? "" : " NOT RESTORED");
        // The length is 1 while only the opening brace is there, so the first entry gets no comma.
        json += std::string(json.size() > 1 ? "," : "") + "\"" + std::to_string(megabytes) +
                "\":{\"file_mb\":" + std::to_string(file_mb) +
                ",\"export_ms\":" + std::to_string(exported.ms) +
                ",\"export_rise_mb\":" + std::to_string(exported.rise_mb) +
                ",\"import_ms\":" + std::to_string(imported.ms) +
                ",\"import_rise_mb\":" + std::to_string(imported.rise_mb) + "}";
        // Both databases are closed before their files are removed, and the files go before the
        // next size starts.
        source->reset();
        target->reset();
        fs::remove_all(run);
    }
    fs::remove_all(dir);
    std::printf("BENCH_RESULT {\"bench\":\"backup\",\"sizes\":%s}}\n", json.c_str());
    return all_ok ? 0 : 1;
}
