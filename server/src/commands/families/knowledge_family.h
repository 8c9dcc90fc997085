// 知识库: the user's own documents, searched and asked about (知识库搜索, 知识库问答), and the
// folders they come from (添加知识库, 查看知识库).
#pragma once

#include <memory>
#include <string_view>

#include "commands/command_family.h"

namespace tovak::commands {

inline constexpr std::string_view kKnowledgeFamily = "知识库";

std::unique_ptr<CommandFamily> make_knowledge_family();

}  // namespace tovak::commands
