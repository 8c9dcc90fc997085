// When a scheduled task runs, read from plain Chinese ("明天上午10点", "30分钟后", "每2小时",
// "每天早上8点", "工作日9:30", "每周五下午6点"), and the next run time of each form. Times of day
// are local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tovak::scheduler {

using TimePoint = std::chrono::system_clock::time_point;

enum class Repeat { Once = 0, EveryMinutes = 1, Daily = 2, Weekdays = 3, Weekly = 4 };

struct Schedule {
    Repeat repeat = Repeat::Once;
    // Once: the moment to run. EveryMinutes: the moment the interval counts from.
    std::int64_t at_ms = 0;
    int every_minutes = 0;
    int hour = 0;     // Daily, Weekdays, Weekly
    int minute = 0;   // Daily, Weekdays, Weekly
    int weekday = 0;  // Weekly: 0 Sunday … 6 Saturday, as in std::tm
};

// Reads a schedule; relative forms count from `now`. The error is a reply for the user that
// names the forms that can be read.
tl::expected<Schedule, std::string> parse_schedule(std::string_view text, TimePoint now);

// The first run strictly after `after`; nothing when a one-time schedule has passed.
std::optional<TimePoint> next_run_after(const Schedule& schedule, TimePoint after);

// "每天 08:00", "每30分钟", "工作日 09:30", "每周五 18:00", "一次：2026-12-15 10:00".
std::string describe_schedule(const Schedule& schedule);

// "2026-12-15 10:00（周二）" in local time.
std::string format_local_time(TimePoint time);

// Markdown list of the schedule forms, for help texts and refusals.
std::string schedule_forms_help();

std::int64_t to_millis(TimePoint time);
TimePoint from_millis(std::int64_t ms);

}  // namespace tovak::scheduler
