// The platform layer as the dispatcher fuzzer sees it: folders in a temporary tree, no display,
// no processes started.
#pragma once

#include <filesystem>

namespace tovak::fuzz_platform {

void configure(const std::filesystem::path& data_dir, const std::filesystem::path& home);

}  // namespace tovak::fuzz_platform
