#pragma once

#include <string_view>

#include "desktop/user_paths.h"
#include "ports/agent_services.h"

namespace tovak::agents {

// The system prompt of the plain chat.
inline constexpr std::string_view kSystemPrompt =
    "你是 Tovak助手，运行在用户电脑上的桌面 AI 助手。回答准确、简洁，默认使用简体中文；"
    "用户使用其他语言时用同样的语言回答。需要时使用 Markdown。";

// Kind "0": the system prompt, `extra_context` (when not empty) as a system message, the turn's
// history and its input with the pictures the user attached to it (found in `folders`), sent to
// the current provider and streamed into the reply. A provider failure ends the reply with its
// explanation.
void relay_to_model(const ports::Turn& turn, ports::ReplyWriter& out, ports::ModelClient& model,
                    std::string_view extra_context, const desktop::UserFolders& folders);

}  // namespace tovak::agents
