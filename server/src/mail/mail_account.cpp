/*
 * Keeps a single mail account in one database row and moves it between that row and a settings
 * form. A save lays the posted fields over the stored account, decides whether the password was
 * typed or is only the mask coming back, checks the result, writes it and answers with the masked
 * form. Loading and storing both run ensure_schema first, so neither has to come before the other.
 * The check belongs to the form path; store writes what it is given.
 */
#include "mail/mail_account.h"

#include "util/checked_input.h"
#include "util/log.h"

namespace tovak::mail {

namespace {

constexpr std::size_t kMaxFieldBytes = 512;
constexpr std::string_view kMask = "********";

std::optional<std::string> text_field(const nlohmann::json& form, const char* key) {
    const auto it = form.find(key);
    if (it == form.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Nothing means the key is absent and the stored port stays; -1 marks a value that is present but
// unusable, for the range test in check to refuse.
std::optional<int> port_field(const nlohmann::json& form, const char* key) {
    const auto it = form.find(key);
    if (it == form.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int>();
    if (!it->is_string()) return -1;
    const std::string text = it->get<std::string>();
    // Five digits at most keep std::stoi in range: "993" gives 993, "70000" gets through here and
    // is refused by check, "123456" becomes -1.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(text);
}

bool valid_host(std::string_view host) {
    // These characters would end or reshape the host part of the URL that the mail client builds
    // by plain concatenation.
    return !host.empty() && host.find_first_of(" \t/\\@?#") == std::string_view::npos;
}

tl::expected<void, std::string> check(const MailAccount& a) {
    for (const std::string* field :
         {&a.address, &a.imap_host, &a.smtp_host, &a.user, &a.password}) {
        if (field->size() > kMaxFieldBytes) return tl::unexpected(std::string("填写的内容过长"));
        if (!field->empty() && !util::is_printable_line(*field))
            return tl::unexpected(std::string("填写的内容含有无效字符"));
    }
    const std::size_t at = a.address.find('@');
    // Something must stand on both sides of the first @: in "@b" it is at 0, and in "a@" the
    // position after it equals the size, 2. Angle brackets are refused because the client puts its
    // own around the address when sending.
    if (at == std::string::npos || at == 0 || at + 1 == a.address.size() ||
        a.address.find_first_of(" <>,;\"") != std::string::npos)
        return tl::unexpected(std::string("请填写有效的邮箱地址，例如 name@example.com"));
    if (!valid_host(a.imap_host)) return tl::unexpected(std::string("请填写 IMAP 服务器地址"));
    if (!valid_host(a.smtp_host)) return tl::unexpected(std::string("请填写 SMTP 服务器地址"));
    for (int port : {a.imap_port, a.smtp_port}) {
        if (port < 1 || port > 65535)
            return tl::unexpected(std::string("端口需为 1 到 65535 之间的数字"));
    }
    return {};
}

}  // namespace

bool MailAccount::complete() const { return !imap_host.empty() && !smtp_host.empty(); }

std::string_view tls_name(TlsMode mode) {
    switch (mode) {
        case TlsMode::None:
            return "none";
        case TlsMode::StartTls:
            return "starttls";
        case TlsMode::Implicit:
            break;
    }
    return "tls";
}

std::optional<TlsMode> tls_from_name(std::string_view name) {
    // Searching through tls_name keeps the two directions in step, but a new mode has to be added
    // to this list as well or its name will not be recognised.
    for (TlsMode mode : {TlsMode::None, TlsMode::StartTls, TlsMode::Implicit}) {
        if (tls_name(mode) == name) return mode;
    }
    return std::nullopt;
}

std::string mask_password(std::string_view password) {
    // The mask has one length whatever the password's, and an empty password stays empty, so the
    // form shows only whether one is set.
    return password.empty() ? std::string() : std::string(kMask);
}

storage::Result<void> MailAccountStore::ensure_schema() {
    return db_.ensure_schema("mail_account",
                             "CREATE TABLE mail_account ("
                             " id INTEGER PRIMARY KEY CHECK (id = 1), address TEXT NOT NULL,"
                             " imap_host TEXT NOT NULL, imap_port INTEGER NOT NULL,"
                             " smtp_host TEXT NOT NULL, smtp_port INTEGER NOT NULL,"
                             " tls TEXT NOT NULL, user TEXT NOT NULL, password TEXT NOT NULL)");
}

storage::Result<std::optional<MailAccount>> MailAccountStore::load() {
    if (auto made = ensure_schema(); !made) return tl::unexpected(made.error());
    auto row = db_.query_one(
        "SELECT address, imap_host, imap_port, smtp_host, smtp_port, tls, user, password"
        " FROM mail_account WHERE id = 1");
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<MailAccount>();
    const auto& r = **row;
    MailAccount a;
    a.address = r.text(0);
    a.imap_host = r.text(1);
    a.imap_port = static_cast<int>(r.integer(2));
    a.smtp_host = r.text(3);
    a.smtp_port = static_cast<int>(r.integer(4));
    // A name in the row that matches no mode falls to Implicit, an encrypted choice, rather than
    // to clear text.
    a.tls = tls_from_name(r.text(5)).value_or(TlsMode::Implicit);
    a.user = r.text(6);
    a.password = r.text(7);
    return std::optional<MailAccount>(std::move(a));
}

storage::Result<void> MailAccountStore::store(const MailAccount& a) {
    if (auto made = ensure_schema(); !made) return tl::unexpected(made.error());
    // The fixed id 1 makes every save replace the same row; the table's CHECK admits no other.
    auto saved = db_.run(
        "INSERT OR REPLACE INTO mail_account(id, address, imap_host, imap_port, smtp_host,"
        " smtp_port, tls, user, password) VALUES(1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {a.address, a.imap_host, static_cast<std::int64_t>(a.imap_port), a.smtp_host,
         static_cast<std::int64_t>(a.smtp_port), std::string(tls_name(a.tls)), a.user, a.password});
    if (!saved) return tl::unexpected(saved.error());
    return {};
}

nlohmann::json MailAccountStore::describe() {
    // A failed load and an empty table both end as a default account here: empty texts, ports 993
    // and 465, and "tls".
    const MailAccount a = load().value_or(std::nullopt).value_or(MailAccount{});
    return {{"address", a.address},     {"imap_host", a.imap_host},
            {"imap_port", a.imap_port}, {"smtp_host", a.smtp_host},
            {"smtp_port", a.smtp_port}, {"tls", tls_name(a.tls)},
            {"user", a.user},           {"password", mask_password(a.password)}};
}

tl::expected<MailAccount, std::string> MailAccountStore::account_from_form(
    const nlohmann::json& form) {
    if (!form.is_object()) return tl::unexpected(std::string("请求内容无效"));
    auto stored = load();
    if (!stored) return tl::unexpected(std::string("读取邮箱设置失败"));
    const MailAccount before = stored->value_or(MailAccount{});
    MailAccount a = before;
    if (auto v = text_field(form, "address")) a.address = *v;
    if (auto v = text_field(form, "imap_host")) a.imap_host = *v;
    if (auto v = text_field(form, "smtp_host")) a.smtp_host = *v;
    if (auto v = text_field(form, "user")) a.user = *v;
    if (auto v = port_field(form, "imap_port")) a.imap_port = *v;
    if (auto v = port_field(form, "smtp_port")) a.smtp_port = *v;
    if (auto v = text_field(form, "tls")) {
        const auto mode = tls_from_name(*v);
        if (!mode) return tl::unexpected(std::string("加密方式无效"));
        a.tls = *mode;
    }
    const auto posted = text_field(form, "password");
    // With a stored password, the mask coming back is not an entry, but an empty string is one and
    // clears it. With none stored the mask is itself empty, so an empty field changes nothing.
    const bool entered = posted && *posted != mask_password(before.password);
    // The stored password goes wherever the servers are: moving them (or dropping encryption)
    // asks for the password again, or the next connection would hand it to the new place.
    const bool moved = a.imap_host != before.imap_host || a.smtp_host != before.smtp_host ||
                       a.imap_port != before.imap_port || a.smtp_port != before.smtp_port ||
                       a.tls != before.tls || a.user != before.user;
    // The sender address is not among the compared fields, so it can change without the password
    // being typed again.
    if (moved && !before.password.empty() && !entered)
        return tl::unexpected(std::string("更改服务器、端口、加密方式或用户名时，请重新填写密码"));
    if (entered) a.password = *posted;
    if (auto ok = check(a); !ok) return tl::unexpected(ok.error());
    return a;
}

nlohmann::json MailAccountStore::save_form(const nlohmann::json& form) {
    auto account = account_from_form(form);
    if (!account) return {{"err", account.error()}};
    if (!store(*account)) return {{"err", "保存失败"}};
    log::info("mail account settings changed");
    return describe();
}

}  // namespace tovak::mail
