// The mail servers, reached through libcurl: IMAP for the inbox (list, search, fetch, mark
// read), SMTP for sending. Replies are bounded; every failure is a `MailFault`, which
// `mail_texts` puts into one sentence for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "mail/mail_account.h"
#include "mail/mail_message.h"

namespace tovak::mail {

struct MailLimits {
    std::size_t max_listed = 20;                       // messages a list shows
    std::size_t max_message_bytes = 25 * 1024 * 1024;  // one message fetched or sent
    std::size_t max_listing_bytes = 4 * 1024 * 1024;   // a search or a list of headers
    std::chrono::seconds connect_timeout{10};
    std::chrono::seconds transfer_timeout{120};
    MessageLimits message;
};

enum class MailFaultCode {
    LoginDenied,
    HostNotFound,
    NothingListening,  // no service on the port
    TimedOut,
    NoStartTls,  // STARTTLS was required and the server does not offer it
    TlsFailed,
    CertificateRefused,
    ConnectionDropped,
    Stopped,        // the user stopped the step
    ServerError,    // detail: what the server or libcurl said
    AnswerTooBig,   // a listing or a command's answer over its bound
    MessageTooBig,  // amount: the bound in bytes; one fetched
    SendTooBig,     // amount: the bound in bytes; one to send
    NoSuchMessage,  // amount: the message's number
    SearchLineBreak,
};

enum class MailServer { Imap, Smtp };

// What went wrong, and with which server ("host:port") where one was talked to.
struct MailFault {
    MailFaultCode code;
    MailServer server = MailServer::Imap;
    std::string address = {};
    std::string detail = {};
    std::size_t amount = 0;
};

using MailResult = tl::expected<void, MailFault>;

class MailClient {
  public:
    // `cancelled` is asked while a transfer runs; true ends it.
    MailClient(MailAccount account, MailLimits limits, std::function<bool()> cancelled = {});

    // The newest messages of the inbox, newest first.
    tl::expected<std::vector<MessageSummary>, MailFault> latest();
    // The newest messages whose headers or text contain `words`.
    tl::expected<std::vector<MessageSummary>, MailFault> search(std::string_view words);
    // The whole message (the server marks it read).
    tl::expected<std::string, MailFault> fetch(std::uint32_t uid);
    MailResult mark_read(std::uint32_t uid);
    // Sends `message` (composed) from the account's address to `to`.
    MailResult send(const std::string& to, const std::string& message);

    // Logs in to each server and says what happened.
    MailResult check_imap();
    MailResult check_smtp();

  private:
    // The response lines of a command sent on the selected inbox.
    tl::expected<std::string, MailFault> imap_command(const std::string& command);
    tl::expected<std::vector<MessageSummary>, MailFault> summaries(std::vector<std::uint32_t> uids);

    MailAccount account_;
    MailLimits limits_;
    std::function<bool()> cancelled_;
};

// UIDs in a "* SEARCH …" answer, in the order given.
std::vector<std::uint32_t> search_uids(std::string_view answer);

// The messages of a "UID FETCH … (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS …])" answer.
std::vector<MessageSummary> fetched_summaries(std::string_view answer, const MessageLimits& limits);

// A search word as an IMAP quoted string; nothing when it cannot be one (line breaks).
std::optional<std::string> imap_quoted(std::string_view words);

}  // namespace tovak::mail
