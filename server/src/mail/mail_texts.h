// The one sentence a user reads for each mail fault, for the mail route and the 邮箱 family alike:
// mail faults are put into words here, and only here.
#pragma once

#include <string>

#include "mail/mail_client.h"

namespace tovak::mail {

std::string fault_text(const MailFault& fault);

}  // namespace tovak::mail
