// 工具: Get/Post requests with the chain's cookies, headers and certificate setting; 加密/解密 of
// texts and files with a passphrase; saving the previous step's result to a file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "commands/command_family.h"
#include "desktop/user_paths.h"
#include "outgoing/checked_request.h"

namespace tovak::commands {

struct ToolsSettings {
    outgoing::HttpLimits http;
    std::size_t max_file_bytes = 100 * 1024 * 1024;  // files read to encrypt, decrypt or upload
};

std::unique_ptr<CommandFamily> make_tools_family(ToolsSettings settings = {});

}  // namespace tovak::commands
