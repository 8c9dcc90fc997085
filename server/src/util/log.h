#pragma once

#include <filesystem>
#include <string_view>

namespace tovak::log {

// Server log. Lines carry a time stamp and a level. Callers must never pass request keys,
// API keys or message texts: log what happened and sizes, not contents.
void open_file(const std::filesystem::path& file);
void close_file();

void info(std::string_view line);
void warn(std::string_view line);
void error(std::string_view line);

}  // namespace tovak::log
