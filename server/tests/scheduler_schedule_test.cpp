/*
 * Tests the three steps of a schedule's life: reading it from Chinese text, finding its next run
 * and describing it again. Reading is given a fixed present, ten minutes before the end of a
 * month, so that day and month changes are exercised and results do not depend on the real date.
 * Small builders make the expected schedules for both tables and for the descriptions. Times are
 * built and compared in local time.
 */
#include "scheduler/schedule.h"

#include <gtest/gtest.h>

#include <ctime>

#include "local_time_support.h"

namespace tovak::scheduler {
namespace {

using testing_support::local;

// Saturday 2026-01-31 23:50: the next day is in the next month.
const TimePoint kNow = local(2026, 1, 31, 23, 50);

// A text and the schedule it must give when read at kNow.
struct ReadCase {
    std::string text;
    Schedule expected;
};

class ReadSchedule : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadSchedule, GivesTheForm) {
    auto read = parse_schedule(GetParam().text, kNow);
    // A refusal must end the test here, since the lines below use the value that a refusal does
    // not have.
    ASSERT_TRUE(read.has_value()) << read.error();
    const Schedule& want = GetParam().expected;
    EXPECT_EQ(read->repeat, want.repeat);
    EXPECT_EQ(read->at_ms, want.at_ms);
    EXPECT_EQ(read->every_minutes, want.every_minutes);
    EXPECT_EQ(read->hour, want.hour);
    EXPECT_EQ(read->minute, want.minute);
    EXPECT_EQ(read->weekday, want.weekday);
}

// The fields are the repeat kind, a time in milliseconds, an interval in minutes, then hour,
// minute and weekday. A one-time schedule uses only the first two; the unused ones are zero, and
// the read test checks that they are.
Schedule once(TimePoint at) { return {Repeat::Once, to_millis(at), 0, 0, 0, 0}; }
// The time field holds the start that the interval is counted from, here the moment of reading.
Schedule every(int minutes) { return {Repeat::EveryMinutes, to_millis(kNow), minutes, 0, 0, 0}; }
// Weekdays count from Sunday as 0, so Friday is 5. Kinds that ignore the weekday also carry 0.
Schedule at(Repeat repeat, int hour, int minute, int weekday = 0) {
    return {repeat, 0, 0, hour, minute, weekday};
}

// The word for the part of day decides the hour: 3 in the afternoon is 15 and 10 in the evening is
// 22, but 12 at noon stays 12 and 2 at night stays 2. 23:55 is still ahead of 23:50, so it stays
// today. Hours are stored as minutes, two of them as 120.
INSTANTIATE_TEST_SUITE_P(
    Forms, ReadSchedule,
    ::testing::Values(ReadCase{"30分钟后", once(kNow + std::chrono::minutes(30))},
                      ReadCase{"2小时以后", once(kNow + std::chrono::hours(2))},
                      ReadCase{"半小时后", once(kNow + std::chrono::minutes(30))},
                      ReadCase{"明天上午10点", once(local(2026, 2, 1, 10, 0))},
                      ReadCase{"后天 20:30", once(local(2026, 2, 2, 20, 30))},
                      ReadCase{"今天23点55分", once(local(2026, 1, 31, 23, 55))},
                      // A bare time of day that has passed today means tomorrow.
                      ReadCase{"8点", once(local(2026, 2, 1, 8, 0))},
                      ReadCase{"12月20日9点", once(local(2026, 12, 20, 9, 0))},
                      ReadCase{"2027-01-05 08:00", once(local(2027, 1, 5, 8, 0))},
                      ReadCase{"每30分钟", every(30)}, ReadCase{"每隔2小时", every(120)},
                      ReadCase{"每小时", every(60)},
                      ReadCase{"每天早上8点", at(Repeat::Daily, 8, 0)},
                      ReadCase{"每天下午3点半", at(Repeat::Daily, 15, 30)},
                      ReadCase{"每天晚上十点", at(Repeat::Daily, 22, 0)},
                      ReadCase{"每天中午12点", at(Repeat::Daily, 12, 0)},
                      ReadCase{"每天夜里2点", at(Repeat::Daily, 2, 0)},
                      ReadCase{"工作日上午9点", at(Repeat::Weekdays, 9, 0)},
                      ReadCase{"每个工作日18:00", at(Repeat::Weekdays, 18, 0)},
                      ReadCase{"每周五下午6点", at(Repeat::Weekly, 18, 0, 5)},
                      ReadCase{"每星期天 9:15", at(Repeat::Weekly, 9, 15, 0)}));

// Each text fails in its own way, such as no time, an eighth weekday, a zero interval, hour 25,
// words left over, a number without a unit or month 13. The error must then quote a form that
// works.
TEST(ReadSchedule, RefusalsNameTheFormsOrThePassedTime) {
    for (const std::string text : {"", "每天", "每周八9点", "下周", "每0分钟", "明天25点",
                                   "每天8点以后再说", "昨天10点", "每天8", "13月1日8点"}) {
        auto read = parse_schedule(text, kNow);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_NE(read.error().find("每天早上8点"), std::string::npos) << text << read.error();
    }
    // A full date is not moved forward as a bare time of day is. It is refused with its own
    // message, which repeats the time that was understood.
    auto past = parse_schedule("2026-01-31 10:00", kNow);
    ASSERT_FALSE(past.has_value());
    EXPECT_NE(past.error().find("已经过去"), std::string::npos);
    EXPECT_NE(past.error().find("2026-01-31 10:00"), std::string::npos);
}

// Times beyond what the clock can hold would wrap round into the past or a wrong day.
TEST(ReadSchedule, TimesTooFarAheadAreRefused) {
    // A signed 64-bit count of nanoseconds since 1970 ends in 2262, and 100000 days from kNow is
    // already near the end of 2299.
    for (const std::string text : {"100000天后", "202705-01-05 08:00", "2300年1月1日8点"}) {
        auto read = parse_schedule(text, kNow);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_NE(read.error().find("时间太远了"), std::string::npos) << text << read.error();
    }
    // A distant year that the clock can hold must still be accepted, so the limit may not be drawn
    // too tightly.
    auto far = parse_schedule("2100-01-01 08:00", kNow);
    ASSERT_TRUE(far.has_value()) << far.error();
    EXPECT_EQ(far->at_ms, to_millis(local(2100, 1, 1, 8, 0)));
}

// An empty next time means that the schedule does not fire again. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct NextCase {
    std::string name;
    Schedule schedule;
    TimePoint after;
    std::optional<TimePoint> next;
};

class NextRun : public ::testing::TestWithParam<NextCase> {};

TEST_P(NextRun, IsTheFirstOccurrenceAfter) {
    const auto next = next_run_after(GetParam().schedule, GetParam().after);
    ASSERT_EQ(next.has_value(), GetParam().next.has_value());
    if (next) {
        // Comparing the formatted times makes a failure readable as a date and weekday.
        EXPECT_EQ(format_local_time(*next), format_local_time(*GetParam().next));
    }
}

// The next run is strictly later than the given time, so a daily task asked at its own minute
// gives tomorrow and a one-time task gives nothing. Intervals keep to their start: every 30
// minutes from 23:50 gives 00:20 and 00:50, so asking at 00:21 gives 00:50, not 00:51.
INSTANTIATE_TEST_SUITE_P(
    AcrossDaysAndMonths, NextRun,
    ::testing::Values(
        NextCase{"DailyIntoNextMonth", at(Repeat::Daily, 8, 0), kNow, local(2026, 2, 1, 8, 0)},
        NextCase{"DailyLaterToday", at(Repeat::Daily, 23, 55), kNow, local(2026, 1, 31, 23, 55)},
        NextCase{"DailyAtItsOwnTimeIsTomorrow", at(Repeat::Daily, 23, 50), kNow,
                 local(2026, 2, 1, 23, 50)},
        NextCase{"DailyIntoNextYear", at(Repeat::Daily, 0, 0), local(2026, 12, 31, 23, 59),
                 local(2027, 1, 1, 0, 0)},
        NextCase{"WeekdaysSkipTheWeekend", at(Repeat::Weekdays, 9, 0), local(2026, 1, 30, 10, 0),
                 local(2026, 2, 2, 9, 0)},
        NextCase{"WeeklySundayIntoNextMonth", at(Repeat::Weekly, 9, 15, 0), kNow,
                 local(2026, 2, 1, 9, 15)},
        NextCase{"WeeklyFridayAWeekLater", at(Repeat::Weekly, 18, 0, 5), local(2026, 1, 30, 18, 0),
                 local(2026, 2, 6, 18, 0)},
        NextCase{"EveryCountsFromItsStart", every(30), local(2026, 2, 1, 0, 21),
                 local(2026, 2, 1, 0, 50)},
        NextCase{"EveryOnItsBeat", every(30), kNow + std::chrono::minutes(30),
                 kNow + std::chrono::minutes(60)},
        NextCase{"OnceAhead", once(local(2026, 2, 1, 10, 0)), kNow, local(2026, 2, 1, 10, 0)},
        NextCase{"OncePassed", once(local(2026, 2, 1, 10, 0)), local(2026, 2, 1, 10, 0),
                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Hours and minutes are padded to two digits, and an interval of whole hours is given in hours, so
// 120 minutes reads as 2 hours.
TEST(DescribeSchedule, SaysEachForm) {
    EXPECT_EQ(describe_schedule(at(Repeat::Daily, 8, 0)), "每天 08:00");
    EXPECT_EQ(describe_schedule(at(Repeat::Weekdays, 9, 30)), "工作日 09:30");
    EXPECT_EQ(describe_schedule(at(Repeat::Weekly, 18, 5, 5)), "每周五 18:05");
    EXPECT_EQ(describe_schedule(every(30)), "每30分钟");
    EXPECT_EQ(describe_schedule(every(120)), "每2小时");
    EXPECT_EQ(describe_schedule(once(local(2026, 2, 1, 10, 0))), "一次：2026-02-01 10:00（周日）");
}

}  // namespace
}  // namespace tovak::scheduler
