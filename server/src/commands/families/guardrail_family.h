// 安全护栏: "关闭安全护栏" (itself confirmed while the guardrail is on), "开启安全护栏" and
// "查看安全护栏".
#pragma once

#include <memory>

#include "commands/command_family.h"

namespace tovak::commands {

std::unique_ptr<CommandFamily> make_guardrail_family();

}  // namespace tovak::commands
