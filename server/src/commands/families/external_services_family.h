// 外部服务: the provider's models (查看大模型, 切换大模型“…”, 询问大模型“…”, 上传文件“…” for
// questions about a file, 生成语音, 生成图片, 修改图片, 合并图片), webhook robots (查看机器人,
// 添加机器人, 删除机器人, 将“…”发送给<robot>); the mail steps are the 邮箱 family's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "commands/command_family.h"
#include "commands/families/robots.h"

namespace tovak::commands {

struct ExternalServicesLimits {
    std::uintmax_t max_upload_bytes = 20ull * 1024 * 1024;      // a file chosen by 上传文件
    std::uintmax_t max_picture_bytes = 10ull * 1024 * 1024;     // a picture sent to a model
    std::uintmax_t max_text_file_bytes = 256ull * 1024;         // a text file put in a question
    std::uintmax_t max_robot_file_bytes = 20ull * 1024 * 1024;  // a file sent to a robot
    std::size_t max_message_chars = 5000;  // text read aloud or sent to a robot
    std::chrono::seconds download_timeout{60};
    WebhookOptions webhook{};
};

std::unique_ptr<CommandFamily> make_external_services_family(ExternalServicesLimits limits = {});

}  // namespace tovak::commands
