// Record search as a 对话 turn and 记录列表 use it, at 1 k, 100 k and 1 M records: p50 and p99
// of a search for a typical question, and of the list's first and a far page. The records are
// diary sentences of a few hundred kinds, so that a question matches a few percent of them.
//
//   make bench-record-search
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agents/records.h"
#include "agents/user_data.h"
#include "storage/database.h"
#include "storage/statement.h"

namespace fs = std::filesystem;
using namespace tovak;

namespace {

const std::vector<std::string> kItems = {"橙子",   "香蕉", "苹果", "牛奶", "面包", "咖啡", "电影票",
                                         "书",     "雨伞", "鞋子", "衬衫", "大米", "鸡蛋", "茶叶",
                                         "火车票", "药",   "电池", "花",   "蛋糕", "啤酒"};
const std::vector<std::string> kPlaces = {"超市", "菜市场", "商场", "网上",     "便利店",
                                          "书店", "药店",   "车站", "公司楼下", "小区门口"};
const std::vector<std::string> kPeople = {"妈妈", "同事", "老王", "小李", "孩子", "朋友"};

// One of four kinds of sentence, each equally likely, such as 我在超市买了3个苹果，花费了25元钱。 Both numbers are
// drawn before the kind is chosen, even where the sentence does not use them.
std::string sentence(std::mt19937& random) {
    // Both ends of the range are included, hence size - 1. The list must not be empty, or that
    // would wrap round to a huge index.
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    const int n = std::uniform_int_distribution<int>(1, 9)(random);
    const int yuan = std::uniform_int_distribution<int>(2, 300)(random);
    switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0:
            return "我在" + pick(kPlaces) + "买了" + std::to_string(n) + "个" + pick(kItems) +
                   "，花费了" + std::to_string(yuan) + "元钱。";
        // The two people are drawn apart, so they can be the same one.
        case 1:
            return "和" + pick(kPeople) + "去" + pick(kPlaces) + "，" + pick(kPeople) + "送了我" +
                   pick(kItems) + "。";
        case 2:
            return "给" + pick(kPeople) + "转账" + std::to_string(yuan) + "元，用于买" +
                   pick(kItems) + "。";
        default:
            return "记得提醒" + pick(kPeople) + "明天带" + pick(kItems) + "。";
    }
}

// Each question holds a word from the lists above, such as 橙子, 超市 or 小李, so there are records for
// it to match. A word that is changed there should be changed here too.
const std::vector<std::string> kQuestions = {"我上个月买橙子一共花了多少钱？",
                                             "最近在超市买了什么",
                                             "妈妈送了我什么",
                                             "给小李转账是为了什么",
                                             "我买过几次咖啡",
                                             "明天要提醒谁带雨伞",
                                             "在药店花了多少钱",
                                             "老王和我去过哪里",
                                             "电影票是什么时候买的",
                                             "这个月啤酒花了多少"};

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

// Passes the run's number to the operation and sorts the times. With 100 runs p50 is index 50 and
// p99 index 99; with 50 runs they are 25 and 49, so p99 is the slowest run here. At least one run
// is needed.
template <typename Operation>
Percentiles time_it(int runs, Operation operation) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        operation(i);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("tovak-record-search-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The fixed seed gives the same records on every run with the same library.
    std::mt19937 random(7);
    std::string json = "{";
    // Kept across sizes, so each one only adds the difference: 1000 records, then 99 000 more,
    // then 900 000 more. The sizes must therefore rise.
    int built = 0;
    auto db = storage::Database::open(dir / "records.db").value();
    if (!agents::ensure_user_data_schema(*db)) return 1;
    agents::RecordStore store(*db);
    for (const int size : {1000, 100000, 1000000}) {
        {
            // One transaction holds all the records added for a size, so they are not committed
            // one by one. The inner block ends it before anything is timed.
            storage::Transaction tx(*db);
            for (; built < size; ++built) {
                // Days stay within 1 to 28, which every month has, and months within 1 to 9, so
                // the fixed 0 before the month is right. Record 37 gets day 10 and month 2:
                // 2026-02-10.
                const int day = 1 + built % 28;
                const std::string date = "2026-0" + std::to_string(1 + built % 9) + "-" +
                                         (day < 10 ? "0" : "") + std::to_string(day);
                if (!store.add(sentence(random), date, built)) return 1;
            }
            if (!tx.commit()) return 1;
        }
        std::size_t matched = 0;
        // Each of the ten questions is asked ten times. A search returns at most 20 records, so
        // the total is at most 2000. value() throws if a search fails, so a failure is not timed
        // as a quick answer.
        const Percentiles search = time_it(100, [&](int i) {
            matched += store.search(kQuestions[static_cast<std::size_t>(i) % kQuestions.size()], 20)
                           .value()
                           .size();
        });
        const Percentiles first_page = time_it(50, [&](int) { (void)store.latest(20, 0); });
        // Starts halfway through the records: at 500, 50 000 and 500 000.
        const Percentiles far_page = time_it(50, [&](int) { (void)store.latest(20, size / 2); });
        std::printf(
            "%8d records: search p50 %.2f ms, p99 %.2f ms (%zu found); list first page "
            "p50 %.2f ms, page at the middle p50 %.2f ms\n",
            size, search.p50, search.p99, matched, first_page.p50, far_page.p50);
        // Only the opening brace is there before the first entry, so a length above 1 means a
        // comma is due.
        json += std::string(json.size() > 1 ? "," : "") + "\"" + std::to_string(size) +
                "\":{\"search_p50\":" + std::to_string(search.p50) +
                ",\"search_p99\":" + std::to_string(search.p99) +
                ",\"list_p50\":" + std::to_string(first_page.p50) +
                ",\"far_page_p50\":" + std::to_string(far_page.p50) + "}";
    }
    // Closes the database before its directory is removed; the store made from it is not used
    // after this.
    db.reset();
    fs::remove_all(dir);
    // Of the two closing braces one ends the sizes, which were left open above, and the other ends
    // the whole object.
    std::printf("BENCH_RESULT {\"bench\":\"record-search\",\"sizes\":%s}}\n", json.c_str());
    return 0;
}
