/*
 * Formats a time point as local date and time, to the second, so two calls within one second give
 * the same text.
 */
#include "util/file_stamp.h"

#include <ctime>

namespace tovak::util {

std::string file_stamp(std::chrono::system_clock::time_point at, char separator) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    localtime_r(&t, &tm);
    const std::string format = std::string("%Y%m%d") + separator + "%H%M%S";
    char text[32];
    std::strftime(text, sizeof text, format.c_str(), &tm);
    return text;
}

}  // namespace tovak::util
