// 邮箱: the inbox of the account set in 设置 → 邮箱 (查看邮箱, 搜索邮件“…”, 阅读邮件“编号”,
// 标记邮件已读“编号”, 保存邮件附件“编号”“序号” into ~/Tovak/) and 发送邮件到“地址”, with
// 主题“…”, 内容```…``` and 附件“路径” (or 附件为上一步的文件) as its clauses.
#pragma once

#include <cstdint>
#include <memory>

#include "commands/command_family.h"
#include "mail/mail_client.h"

namespace tovak::commands {

struct MailFamilyLimits {
    mail::MailLimits mail{};
    std::uintmax_t max_attachment_bytes = 20ull * 1024 * 1024;  // a file attached to a mail
    std::size_t max_subject_chars = 200;
    std::size_t max_text_chars = 100000;
};

std::unique_ptr<CommandFamily> make_mail_family(MailFamilyLimits limits = {});

}  // namespace tovak::commands
