/*
 * Checks phrase learning in three steps: parsing 【phrase】==【meaning】 lines into pairs or rejected
 * lines, keeping pairs in a database, and putting meanings in place of phrases in a text. Parsing
 * and substitution run through tables of inputs. The store test works on a new in-memory database,
 * where later calls see what earlier ones wrote. Store and substitution agree on one rule: a
 * longer phrase goes before a shorter one.
 */
#include <gtest/gtest.h>

#include "agents/learning.h"
#include "agents_test_support.h"

namespace tovak::agents {
namespace {

TEST(LearningParse, ReadsOnePairPerLine) {
    struct Case {
        const char* line;
        const char* phrase;  // nullptr: rejected
        const char* meaning;
    } cases[] = {
        {"【打开邮箱】==【查看邮箱】", "打开邮箱", "查看邮箱"},
        {"  【 打开邮箱 】 == 【 查看邮箱 】  ", "打开邮箱", "查看邮箱"},
        {"【查文档】＝＝【搜索“文档”目录下的文件】", "查文档", "搜索“文档”目录下的文件"},
        {"【a==b】==【c】", "a==b", "c"},
        {"【】==【查看邮箱】", nullptr, nullptr},
        {"【打开邮箱】==【】", nullptr, nullptr},
        {"【打开邮箱】=【查看邮箱】", nullptr, nullptr},
        {"打开邮箱==查看邮箱", nullptr, nullptr},
        {"【打开邮箱】==【查看邮箱", nullptr, nullptr},
        {"【打开邮箱】==【查看邮箱】多余", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_learning_input(c.line);
        if (c.phrase) {
            // Asserted, not just expected: pairs[0] is read next and needs an element.
            ASSERT_EQ(parsed.pairs.size(), 1u) << c.line;
            EXPECT_EQ(parsed.pairs[0].phrase, c.phrase);
            EXPECT_EQ(parsed.pairs[0].meaning, c.meaning);
            EXPECT_TRUE(parsed.rejected_lines.empty());
        } else {
            EXPECT_TRUE(parsed.pairs.empty()) << c.line;
            EXPECT_EQ(parsed.rejected_lines.size(), 1u) << c.line;
        }
    }
}

TEST(LearningParse, MixedLinesKeepTheirOrderAndSkipBlankLines) {
    // The first line ends in \r\n, the second is blank and lands in neither list, and the third is
    // rejected without stopping the fourth.
    const auto parsed = parse_learning_input("【一】==【1】\r\n\n随便说说\n【二】==【2】\n");
    ASSERT_EQ(parsed.pairs.size(), 2u);
    EXPECT_EQ(parsed.pairs[0].phrase, "一");
    EXPECT_EQ(parsed.pairs[1].meaning, "2");
    EXPECT_EQ(parsed.rejected_lines, std::vector<std::string>{"随便说说"});
}

TEST(LearnedStoreTest, UpsertsAndListsLongestPhraseFirst) {
    auto db = testing_support::user_data_db();
    LearnedStore store(*db);
    ASSERT_TRUE(store.learn({{"邮箱", "查看邮箱"}, {"打开邮箱", "旧的解释"}}, 1).has_value());
    // Same phrase again: the old meaning is overwritten, so three pairs given leave two rows.
    ASSERT_TRUE(store.learn({{"打开邮箱", "查看邮箱"}}, 2).has_value());
    auto all = store.all();
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].phrase, "打开邮箱");
    EXPECT_EQ((*all)[0].meaning, "查看邮箱");
    EXPECT_TRUE(store.forget("邮箱").value());
    // Forgetting an unknown phrase is a successful call whose value is false.
    EXPECT_FALSE(store.forget("邮箱").value());
    ASSERT_TRUE(store.clear().has_value());
    EXPECT_TRUE(store.all()->empty());
}

TEST(LearnedSubstitution, ReplacesLongestPhrasesOnceWithoutLooping) {
    // 邮箱 stands before 打开邮箱 here, so the expected results need the longest match whatever the
    // order of the list.
    const std::vector<LearnedPair> pairs = {
        {"邮箱", "EMAIL"}, {"打开邮箱", "查看邮箱"}, {"a", "aa"}, {"橙", "X"}};
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"打开邮箱", "查看邮箱"},  // longest phrase wins, its meaning is not rescanned
        {"请打开邮箱和邮箱", "请查看邮箱和EMAIL"},
        {"aaa", "aaaaaa"},  // each "a" once; the "aa" it became is not rescanned
        {"橙子", "X子"},
        {"没有学过的话", "没有学过的话"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(substitute_learned(c.input, pairs), c.expected) << c.input;
    EXPECT_EQ(substitute_learned("打开邮箱", {}), "打开邮箱");
}

}  // namespace
}  // namespace tovak::agents
