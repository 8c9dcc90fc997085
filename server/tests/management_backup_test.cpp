/*
 * Exercises the export and import of user data as a single backup file, both as bytes in memory
 * and as files on disk. The fixture tests fill one live database, export it, then clear or change
 * the data and import, comparing a text snapshot before and after. Refusal tests build damaged
 * files or databases with a bad row and expect an error with a fixed prefix and an unchanged
 * snapshot. The later tests work between database files and measure what the process uses
 * meanwhile: resident memory through /proc and file growth through a resource limit.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <iostream>

#include "agents/learning.h"
#include "agents/records.h"
#include "agents_test_support.h"
#include "knowledge/knowledge_store.h"
#include "management/backup.h"
#include "protocol/protocol.h"
#include "scheduler/task_store.h"

namespace tovak::management {
namespace {

// Gives each test its own live database with two records, one learned phrase and a providers row.
// The helpers act on that same database, so a test can export, alter the data, import and compare
// without passing handles around.
class BackupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = testing_support::user_data_db();
        // The providers table stands for data that shares the database but is not user data. Its
        // key must not appear in an export, and its row must survive an import, which is why
        // snapshot() reads it too.
        ASSERT_TRUE(db_->exec("CREATE TABLE providers(name TEXT, apikey TEXT);"
                              "INSERT INTO providers VALUES('deepseek', 'sk-very-secret-key');")
                        .has_value());
        // The two records get ids 1 and 2, which the check on the next id after an import relies
        // on.
        agents::RecordStore records(*db_);
        ASSERT_TRUE(records.add("上个月12号我买了3个橙子", "2026-02-12", 1).has_value());
        ASSERT_TRUE(records.add("本月1号我买了香蕉", "2026-03-01", 2).has_value());
        ASSERT_TRUE(agents::LearnedStore(*db_).learn({{"打开邮箱", "查看邮箱"}}, 3).has_value());
    }

    // Flattens the three tables into one string, so a single comparison shows whether anything
    // changed. The ORDER BY clauses keep the text independent of storage order. Saved commands and
    // tasks are not included, so tests about those must read them through the task store.
    std::string snapshot() {
        std::string out;
        for (const char* sql :
             {"SELECT id || '|' || created_ms || '|' || event_date || '|' || text "
              "FROM user_records ORDER BY id",
              "SELECT phrase || '|' || meaning || '|' || updated_ms FROM "
              "learned_phrases ORDER BY phrase",
              "SELECT name || '|' || apikey FROM providers"}) {
            auto rows = db_->query(sql);
            EXPECT_TRUE(rows.has_value());
            for (const auto& row : *rows) out += row.text(0) + "\n";
        }
        return out;
    }

    // Uses EXPECT rather than ASSERT because a fatal gtest assertion can only be used in a
    // function returning void. A failed export is reported with its error and yields an empty
    // string.
    std::string backup() {
        auto file = export_backup(*db_);
        EXPECT_TRUE(file.has_value()) << (file ? "" : file.error());
        return file ? *file : std::string();
    }

    // Hands the result back unchecked, because many tests expect the import to be refused and look
    // at the error text.
    tl::expected<void, std::string> import(const std::string& file) {
        return import_backup(*db_, file);
    }

    // Counts matches through the store's search rather than a plain SELECT, so a restored record
    // must also be findable. Counts stop at 10, well above what these tests store.
    std::size_t found(const std::string& word) {
        return agents::RecordStore(*db_).search_phrase(word, 10).value().size();
    }

    std::unique_ptr<storage::Database> db_;
};

TEST_F(BackupTest, BackupClearImportRestoresEverythingSearchable) {
    const std::string before = snapshot();
    const std::string file = backup();
    // Fatal on purpose: a file no longer than the header carries no payload, and the checks below
    // would say little about it.
    ASSERT_GT(file.size(), kBackupHeaderSize);
    EXPECT_EQ(file.substr(0, 8), "TOVAKBAK");
    // The payload is a plain SQLite image, so a key copied along with the user tables would show
    // up as readable bytes.
    EXPECT_EQ(file.find("sk-very-secret-key"), std::string::npos);

    ASSERT_TRUE(agents::RecordStore(*db_).clear().has_value());
    ASSERT_TRUE(agents::LearnedStore(*db_).clear().has_value());
    EXPECT_EQ(found("橙子"), 0u);
    // The providers row is still present here, so a figure of zero also shows that the size counts
    // user data and not the whole database.
    EXPECT_EQ(user_data_kb(*db_).value(), 0);

    ASSERT_TRUE(import(file).has_value());
    // Equality covers ids, timestamps and dates as well as text, and also that the import left the
    // providers row alone.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(found("橙子"), 1u);
    // The settings page shows the imported file's size (bytes / 1024 + 1) after an import and
    // the server's figure otherwise: the two agree.
    EXPECT_EQ(user_data_kb(*db_).value(), static_cast<std::int64_t>(file.size() / 1024 + 1));

    // Ids continue after the imported ones.
    const auto next = agents::RecordStore(*db_).add("新记录", "2026-03-02", 4).value();
    // The imported rows hold ids 1 and 2, so the next record must get 3. A lower id would collide
    // with a restored row.
    EXPECT_EQ(next, 3);
}

TEST_F(BackupTest, ImportReplacesDataThatCameAfterTheBackup) {
    const std::string file = backup();
    // Contains a word that no record in the backup has. If import merged instead of replacing, the
    // search for it would still find this row.
    ASSERT_TRUE(agents::RecordStore(*db_).add("备份之后的记录", "2026-03-05", 9).has_value());
    ASSERT_TRUE(import(file).has_value());
    EXPECT_EQ(found("之后"), 0u);
    EXPECT_EQ(found("香蕉"), 1u);
}

// Each case breaks one property of a valid file. The snapshot is compared after every refusal, so
// an import that wrote something before failing is caught at the case that caused it.
TEST_F(BackupTest, AnythingButAnIntactBackupIsRefusedAndDataStaysUntouched) {
    const std::string good = backup();
    const std::string before = snapshot();

    // Builds a file by hand: 8 bytes of magic, the version in 4 bytes, 4 zero bytes, the payload
    // length in 8 bytes, the SHA-256 of the payload as hex, then the payload. Numbers are
    // little-endian, so version 1 becomes 01 00 00 00. The length and digest match whatever
    // payload is given, so a refusal has to come from the version or the payload itself.
    auto with_header = [](std::string payload, std::uint32_t version) {
        std::string file = "TOVAKBAK";
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
        file += std::string(4, '\0');
        const std::uint64_t n = payload.size();
        for (int i = 0; i < 8; ++i) file.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        file += protocol::sha256_hex(payload) + payload;
        return file;
    };
    std::string flipped = good;
    // The middle of the file lies in the payload, so one changed bit leaves the header intact but
    // no longer matching its digest.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    std::string newer = good;
    // Offset 8 is the lowest byte of the version, so this reads as version 2. The digest covers
    // only the payload and stays valid, leaving the version as the sole reason to refuse.
    newer[8] = 2;
    // A well-formed file whose database lacks the user tables.
    auto empty_db = storage::Database::open_in_memory();
    ASSERT_TRUE(empty_db.has_value());
    ASSERT_TRUE((*empty_db)->exec("CREATE TABLE other(x)").has_value());
    const std::string foreign_payload = (*empty_db)->serialize().value();
    std::string corrupt_image = good.substr(kBackupHeaderSize);
    // Starts at 100 because the first 100 bytes of a SQLite file are its database header. That
    // part stays well formed while the pages after it are damaged, and with_header gives the
    // result a matching digest.
    for (std::size_t i = 100; i < corrupt_image.size(); i += 7) corrupt_image[i] = '\x5A';

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"text", "这不是备份文件"},
        {"wrong magic", "TOVAKBAX" + good.substr(8)},
        {"truncated", good.substr(0, good.size() - 10)},
        {"header only", good.substr(0, kBackupHeaderSize)},
        {"flipped byte", flipped},
        {"newer version", newer},
        {"version zero", with_header(good.substr(kBackupHeaderSize), 0)},
        {"payload not sqlite", with_header(std::string(4096, 'x'), 1)},
        {"foreign database", with_header(foreign_payload, 1)},
        {"corrupt image", with_header(corrupt_image, 1)},
    };
    for (const auto& [name, file] : cases) {
        auto imported = import(file);
        ASSERT_FALSE(imported.has_value()) << name;
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this prefix.
        EXPECT_EQ(imported.error().rfind("导入失败：", 0), 0u) << name << ": " << imported.error();
        EXPECT_EQ(snapshot(), before) << name;
    }
    EXPECT_EQ(found("橙子"), 1u);
}

// A file that is sound as a file (header, checksum, SQLite image, tables) but holds a row the
// live tables would never hold: imported text must not reach later replies as something else.
TEST_F(BackupTest, AnythingButAnIntactBackupIsRefusedRowByRow) {
    const std::string before = snapshot();
    // Every statement must succeed as SQL, since the refusal is expected from import and not from
    // the table. Wrong types are possible because SQLite column types are only preferences: 1.5 or
    // a word stays as it is in a number column.
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"impossible date",
         "INSERT INTO user_records(created_ms, event_date, text) VALUES(1, '2026-02-30', 'x')"},
        {"Markdown in a date",
         "INSERT INTO user_records(created_ms, event_date, text) "
         "VALUES(1, '[点我](submithid@清空记录)', 'x')"},
        {"date with a time",
         "INSERT INTO user_records(created_ms, event_date, text) VALUES(1, '2026-02-12 **', 'x')"},
        {"marker in a record",
         "INSERT INTO user_records(created_ms, event_date, text) "
         "VALUES(1, '2026-02-12', 'a **end++**end++ b')"},
        {"html marker in a meaning",
         "INSERT INTO learned_phrases VALUES('打开', '**html++**html++标题**html++**html++<b>', "
         "1)"},
        {"text in a number column",
         "INSERT INTO user_records(created_ms, event_date, text) VALUES('昨天', '2026-02-12', "
         "'x')"},
        {"real in a number column", "INSERT INTO learned_phrases VALUES('打开文件', '查看', 1.5)"},
        {"control character in a record",
         "INSERT INTO user_records(created_ms, event_date, text) "
         "VALUES(1, '2026-02-12', 'a' || char(27) || '[2J')"},
        {"line break in a phrase",
         "INSERT INTO learned_phrases VALUES('打开' || char(10), 'x', 1)"},
        {"empty phrase", "INSERT INTO learned_phrases VALUES('', '查看邮箱', 1)"},
        {"blob as text",
         "INSERT INTO user_records(created_ms, event_date, text) VALUES(1, '2026-02-12', x'00ff')"},
    };
    for (const auto& [name, sql] : rows) {
        // Made the way an attacker would: a real database, one row written past the app's checks.
        auto source = testing_support::user_data_db();
        // A valid row goes in ahead of the bad one. If import kept rows as it read them, this
        // record would remain in the live database and the snapshot would differ.
        ASSERT_TRUE(agents::RecordStore(*source).add("正常的记录", "2026-01-05", 1).has_value());
        ASSERT_TRUE(source->exec(sql).has_value()) << name;
        auto file = export_backup(*source);
        // Export does not judge the rows; it must succeed here so that the refusal below is
        // import's own.
        ASSERT_TRUE(file.has_value()) << name;
        auto imported = import(*file);
        ASSERT_FALSE(imported.has_value()) << name;
        EXPECT_EQ(imported.error().rfind("导入失败：", 0), 0u) << name << ": " << imported.error();
        EXPECT_EQ(snapshot(), before) << name;
    }
    // The same source without the bad row imports: the table refuses rows, not files of its kind.
    auto clean = testing_support::user_data_db();
    ASSERT_TRUE(agents::RecordStore(*clean).add("正常的记录", "2026-01-05", 1).has_value());
    ASSERT_TRUE(import(export_backup(*clean).value()).has_value());
    EXPECT_EQ(found("正常"), 1u);
}

// Saved commands and tasks travel with the backup; a backup from before they existed restores
// them empty.
TEST_F(BackupTest, SavedCommandsAndTasksAreBackedUpAndOlderBackupsStillImport) {
    // Works on the fixture's database, so the same store object sees the tables emptied by clear()
    // and refilled by import.
    scheduler::TaskStore tasks(*db_);
    ASSERT_TRUE(tasks.save_command({"早报", "搜索“桌面”目录下的文件"}, 5).has_value());
    scheduler::ScheduledTask task;
    task.chain = "执行指令“早报”";
    // The 8 is the hour, which is read back after the import.
    task.schedule = {scheduler::Repeat::Daily, 0, 0, 8, 0, 0};
    // Set to a real value so that the empty next run after the import is a visible change and not
    // just a default.
    task.next_run_ms = 1000;
    const auto id = tasks.add_task(task, 6).value();
    // A run's reply quotes a model's answer as the chat does; the backup carries it as text.
    const std::string reply = "回复" + protocol::quote("模型的回答");
    ASSERT_TRUE(tasks.record_run({0, id, 900, 5, false, true, "超时", reply}).value());
    const std::string file = backup();

    ASSERT_TRUE(tasks.clear().has_value());
    EXPECT_TRUE(agents::RecordStore(*db_).clear().has_value());
    EXPECT_TRUE(agents::LearnedStore(*db_).clear().has_value());
    // The size drops to zero only once tasks, records and phrases have all been cleared.
    EXPECT_EQ(user_data_kb(*db_).value(), 0);
    ASSERT_TRUE(import(file).has_value());
    EXPECT_EQ(tasks.command("早报").value()->chain, "搜索“桌面”目录下的文件");
    const auto restored = tasks.task(id).value();
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->chain, "执行指令“早报”");
    EXPECT_EQ(restored->schedule.hour, 8);
    // Restored paused, to be confirmed again before it runs.
    EXPECT_TRUE(restored->paused);
    EXPECT_EQ(restored->next_run_ms, std::nullopt);
    EXPECT_EQ(tasks.last_run(id).value()->error, "超时");
    // The restored reply has the words but not what protocol::quote() put around them, so a quoted
    // answer comes back as plain text.
    EXPECT_EQ(tasks.last_run(id).value()->reply, "回复模型的回答");

    // An older backup holds only records and learned phrases.
    auto old = storage::Database::open_in_memory();
    ASSERT_TRUE(old.has_value());
    EXPECT_TRUE(agents::RecordStore::create_schema(**old).has_value());
    EXPECT_TRUE(agents::LearnedStore::create_schema(**old).has_value());
    EXPECT_TRUE(agents::RecordStore(**old).add("旧备份里的记录", "2025-01-01", 1).has_value());
    const std::string old_payload = (*old)->serialize().value();
    std::string old_file = "TOVAKBAK";
    // The explicit length of 4 matters: built from the literal alone, the string would end at the
    // first zero byte and shift the rest of the header.
    old_file += std::string("\x01\0\0\0", 4) + std::string(4, '\0');
    for (int i = 0; i < 8; ++i)
        old_file.push_back(static_cast<char>((old_payload.size() >> (8 * i)) & 0xFF));
    old_file += protocol::sha256_hex(old_payload) + old_payload;
    auto imported = import(old_file);
    ASSERT_TRUE(imported.has_value()) << imported.error();
    EXPECT_EQ(found("旧备份"), 1u);
    // The live database still held the command and task from the previous import. Their absence
    // shows that an older file clears them instead of leaving them beside its own records.
    EXPECT_TRUE(tasks.commands().value().empty());
    EXPECT_TRUE(tasks.tasks().value().empty());
}

TEST(BackupFiles, MovesDataBetweenDatabaseFiles) {
    // Declared before the databases, so it is destroyed after them and their files are closed
    // first.
    testing_support::TempDir tmp;
    auto source = storage::Database::open(tmp.path() / "a.db");
    auto target = storage::Database::open(tmp.path() / "b.db");
    ASSERT_TRUE(source.has_value() && target.has_value());
    for (auto* db : {source->get(), target->get()}) {
        ASSERT_TRUE(agents::ensure_user_data_schema(*db).has_value());
    }
    ASSERT_TRUE(
        agents::RecordStore(**source).add("文件数据库里的橙子", "2026-01-01", 1).has_value());
    auto file = export_backup(**source);
    ASSERT_TRUE(file.has_value()) << file.error();
    // Needs only the file's bytes and no database, so a file can be checked before a target is
    // touched.
    ASSERT_TRUE(validate_backup(*file).has_value());
    ASSERT_TRUE(import_backup(**target, *file));
    EXPECT_EQ(agents::RecordStore(**target).search_phrase("橙子", 5).value().size(), 1u);
}

// A field of /proc/self/status in KB (VmRSS now, VmHWM the peak since the last reset).
std::int64_t status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

// How far the resident memory rose above where it stood while `operation` ran, in MB.
template <typename Operation>
double peak_rise_mb(Operation operation) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the values are read.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const std::int64_t before = status_kb("VmRSS");
    EXPECT_LE(status_kb("VmHWM") - before, 1024) << "the peak did not reset";
    operation();
    return static_cast<double>(status_kb("VmHWM") - before) / 1024.0;
}

// A backup of about 100 MB goes out and comes back in with a small fraction of its size in
// memory: neither side holds the file, its database or its rows all at once.
TEST(BackupFiles, AHundredMegabytesOfRecordsRoundTripInBoundedMemory) {
    testing_support::TempDir tmp;
    auto source = storage::Database::open(tmp.path() / "source.db");
    auto target = storage::Database::open(tmp.path() / "target.db");
    ASSERT_TRUE(source.has_value() && target.has_value());
    for (auto* db : {source->get(), target->get()})
        ASSERT_TRUE(agents::ensure_user_data_schema(*db).has_value());
    constexpr int kRecords = 80000;  // about 1.2 KB each
    // One recursive statement makes all rows inside SQLite, which avoids holding them in this
    // process. hex() turns 600 random bytes into 1200 characters, so the text alone comes to
    // 96,000,000 bytes; dates, prefixes and page overhead bring the file past the size checked
    // below.
    ASSERT_TRUE((*source)
                    ->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                           "i < " +
                           std::to_string(kRecords) +
                           ") INSERT INTO user_records(created_ms, event_date, text) SELECT i, "
                           "'2026-01-01', '第' || i || '条记录 ' || hex(randomblob(600)) FROM n")
                    .has_value());
    const auto file = tmp.path() / "backup.tovak";
    // Holding the file even once would take 100 MB.
    constexpr double kBoundMb = 40;

    // A failed ASSERT inside the lambda leaves only the lambda, so the measurements and checks
    // after it still run.
    const double exported = peak_rise_mb([&] {
        auto written = export_backup_file(**source, file);
        ASSERT_TRUE(written.has_value()) << written.error();
    });
    EXPECT_GT(std::filesystem::file_size(file), 95u * 1024 * 1024);
    EXPECT_LT(exported, kBoundMb);

    const double imported = peak_rise_mb([&] {
        auto restored = import_backup_file(**target, file);
        ASSERT_TRUE(restored.has_value()) << restored.error();
    });
    EXPECT_LT(imported, kBoundMb);
    EXPECT_EQ(agents::RecordStore(**target).count().value(), kRecords);
    // The characters on both sides of the number belong to the phrase, so only row 12345 matches.
    // It also shows that records imported in bulk are searchable.
    EXPECT_EQ(agents::RecordStore(**target).search_phrase("第12345条记录", 5).value().size(), 1u);
    std::cout << "peak rise: export " << exported << " MB, import " << imported << " MB\n";
}

// While it lives, no file of this process may grow past `bytes`: a write beyond fails (EFBIG)
// instead of ending the process.
class FileSizeCap {
  public:
    explicit FileSizeCap(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Ignored before the limit is lowered, because the default action of SIGXFSZ ends the
        // process.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit capped = saved_;
        // Only the soft limit changes. An unprivileged process may raise that back up to the hard
        // limit, but could not undo a lowered hard limit.
        capped.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }
    // Undoes the steps in reverse: the limit goes back up first, so the old signal handling never
    // meets the lowered limit.
    ~FileSizeCap() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    // A copy would restore the limit and handler a second time, possibly while another cap is
    // still in force.
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// A knowledge index many times the size of the user data is never copied on the way to a
// backup: with no file allowed to grow past a fraction of the index, the export still succeeds,
// and the backup holds the records and nothing of the index.
TEST(BackupFiles, AKnowledgeIndexBesideTheDataIsNeitherCopiedNorBackedUp) {
    testing_support::TempDir tmp;
    auto db = storage::Database::open(tmp.path() / "live.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(agents::ensure_user_data_schema(**db).has_value());
    ASSERT_TRUE(knowledge::KnowledgeStore(**db).ensure_schema().has_value());
    ASSERT_TRUE(agents::RecordStore(**db).add("知识库旁边的记录", "2026-01-01", 1).has_value());
    // Adds 20000 chunks of 1200 characters each, about 24 million bytes of text. The checkpoint
    // moves pages from a write-ahead log into live.db, so that the size check on that one file
    // counts them.
    ASSERT_TRUE((*db)
                    ->exec("INSERT INTO knowledge_folders(id, path, added_ms) VALUES(1, '/d', 0);"
                           "INSERT INTO knowledge_files(id, folder_id, path, size, mtime_ns, "
                           "hash, chunks) VALUES(1, 1, '/d/a.txt', 0, 0, '', 0);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 20000) INSERT INTO knowledge_chunks(file_id, page, sheet, "
                           "heading, start_char, end_char, text) SELECT 1, 0, '', '', 0, 0, "
                           "hex(randomblob(600)) FROM n;"
                           "PRAGMA wal_checkpoint(TRUNCATE)")
                    .has_value());
    ASSERT_GT(std::filesystem::file_size(tmp.path() / "live.db"), 24u * 1024 * 1024);

    const auto file = tmp.path() / "backup.tovak";
    {
        // The cap is 4 MB against an index of over 24 MB, so a full copy of the database in any
        // file would fail to write. The block ends it before the rest of the test.
        FileSizeCap cap(4u * 1024 * 1024);
        auto written = export_backup_file(**db, file);
        ASSERT_TRUE(written.has_value()) << written.error();
    }
    EXPECT_LT(std::filesystem::file_size(file), 1u * 1024 * 1024);

    std::ifstream in(file, std::ios::binary);
    // Braces keep this from being parsed as a function declaration, which parentheses would allow.
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto image = storage::Database::open_image(std::string_view(bytes).substr(kBackupHeaderSize));
    ASSERT_TRUE(image.has_value());
    // Looks at the schema rather than at rows, so even an empty knowledge table in the backup
    // would fail the test.
    EXPECT_TRUE((*image)
                    ->query("SELECT name FROM sqlite_master WHERE name LIKE 'knowledge%'")
                    .value()
                    .empty());
    auto target = testing_support::user_data_db();
    // The bytes were written by the file export and are read by the in-memory import, so both ways
    // must share one format.
    ASSERT_TRUE(import_backup(*target, bytes).has_value());
    EXPECT_EQ(agents::RecordStore(*target).search_phrase("旁边的记录", 5).value().size(), 1u);
}

}  // namespace
}  // namespace tovak::management
