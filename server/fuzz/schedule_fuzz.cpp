// libFuzzer target for the schedule reader ("明天上午10点", "每隔30分钟", "每周五下午6点半"…):
// a text is read as a schedule or refused with a reply, and every schedule it reads lies ahead,
// has a next run after now and can be described.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "scheduler/schedule.h"
#include "util/checked_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Local times as a user in China reads them, whatever the machine is set to.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Schedules arrive in JSON strings: always UTF-8.
    if (!util::is_valid_utf8(text)) return 0;
    const scheduler::TimePoint now = scheduler::from_millis(1'798'000'000'000);  // 2026-12-23

    const auto schedule = scheduler::parse_schedule(text, now);
    if (!schedule) {
        if (schedule.error().empty()) std::abort();
        return 0;
    }
    const scheduler::Schedule& s = *schedule;
    if (s.hour < 0 || s.hour > 23 || s.minute < 0 || s.minute > 59) std::abort();
    if (s.weekday < 0 || s.weekday > 6) std::abort();
    if (s.repeat == scheduler::Repeat::EveryMinutes && s.every_minutes <= 0) std::abort();
    const auto next = scheduler::next_run_after(s, now);
    if (!next || *next <= now) std::abort();  // a schedule just read always runs again
    (void)scheduler::next_run_after(s, *next);
    if (scheduler::describe_schedule(s).empty()) std::abort();
    (void)scheduler::format_local_time(*next);
    return 0;
}
