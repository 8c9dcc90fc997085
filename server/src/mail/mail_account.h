// The one mail account: where its IMAP and SMTP servers are and how to log in. Kept in the
// server's database (table "mail_account", which backups leave out); the password is never
// shown or logged: the settings page gets a mask, and a save that posts the mask back keeps it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "storage/database.h"

namespace tovak::mail {

// How the connections are secured: in the clear, upgraded with STARTTLS (required, never
// dropped silently), or TLS from the first byte (IMAPS, SMTPS).
enum class TlsMode { None, StartTls, Implicit };

struct MailAccount {
    std::string address;  // the sender address of mail sent
    std::string imap_host;
    int imap_port = 993;
    std::string smtp_host;
    int smtp_port = 465;
    TlsMode tls = TlsMode::Implicit;
    std::string user;
    std::string password;

    bool complete() const;
};

std::string_view tls_name(TlsMode mode);
std::optional<TlsMode> tls_from_name(std::string_view name);

// What the settings page shows of a stored password.
std::string mask_password(std::string_view password);

class MailAccountStore {
  public:
    explicit MailAccountStore(storage::Database& db) : db_(db) {}

    // The account, or nothing while none was saved.
    storage::Result<std::optional<MailAccount>> load();

    // The form the settings page shows: every field, the password masked.
    nlohmann::json describe();

    // Applies the page's form (the fields of `describe`); the reply is `describe()` after the
    // save, or {"err": "…"} saying what is wrong.
    nlohmann::json save_form(const nlohmann::json& form);

    // The account the page's form describes without saving it (for "测试连接" before saving):
    // the stored password when the form posts the mask back.
    tl::expected<MailAccount, std::string> account_from_form(const nlohmann::json& form);

  private:
    storage::Result<void> ensure_schema();
    storage::Result<void> store(const MailAccount& account);

    storage::Database& db_;
};

}  // namespace tovak::mail
