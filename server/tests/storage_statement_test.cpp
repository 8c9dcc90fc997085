/*
 * These tests run the storage layer against SQLite databases: values bound to a statement and read
 * back, transactions that commit or roll back, and databases copied to a file or to bytes and
 * opened again. The tests start from memory_db(), a fresh in-memory database with one table t, so
 * none sees another's rows. Results are checked by reading the table again afterwards, not just by
 * the return value of the call under test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "storage/statement.h"

namespace tovak::storage {
namespace {

// The kind of a value and its content, to compare values exactly (Blob has no ==).
std::string shown(const Value& value) {
    // Wrapping the value in a one-column Row lets Row::text turn it into text. The variant index
    // in front keeps kinds apart, so the integer 1 and the string "1" do not compare equal.
    Row row{{value}};
    return std::to_string(value.index()) + ":" + row.text(0);
}

std::unique_ptr<Database> memory_db() {
    auto db = Database::open_in_memory();
    EXPECT_TRUE(db.has_value());
    // Column v has no declared type, so SQLite stores each value in the kind it was bound as. A
    // TEXT column would turn -42 into a string and break the round trip.
    EXPECT_TRUE((*db)->exec("CREATE TABLE t(v)").has_value());
    return std::move(*db);
}

TEST(StorageStatement, EveryValueKindRoundTripsThroughBindAndColumn) {
    auto db = memory_db();
    // The explicit lengths keep the zero bytes, where a plain literal would end at the first one.
    // The text is 8 bytes: two characters of 3 bytes in UTF-8, a zero and an x.
    const std::vector<Value> values = {nullptr, std::int64_t{-42}, 2.5, std::string("中文\0x", 8),
                                       Blob{std::string("\0\xff", 2)}};
    {
        Statement insert(*db, "INSERT INTO t(v) VALUES(?1)");
        for (const auto& value : values) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // each round resets before it binds.
            insert.reset();
            ASSERT_TRUE(insert.bind(1, value).run()) << insert.error();
        }
    }
    // Ordering by rowid gives insertion order, so back lines up with values one to one.
    Statement read(*db, "SELECT v FROM t ORDER BY rowid");
    std::vector<std::string> back;
    while (read.next()) back.push_back(shown(read.column_value(0)));
    // next() returns false on an error as well as after the last row; this tells the two apart.
    EXPECT_TRUE(read.error().empty()) << read.error();
    std::vector<std::string> wanted;
    for (const auto& value : values) wanted.push_back(shown(value));
    EXPECT_EQ(back, wanted);

    // The unknown column makes preparing fail. The constructor does not throw; the failure shows
    // through ok(), next() and error().
    Statement broken(*db, "SELECT nope FROM t");
    EXPECT_FALSE(broken.ok());
    EXPECT_FALSE(broken.next());
    EXPECT_NE(broken.error().find("nope"), std::string::npos);
}

TEST(StorageTransaction, CommitsOnlyWhenToldAndNestsInsideTheCallers) {
    auto db = memory_db();
    // COUNT(*) yields one row even for an empty table, so there is a row to unwrap.
    auto count = [&] { return (*db->query_one("SELECT COUNT(*) FROM t"))->integer(0); };
    {
        // This transaction leaves its scope without commit(), so its insert must be gone
        // afterwards.
        Transaction tx(*db);
        ASSERT_TRUE(tx.begun());
        ASSERT_TRUE(db->run("INSERT INTO t(v) VALUES(1)"));
    }
    EXPECT_EQ(count(), 0);
    {
        Transaction tx(*db);
        ASSERT_TRUE(db->run("INSERT INTO t(v) VALUES(1)"));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(count(), 1);

    // The inner transaction commits while the outer is still open, and the outer then returns an
    // error. That must undo the inner insert too, so the count stays 1 instead of reaching 2.
    auto outer = db->transaction([&]() -> Result<void> {
        Transaction inner(*db);
        EXPECT_TRUE(db->run("INSERT INTO t(v) VALUES(2)"));
        EXPECT_TRUE(inner.commit());
        return tl::unexpected(std::string("the caller gives up"));
    });
    EXPECT_FALSE(outer);
    EXPECT_EQ(count(), 1);
}

TEST(StorageImages, CopiesAndImagesReopenAndForeignBytesAreRefused) {
    auto db = memory_db();
    ASSERT_TRUE(db->run("INSERT INTO t(v) VALUES('kept')"));
    // The process id keeps test processes running at the same time off each other's file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("tovak-storage-copy-" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(file);
    ASSERT_TRUE(db->copy_into(file));
    // Emptying the source after the copy proves that the row read below comes from the copy.
    ASSERT_TRUE(db->run("DELETE FROM t"));
    auto copy = Database::open_untrusted_file(file);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ((*(*copy)->query_one("SELECT v FROM t"))->text(0), "kept");
    EXPECT_FALSE((*copy)->run("INSERT INTO t(v) VALUES('x')"));  // read only
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto image = (*copy)->serialize();
    ASSERT_TRUE(image) << image.error();
    auto reopened = Database::open_image(*image);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ((*(*reopened)->query_one("SELECT v FROM t"))->text(0), "kept");
    // The arrow reaches the unique_ptr, so this destroys the Database before its file is removed.
    copy->reset();
    std::filesystem::remove(file);

    // SQLite may look at the header only on the first read, so a refusal at opening and a failing
    // first query both pass.
    auto garbage = Database::open_image(std::string(4096, 'x'));
    EXPECT_TRUE(!garbage || !(*garbage)->query("SELECT * FROM sqlite_master"));
}

}  // namespace
}  // namespace tovak::storage
