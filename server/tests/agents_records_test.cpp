/*
 * Checks how dated user texts are stored, indexed and searched, and the text functions that this
 * rests on. A text added through RecordStore is also entered in the full-text table
 * user_records_fts, whose shadow column holds it with CJK characters spaced apart and whose pairs
 * column holds neighbouring characters joined in twos. Queries are built to look in one column or
 * the other. The fixture's tests share five starting records, while the ranking, pair and rebuild
 * tests fill databases of their own. The last tests call the text functions directly, without a
 * database.
 */
#include <gtest/gtest.h>

#include "agents/records.h"
#include "agents/user_data.h"
#include "agents_test_support.h"
#include "storage/statement.h"
#include "util/search_text.h"
#include "util/text.h"

namespace tovak::agents {
namespace {

using testing_support::user_data_db;
using util::cjk_pairs;
using util::cjk_spaced;
using util::fts_match_query;
using util::fts_phrase_query;
using util::search_terms;

class RecordStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = user_data_db();
        // All five get the same event date and creation time, so only the order of insertion tells
        // them apart when they are listed.
        for (const char* text :
             {"上个月12号我买了3个橙子，花费了9元钱。", "上个月15号我买了3个苹果，花费了10元钱。",
              "本月1号我买了3根香蕉，花费了5元钱。", "Meeting with Alice about the budget",
              "子橙汁不是橙子"}) {
            with([&](RecordStore& store) {
                ASSERT_TRUE(store.add(text, "2026-03-01", 1000).has_value());
            });
        }
    }
    // A fresh store is built over the one database for each call, so whatever a later call sees
    // was kept by the database and not by the store object.
    template <typename F>
    void with(F&& f) {
        RecordStore store(*db_);
        f(store);
    }
    // The limit of 10 is above the number of records these tests hold, so the size of the result
    // is the full hit count. A failed search is reported here and then gives an empty list.
    std::vector<std::string> phrase(const std::string& text) {
        std::vector<std::string> out;
        with([&](RecordStore& store) {
            auto found = store.search_phrase(text, 10);
            // The message is evaluated only when the check fails, so error() is not asked of a
            // result that holds a value.
            EXPECT_TRUE(found.has_value()) << found.error();
            if (found) {
                for (const auto& r : *found) out.push_back(r.text);
            }
        });
        return out;
    }
    std::unique_ptr<storage::Database> db_;
};

TEST_F(RecordStoreTest, FindsChineseWordsOfTwoCharactersAndOtherScripts) {
    // Letter case is ignored, so "alice" finds "Alice". A query may mix digits and characters:
    // 买了3个 matches the first two records but not the third, which has 买了3根.
    struct Case {
        const char* query;
        std::size_t hits;
    } cases[] = {
        {"橙子", 2},  // both texts with 橙 followed by 子
        {"子橙", 1},  // only the text where 子 comes right before 橙
        {"苹果", 1},  {"香蕉", 1},   {"花费", 3},    {"西瓜", 0},
        {"alice", 1}, {"BUDGET", 1}, {"买了3个", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(phrase(c.query).size(), c.hits) << c.query;
    }
}

TEST_F(RecordStoreTest, QueryTextNeverActsAsSearchSyntax) {
    // Passed on raw, these would be FTS5 operators, unbalanced quotes, a column filter or SQL.
    // Both search paths must answer without an error, which shows that the text was quoted or cut
    // into words before it reached the query parser.
    for (const char* hostile : {"\"", "橙子\" OR \"苹果", "NEAR(a b)", "*", "a AND", "-香蕉", "^橙",
                                "col:橙子", "'; DROP TABLE user_records; --"}) {
        with([&](RecordStore& store) {
            auto found = store.search_phrase(hostile, 10);
            EXPECT_TRUE(found.has_value()) << hostile << ": " << found.error();
            auto loose = store.search(hostile, 10);
            EXPECT_TRUE(loose.has_value()) << hostile << ": " << loose.error();
        });
    }
    // A quoted OR in the text is matched literally, not as two phrases.
    EXPECT_TRUE(phrase("橙子\" OR \"苹果").empty());
    with([&](RecordStore& store) { EXPECT_EQ(store.count().value(), 5); });
}

// Cut into overlapping pairs, the question shares 上个, 个月, 橙子 and 子花 (across the comma) with the
// first record, but only 上个 and 个月 with the second, so the first must lead.
TEST_F(RecordStoreTest, QuestionSearchRanksTheBestMatchFirst) {
    with([&](RecordStore& store) {
        auto found = store.search("我上个月买橙子花了多少钱？", 10);
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_FALSE(found->empty());
        EXPECT_EQ(found->front().text, "上个月12号我买了3个橙子，花费了9元钱。");
        // No pair of this text occurs in a record. That is an empty answer, not an error.
        auto none = store.search("完全无关的天气", 10);
        ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(none->empty());
    });
}

// A question is answered from the newest records that match any of its words, at most a
// couple of thousand, ranked there by how rare the words each holds are: the cost stays the
// same however many records match in all.
TEST(RecordSearch, RareWordsRankFirstAndAreFoundBeyondTheCommonWordsNewestMatches) {
    auto db = user_data_db();
    RecordStore store(*db);
    {
        // add joins a transaction that is already open, so the 2502 inserts are committed once
        // instead of one by one.
        storage::Transaction tx(*db);
        ASSERT_TRUE(store.add("最早那天吃了榴莲", "2026-01-01", 1).has_value());
        for (int i = 0; i < 2500; ++i) {
            ASSERT_TRUE(store.add("今天吃了苹果" + std::to_string(i), "2026-01-02", 2).has_value());
            // Only 99 records follow this one, which keeps it among the newest matches of the
            // common word, while the first record has 2501 newer ones in front of it.
            if (i == 2400) {
                ASSERT_TRUE(store.add("吃了榴莲和苹果", "2026-01-03", 3).has_value());
            }
        }
        ASSERT_TRUE(tx.commit().has_value());
    }
    // 榴莲 is in 2 of the 2502 records and 苹果 in 2501. The record with both words comes first, then
    // the one with the rare word alone, then the common matches by age.
    auto found = store.search("苹果和榴莲", 5);
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->size(), 5u);
    EXPECT_EQ(found->front().text, "吃了榴莲和苹果");
    // The oldest record lies far behind 2500 newer records of the common word, yet the rare word
    // it holds weighs more than the common one.
    EXPECT_EQ((*found)[1].text, "最早那天吃了榴莲");
    EXPECT_EQ((*found)[2].text, "今天吃了苹果2499");  // then the newest of the common matches
    auto rare = store.search("榴莲", 5);
    ASSERT_TRUE(rare.has_value());
    EXPECT_EQ(rare->size(), 2u);
}

// A two-character term is looked up as one pair token; it must find exactly the records the phrase
// of its two characters finds in the spaced copy: across punctuation, never across a word or digit.
TEST(RecordSearch, APairTokenFindsWhatThePhraseOfItsTwoCharactersFinds) {
    auto db = user_data_db();
    RecordStore store(*db);
    // The ids run from 1 in this order, and the expected lists below rely on that.
    const std::vector<std::string> texts = {"上个月买的", "在网上，个人用", "上3个",    "个上",
                                            "上 个",      "上abc个",        "上「个」", "上个上个"};
    for (const auto& text : texts) ASSERT_TRUE(store.add(text, "2026-03-01", 1).has_value());
    // Asks the index directly, without the store's ranking or limit, and sorts by rowid so that
    // two result lists can be compared as they are.
    const auto ids_of = [&](const std::string& match) {
        const auto rows = db->query(
            "SELECT rowid FROM user_records_fts WHERE user_records_fts MATCH ?1 ORDER BY rowid",
            {match});
        EXPECT_TRUE(rows.has_value()) << match;
        std::vector<std::int64_t> ids;
        if (rows) {
            for (const auto& row : *rows) ids.push_back(row.integer(0));
        }
        return ids;
    };
    for (const std::string term : {"上个", "个上", "个人", "网上"}) {
        const auto by_pair = ids_of(fts_match_query(term));
        EXPECT_EQ(by_pair, ids_of("shadow : " + fts_phrase_query(term))) << term;
        // Without this check, two lookups that both find nothing would pass as equal.
        EXPECT_FALSE(by_pair.empty()) << term;
    }
    // A comma (2), a blank (5) and brackets (7) between the two characters still match. A digit
    // (3), a word (6) or the reverse order (4) do not.
    EXPECT_EQ(ids_of(fts_match_query("上个")), (std::vector<std::int64_t>{1, 2, 5, 7, 8}));
}

// Databases made before the pair column: the index is made again and filled from the records.
TEST(RecordSearch, AnIndexWithoutPairsIsRebuiltWhenTheDatabaseOpens) {
    auto db = storage::Database::open_in_memory().value();
    // The record already has an index entry, but one with only the spaced text, and the stored
    // version number is 2.
    ASSERT_TRUE(db->exec(R"sql(
        CREATE TABLE user_records(id INTEGER PRIMARY KEY AUTOINCREMENT, created_ms INTEGER NOT NULL,
                                  event_date TEXT NOT NULL, text TEXT NOT NULL);
        CREATE VIRTUAL TABLE user_records_fts USING fts5(shadow, tokenize = 'unicode61');
        CREATE TABLE schema_versions(module TEXT PRIMARY KEY, version INTEGER NOT NULL);
        INSERT INTO schema_versions VALUES('agents.records', 2);
        INSERT INTO user_records VALUES(1, 1, '2026-03-01', '上个月买了橙子');
        INSERT INTO user_records_fts(rowid, shadow) VALUES(1, '上 个 月 买 了 橙 子');
    )sql")
                    .has_value());
    ASSERT_TRUE(ensure_user_data_schema(*db).has_value());
    // 橙子 is looked up in the pairs column, which the old index lacks, so a hit means the existing
    // record was indexed again.
    auto found = RecordStore(*db).search("橙子多少钱", 5);
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().text, "上个月买了橙子");
    // A record added after the rebuild must reach the new index too, which makes two hits.
    ASSERT_TRUE(RecordStore(*db).add("又买了橙子", "2026-03-02", 2).has_value());
    EXPECT_EQ(RecordStore(*db).search("橙子", 5).value().size(), 2u);
}

TEST_F(RecordStoreTest, RemoveTakesTheRecordOutOfListAndIndex) {
    with([&](RecordStore& store) {
        auto latest = store.latest(10);
        ASSERT_TRUE(latest.has_value());
        ASSERT_EQ(latest->size(), 5u);
        EXPECT_EQ(latest->front().text, "子橙汁不是橙子");  // same date: newest insertion first
        const auto id = latest->front().id;
        EXPECT_TRUE(store.remove(id).value());
        // Removing an id that is already gone succeeds with false. An error would make value()
        // throw.
        EXPECT_FALSE(store.remove(id).value());
        EXPECT_EQ(store.count().value(), 4);
    });
    EXPECT_TRUE(phrase("子橙").empty());
    // The removed record also held 橙子, so the count falls from 2 to 1.
    EXPECT_EQ(phrase("橙子").size(), 1u);
}

TEST_F(RecordStoreTest, ListOrdersByEventDate) {
    with([&](RecordStore& store) {
        // This record is created later than the first five, yet its 2020 date puts it behind them,
        // outside the two asked for.
        ASSERT_TRUE(store.add("很久以前的事", "2020-01-01", 2000).has_value());
        ASSERT_TRUE(store.add("未来的事", "2030-01-01", 3000).has_value());
        auto latest = store.latest(2);
        ASSERT_TRUE(latest.has_value());
        ASSERT_EQ(latest->size(), 2u);
        EXPECT_EQ((*latest)[0].text, "未来的事");
        EXPECT_EQ((*latest)[1].event_date, "2026-03-01");
    });
}

TEST_F(RecordStoreTest, JoinsTheCallersTransaction) {
    auto add = [&](const char* text) {
        return RecordStore(*db_).add(text, "2026-03-02", 1).has_value();
    };
    // Returning an error from the callback rolls the transaction back. add must not commit by
    // itself, or the record would outlive it.
    auto rolled_back = db_->transaction([&]() -> storage::Result<void> {
        EXPECT_TRUE(add("回滚的西瓜"));
        return tl::unexpected(std::string("caller gives up"));
    });
    EXPECT_FALSE(rolled_back.has_value());
    EXPECT_TRUE(phrase("西瓜").empty());

    ASSERT_TRUE(db_->transaction([&]() -> storage::Result<void> {
        EXPECT_TRUE(add("提交的西瓜"));
        return {};
    }));
    EXPECT_EQ(phrase("西瓜").size(), 1u);
    with([&](RecordStore& store) { EXPECT_EQ(store.count().value(), 6); });
}

TEST(RecordText, SplitsIntoSentences) {
    // The end mark stays with its sentence, blanks and line breaks around it are dropped, and a
    // tail without a mark still counts.
    EXPECT_EQ(split_sentences("本月1号我买了香蕉。本月3号我买了菠萝！\n  好吃吗？还行"),
              (std::vector<std::string>{"本月1号我买了香蕉。", "本月3号我买了菠萝！", "好吃吗？",
                                        "还行"}));
    EXPECT_TRUE(split_sentences(" \n 　\n").empty());
}

TEST(RecordText, ResolvesDatesAgainstToday) {
    // tm counts years from 1900 and months from 0. The other fields stay zero, so the weekday is
    // not filled in.
    auto day = [](int y, int m, int d) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        return tm;
    };
    // Today is often the 31st on purpose: lowering just the month would give 31 February, which
    // normalises to 3 March. A text without a usable date, such as month 13 or a plain amount,
    // resolves to today.
    struct Case {
        const char* sentence;
        std::tm today;
        const char* expected;
    } cases[] = {
        {"上个月12号我买了3个橙子", day(2026, 3, 31), "2026-02-12"},
        {"上月十五日交了房租", day(2026, 3, 31), "2026-02-15"},
        {"上个月31号", day(2026, 3, 31), "2026-03-31"},  // February has no 31st: today
        {"上个月5号", day(2026, 1, 10), "2025-12-05"},
        {"本月1号我买了香蕉", day(2026, 3, 31), "2026-03-01"},
        {"这个月二十号发工资", day(2026, 3, 31), "2026-03-20"},
        {"昨天下雨", day(2026, 3, 1), "2026-02-28"},
        {"前天", day(2026, 3, 1), "2026-02-27"},
        {"3月1号开会", day(2026, 3, 31), "2026-03-01"},
        {"5月1日去旅游", day(2026, 3, 31), "2025-05-01"},  // still to come this year: last year's
        {"十二月五号", day(2026, 3, 31), "2025-12-05"},
        {"13月1号", day(2026, 3, 31), "2026-03-31"},
        {"买了3个橙子", day(2026, 3, 31), "2026-03-31"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_event_date(c.sentence, c.today), c.expected) << c.sentence;
    }
}

TEST(RecordText, SearchTermsAndShadowText) {
    EXPECT_EQ(cjk_spaced("买了3个橙子abc"), "买 了 3 个 橙 子 abc");
    // Runs of CJK characters become overlapping pairs and a lone character stays as it is. Words
    // are lowercased first, so Apple and apple leave one term.
    EXPECT_EQ(search_terms("橙子多少钱? Apple apple 我"),
              (std::vector<std::string>{"橙子", "子多", "多少", "少钱", "apple", "我"}));
    // Quoted, with quotes doubled: nothing in the user's text acts as query syntax.
    EXPECT_EQ(fts_phrase_query("橙子"), "\"橙 子\"");
    EXPECT_EQ(fts_phrase_query("a\" OR b"), "\"a\"\" OR b\"");
    // Pairs of characters that follow each other with only blanks or punctuation between them.
    EXPECT_EQ(cjk_pairs("买了3个橙子，花 钱abc吗"), "买了 个橙 橙子 子花 花钱");
    // Exactly two CJK characters go to the pairs column as one token. One character or a longer
    // mixed text becomes a phrase on the spaced copy, and a blank text gives an empty query.
    EXPECT_EQ(fts_match_query("橙子"), "pairs : \"橙子\"");
    EXPECT_EQ(fts_match_query("橙"), "shadow : \"橙\"");
    EXPECT_EQ(fts_match_query("买了3个"), "shadow : \"买 了 3 个\"");
    EXPECT_EQ(fts_match_query(" "), "");
}

TEST(RecordText, ActionLinksKeepLabelAndPayloadInside) {
    // An unescaped ] would end the label and a bare ) the target. The payload is percent-encoded
    // byte by byte in UTF-8, so 文 becomes %E6%96%87.
    EXPECT_EQ(util::action_link("a]b", "copy", "/x (1)/y's 文.txt"),
              "[a\\]b](copy@%2Fx%20%281%29%2Fy%27s%20%E6%96%87.txt)");
    EXPECT_EQ(util::escape_markdown("[x](y) *z* <b>"), "\\[x\\]\\(y\\) \\*z\\* \\<b\\>");
}

}  // namespace
}  // namespace tovak::agents
