#pragma once

#include "http/route_table.h"
#include "storage/database.h"

namespace tovak::mail {

// The settings page's mail routes: `/v0/mail/account` (GET the form with the password masked,
// POST to save it) and `/v0/mail/test` (POST a form: logs in to IMAP and SMTP, each answered).
void register_mail_routes(http::RouteTable& table, storage::Database& db);

}  // namespace tovak::mail
