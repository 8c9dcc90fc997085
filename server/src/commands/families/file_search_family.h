// 文件搜索: "搜索…的文件" and the conditions chained after it ("文件小于10KB", "目录为“桌面”", …).
#pragma once

#include <memory>

#include "commands/command_family.h"
#include "commands/families/file_search.h"

namespace tovak::commands {

std::unique_ptr<CommandFamily> make_file_search_family(FileSearchLimits limits = {});

}  // namespace tovak::commands
