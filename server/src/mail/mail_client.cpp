/*
 * Talks to IMAP and SMTP servers through libcurl and turns the answers into message summaries, raw
 * messages or faults. Each request builds its own Transfer, lets prepare set the account, limits
 * and callbacks on it, and runs it once, so requests do not share a connection. Listing takes two
 * commands: a search yields UIDs, then summaries fetches flags, size and headers for the highest
 * of them. Command answers collect in Transfer::lines, a fetched message in Transfer::body.
 */
#include "mail/mail_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

namespace tovak::mail {

namespace {

// Runs the global setup once, however many clients are built and on whatever threads; the
// constructor calls it, so it is done before a Transfer is made.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What went wrong talking to `server` at `address`, by libcurl's code.
MailFault transfer_fault(CURLcode code, MailServer server, std::string address,
                         const std::string& detail) {
    // address is moved out by the call, so each path through the function may use this lambda only
    // once.
    const auto fault = [&](MailFaultCode c, std::string said = {}) {
        return MailFault{c, server, std::move(address), std::move(said)};
    };
    switch (code) {
        case CURLE_LOGIN_DENIED:
            return fault(MailFaultCode::LoginDenied);
        case CURLE_COULDNT_RESOLVE_HOST:
            return fault(MailFaultCode::HostNotFound);
        case CURLE_COULDNT_CONNECT:
            return fault(MailFaultCode::NothingListening);
        case CURLE_OPERATION_TIMEDOUT:
            return fault(MailFaultCode::TimedOut);
        case CURLE_USE_SSL_FAILED:
            return fault(MailFaultCode::NoStartTls);
        case CURLE_SSL_CONNECT_ERROR:
            return fault(MailFaultCode::TlsFailed);
        case CURLE_PEER_FAILED_VERIFICATION:
            return fault(MailFaultCode::CertificateRefused);
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return fault(MailFaultCode::ConnectionDropped);
        case CURLE_ABORTED_BY_CALLBACK:
            return fault(MailFaultCode::Stopped);
        default:
            break;
    }
    return fault(MailFaultCode::ServerError, detail.empty() ? curl_easy_strerror(code) : detail);
}

// One libcurl transfer and what it received, bounded.
struct Transfer {
    std::unique_ptr<CURL, CurlFree> curl{curl_easy_init()};
    std::string body;
    std::string lines;  // the server's response lines (a custom command's answer)
    // Applies to body and lines separately. At the default of 0 the first received byte is
    // refused, so it has to be set before the transfer.
    std::size_t max_bytes = 0;
    bool too_large = false;
    char error[CURL_ERROR_SIZE] = {};
    const std::function<bool()>* cancelled = nullptr;
    std::string_view upload;  // what a send reads

    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        return static_cast<Transfer*>(self)->take(data, size * count, false);
    }
    static size_t on_line(char* data, size_t size, size_t count, void* self) {
        return static_cast<Transfer*>(self)->take(data, size * count, true);
    }
    // Hands out the next piece and moves the view past it; once the view is empty this returns 0,
    // which libcurl takes as the end of the upload. For a view of 20000 bytes and room for 16384,
    // the calls return 16384, 3616 and 0.
    static size_t on_read(char* into, size_t size, size_t count, void* self) {
        auto& upload = static_cast<Transfer*>(self)->upload;
        const std::size_t n = std::min(size * count, upload.size());
        std::copy_n(upload.data(), n, into);
        upload.remove_prefix(n);
        return n;
    }
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        const auto* cancelled = static_cast<Transfer*>(self)->cancelled;
        // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which transfer_fault
        // reports as Stopped.
        return cancelled && *cancelled && (*cancelled)() ? 1 : 0;
    }
    size_t take(const char* data, size_t size, bool line) {
        std::string& into = line ? lines : body;
        if (into.size() + size > max_bytes) {
            too_large = true;
            // Returning less than was offered makes libcurl abort with a write error; too_large
            // records the real reason for perform and fetch.
            return 0;
        }
        into.append(data, size);
        return size;
    }
};

// Gives the handle pointers into t (the error buffer and t itself), so t must stay at the same
// address while the handle is in use. libcurl copies the strings set here, so url may go away
// afterwards.
void prepare(Transfer& t, const MailAccount& a, const MailLimits& limits, const std::string& url) {
    CURL* curl = t.curl.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "imap,imaps,smtp,smtps");
    curl_easy_setopt(curl, CURLOPT_USERNAME, a.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, a.password.c_str());
    // STARTTLS is required when chosen: never fall back to sending the password in the clear.
    curl_easy_setopt(
        curl, CURLOPT_USE_SSL,
        static_cast<long>(a.tls == TlsMode::StartTls ? CURLUSESSL_ALL : CURLUSESSL_NONE));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.transfer_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // Progress reporting is off by default, and on_progress, and with it cancelling, runs only
    // when it is on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

MailResult perform(Transfer& t, MailServer server, std::string address) {
    const CURLcode code = curl_easy_perform(t.curl.get());
    if (code == CURLE_OK) return {};
    // Asked before the code is translated, since the code only says that a callback refused data.
    if (t.too_large)
        return tl::unexpected(MailFault{MailFaultCode::AnswerTooBig, server, std::move(address)});
    return tl::unexpected(transfer_fault(code, server, std::move(address), t.error));
}

std::string imap_address(const MailAccount& a) {
    return a.imap_host + ":" + std::to_string(a.imap_port);
}
std::string smtp_address(const MailAccount& a) {
    return a.smtp_host + ":" + std::to_string(a.smtp_port);
}

std::string imap_url(const MailAccount& a, std::string_view path) {
    // Implicit mode is chosen by the scheme, StartTls by CURLOPT_USE_SSL in prepare. A path of
    // INBOX selects the mailbox, and INBOX/;UID=7 names one message in it.
    return std::string(a.tls == TlsMode::Implicit ? "imaps://" : "imap://") + a.imap_host + ":" +
           std::to_string(a.imap_port) + "/" + std::string(path);
}

std::string smtp_url(const MailAccount& a) {
    return std::string(a.tls == TlsMode::Implicit ? "smtps://" : "smtp://") + a.smtp_host + ":" +
           std::to_string(a.smtp_port);
}

// Gives 0 when at is past the end, when no digit stands there, or when the number overflows, since
// from_chars then leaves value alone. In "UID 42 FLAGS" with at = 4 it reads 42 and stops at the
// space.
std::uint64_t number_at(std::string_view text, std::size_t at) {
    std::uint64_t value = 0;
    if (at < text.size()) std::from_chars(text.data() + at, text.data() + text.size(), value);
    return value;
}

// The number after "key " in a FETCH item list, if present.
std::optional<std::uint64_t> item_number(std::string_view items, std::string_view key) {
    const std::size_t at = items.find(std::string(key) + " ");
    if (at == std::string_view::npos) return std::nullopt;
    return number_at(items, at + key.size() + 1);
}

bool starts_fetch(std::string_view line) {
    if (!line.starts_with("* ")) return false;
    std::size_t i = 2;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // i > 2 asks for at least one digit: in "* 12 FETCH (" the loop stops at 4, where " FETCH ("
    // begins.
    return i > 2 && line.substr(i).starts_with(" FETCH (");
}

}  // namespace

std::vector<std::uint32_t> search_uids(std::string_view answer) {
    std::vector<std::uint32_t> uids;
    std::size_t at = 0;
    while (at < answer.size()) {
        std::size_t end = answer.find('\n', at);
        if (end == std::string_view::npos) end = answer.size();
        std::string_view line = answer.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("* SEARCH")) continue;
        // The numbers start after the 8 characters of "* SEARCH". In "* SEARCH 4 9" the reads
        // begin at 9 and 11 and give 4 and 9; a trailing carriage return is no digit and ends the
        // loop.
        for (std::size_t i = 8; i < line.size();) {
            while (i < line.size() && line[i] == ' ') ++i;
            std::uint32_t uid = 0;
            const auto read = std::from_chars(line.data() + i, line.data() + line.size(), uid);
            // A number beyond 32 bits also ends the loop here, and what follows it on that line is
            // dropped.
            if (read.ec != std::errc() || read.ptr == line.data() + i) break;
            if (uid > 0) uids.push_back(uid);
            i = static_cast<std::size_t>(read.ptr - line.data());
        }
    }
    return uids;
}

std::vector<MessageSummary> fetched_summaries(std::string_view answer,
                                              const MessageLimits& limits) {
    std::vector<MessageSummary> found;
    std::size_t at = 0;
    while (at < answer.size()) {
        std::size_t end = answer.find('\n', at);
        if (end == std::string_view::npos) end = answer.size();
        const std::string_view line = answer.substr(at, end - at);
        at = end + 1;
        if (!starts_fetch(line)) continue;
        const auto uid = item_number(line, "UID");
        if (!uid || *uid == 0 || *uid > UINT32_MAX) continue;
        std::string_view headers;
        const std::size_t brace = line.rfind('{');
        if (brace != std::string_view::npos &&
            line.substr(brace).find('}') != std::string_view::npos) {
            const std::size_t length = number_at(line, brace + 1);
            // A {80} at the end of the line announces 80 bytes starting on the next one. They are
            // cut out by count and at is moved past them, so header text is not scanned as
            // response lines. The min is needed because at is one past the end when the last line
            // has no line break, and substr would throw there. An answer that ends early gives
            // fewer bytes.
            headers = answer.substr(std::min(at, answer.size()), length);
            at += headers.size();
        }
        MessageSummary summary = summary_from_headers(headers, limits);
        summary.uid = static_cast<std::uint32_t>(*uid);
        summary.size = item_number(line, "RFC822.SIZE").value_or(0);
        const std::size_t flags = line.find("FLAGS (");
        const std::size_t flags_end = line.find(')', flags);
        summary.unread =
            flags == std::string_view::npos ||
            line.substr(flags, flags_end - flags).find("\\Seen") == std::string_view::npos;
        found.push_back(std::move(summary));
    }
    return found;
}

std::optional<std::string> imap_quoted(std::string_view words) {
    // An IMAP quoted string cannot hold these characters, and a line break would end the command
    // early.
    if (words.find_first_of("\r\n") != std::string_view::npos ||
        words.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string quoted = "\"";
    for (char c : words) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

MailClient::MailClient(MailAccount account, MailLimits limits, std::function<bool()> cancelled)
    : account_(std::move(account)), limits_(limits), cancelled_(std::move(cancelled)) {
    init_curl();
}

// The INBOX path makes libcurl log in and select the mailbox before it sends the custom command.
// The server's answer then arrives through the header callback, hence lines and not body.
tl::expected<std::string, MailFault> MailClient::imap_command(const std::string& command) {
    Transfer t;
    t.max_bytes = limits_.max_listing_bytes;
    t.cancelled = &cancelled_;
    prepare(t, account_, limits_, imap_url(account_, "INBOX"));
    curl_easy_setopt(t.curl.get(), CURLOPT_CUSTOMREQUEST, command.c_str());
    if (auto done = perform(t, MailServer::Imap, imap_address(account_)); !done)
        return tl::unexpected(done.error());
    return std::move(t.lines);
}

tl::expected<std::vector<MessageSummary>, MailFault> MailClient::summaries(
    std::vector<std::uint32_t> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    // Newer messages have higher UIDs, so after the sort the oldest are at the front: with a cap
    // of 3, the list 4, 9, 12, 15, 20 loses two and keeps 12, 15, 20.
    if (uids.size() > limits_.max_listed)
        uids.erase(uids.begin(), uids.end() - static_cast<std::ptrdiff_t>(limits_.max_listed));
    // FETCH needs at least one UID, so an empty mailbox or a search without hits ends here, with
    // no second connection.
    if (uids.empty()) return std::vector<MessageSummary>{};
    std::string set;
    for (std::uint32_t uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
    // PEEK reads the headers without setting \Seen, so listing leaves messages unread. UIDs that
    // have vanished since the search bring no line, so fewer summaries can come back than were
    // asked for.
    auto answer =
        imap_command("UID FETCH " + set +
                     " (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])");
    if (!answer) return tl::unexpected(answer.error());
    auto found = fetched_summaries(*answer, limits_.message);
    std::sort(found.begin(), found.end(),
              [](const MessageSummary& a, const MessageSummary& b) { return a.uid > b.uid; });
    return found;
}

tl::expected<std::vector<MessageSummary>, MailFault> MailClient::latest() {
    auto answer = imap_command("UID SEARCH ALL");
    if (!answer) return tl::unexpected(answer.error());
    return summaries(search_uids(*answer));
}

tl::expected<std::vector<MessageSummary>, MailFault> MailClient::search(std::string_view words) {
    const auto quoted = imap_quoted(words);
    if (!quoted) return tl::unexpected(MailFault{MailFaultCode::SearchLineBreak});
    auto answer = imap_command("UID SEARCH CHARSET UTF-8 TEXT " + *quoted);
    if (!answer) return tl::unexpected(answer.error());
    return summaries(search_uids(*answer));
}

tl::expected<std::string, MailFault> MailClient::fetch(std::uint32_t uid) {
    Transfer t;
    t.max_bytes = limits_.max_message_bytes;
    t.cancelled = &cancelled_;
    prepare(t, account_, limits_, imap_url(account_, "INBOX/;UID=" + std::to_string(uid)));
    // Runs the transfer itself rather than through perform, because here success with an empty
    // body is a fault as well.
    const CURLcode code = curl_easy_perform(t.curl.get());
    if (code == CURLE_OK && !t.body.empty()) return std::move(t.body);
    if (t.too_large)
        return tl::unexpected(MailFault{MailFaultCode::MessageTooBig,
                                        MailServer::Imap,
                                        imap_address(account_),
                                        {},
                                        limits_.max_message_bytes});
    // A FETCH of a UID the inbox no longer has answers with no message at all.
    if (code == CURLE_OK || code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_REMOTE_FILE_NOT_FOUND)
        return tl::unexpected(MailFault{
            MailFaultCode::NoSuchMessage, MailServer::Imap, imap_address(account_), {}, uid});
    return tl::unexpected(transfer_fault(code, MailServer::Imap, imap_address(account_), t.error));
}

MailResult MailClient::mark_read(std::uint32_t uid) {
    // +FLAGS adds \Seen and keeps the other flags; SILENT asks the server not to send the new
    // flags back. IMAP ignores a UID that does not exist, so success does not prove the message is
    // there.
    auto answer = imap_command("UID STORE " + std::to_string(uid) + " +FLAGS.SILENT (\\Seen)");
    if (!answer) return tl::unexpected(answer.error());
    return {};
}

MailResult MailClient::send(const std::string& to, const std::string& message) {
    if (message.size() > limits_.max_message_bytes)
        return tl::unexpected(MailFault{MailFaultCode::SendTooBig,
                                        MailServer::Smtp,
                                        smtp_address(account_),
                                        {},
                                        limits_.max_message_bytes});
    Transfer t;
    t.max_bytes = limits_.max_listing_bytes;
    t.cancelled = &cancelled_;
    // Only a view, so message has to live until perform returns.
    t.upload = message;
    prepare(t, account_, limits_, smtp_url(account_));
    const std::string from = "<" + account_.address + ">";
    // libcurl does not copy this list, so it is held here until the transfer is over.
    std::unique_ptr<curl_slist, ListFree> rcpt(
        curl_slist_append(nullptr, ("<" + to + ">").c_str()));
    CURL* curl = t.curl.get();
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    return perform(t, MailServer::Smtp, smtp_address(account_));
}

MailResult MailClient::check_imap() {
    // NOOP asks for nothing; the test lies in connecting, logging in and selecting the inbox on
    // the way to it.
    auto answer = imap_command("NOOP");
    if (!answer) return tl::unexpected(answer.error());
    return {};
}

MailResult MailClient::check_smtp() {
    Transfer t;
    t.max_bytes = limits_.max_listing_bytes;
    t.cancelled = &cancelled_;
    prepare(t, account_, limits_, smtp_url(account_));
    // The connection phase greets, secures and logs in: enough to know the account works.
    curl_easy_setopt(t.curl.get(), CURLOPT_CONNECT_ONLY, 1L);
    return perform(t, MailServer::Smtp, smtp_address(account_));
}

}  // namespace tovak::mail
