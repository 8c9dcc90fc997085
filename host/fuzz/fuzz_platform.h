// The platform layer as the dispatcher fuzzer sees it: the real files, texts and digests
// (platform/linux/files.cpp and its neighbours without a toolkit), a home folder in a temporary
// tree, no display, no processes started.
#pragma once

#include <filesystem>

namespace tovak::fuzz_platform {

void configure(const std::filesystem::path& home);

}  // namespace tovak::fuzz_platform
