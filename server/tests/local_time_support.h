// Local wall-clock times for schedule tests, as a user means them.
#pragma once

#include <ctime>

#include "scheduler/schedule.h"

namespace tovak::testing_support {

inline scheduler::TimePoint local(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace tovak::testing_support
