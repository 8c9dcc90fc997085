/*
 * Serves the mail settings over HTTP: the stored account, saving a posted form, and trying the
 * logins a form describes. Each handler builds its own account store on the shared database, which
 * must outlive the route table. A failed login is still an ordinary JSON answer, with ok set to
 * false and a sentence for the user.
 */
#include "mail/mail_routes.h"

#include "mail/mail_account.h"
#include "mail/mail_client.h"
#include "mail/mail_texts.h"
#include "protocol/protocol.h"

namespace tovak::mail {

namespace {

// Parsing runs with exceptions off; malformed JSON, or JSON that is not an object, becomes an
// empty form.
nlohmann::json posted_form(const http::Request& request) {
    const auto form = nlohmann::json::parse(protocol::decode_body(request.body), nullptr, false);
    return form.is_object() ? form : nlohmann::json::object();
}

nlohmann::json outcome(const MailResult& result) {
    if (result) return {{"ok", true}, {"text", "连接成功，已登录"}};
    return {{"ok", false}, {"text", fault_text(result.error())}};
}

}  // namespace

void register_mail_routes(http::RouteTable& table, storage::Database& db) {
    table.add("GET", "/v0/mail/account", {.request_id = true}, [&db](const http::Request&) {
        return http::Response::enveloped_json(MailAccountStore(db).describe());
    });

    table.add("POST", "/v0/mail/account", {.request_id = true},
              [&db](const http::Request& request) {
                  return http::Response::enveloped_json(
                      MailAccountStore(db).save_form(posted_form(request)));
              });

    // Two logins that may each wait for a slow server: held apart from quick requests.
    table.add(
        "POST", "/v0/mail/test", {.request_id = true},
        [&db](const http::Request& request) {
            auto account = MailAccountStore(db).account_from_form(posted_form(request));
            if (!account) return http::Response::enveloped_json({{"err", account.error()}});
            MailClient client(*account, MailLimits{});
            // The checks are independent: SMTP is tried even when IMAP has failed.
            return http::Response::enveloped_json(
                {{"imap", outcome(client.check_imap())}, {"smtp", outcome(client.check_smtp())}});
        },
        http::Pool::Held);
}

}  // namespace tovak::mail
