#pragma once

#include <chrono>
#include <string>

namespace tovak::util {

// The local time as files the server makes carry it in their names: "20261214_211445", or with
// another `separator` between the date and the time.
std::string file_stamp(std::chrono::system_clock::time_point at, char separator = '_');

}  // namespace tovak::util
