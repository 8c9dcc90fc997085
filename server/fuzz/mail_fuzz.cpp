// libFuzzer target for what a mail server hands over: a FETCH answer of headers read into the
// inbox list, and a whole message read with MIME. Every summary must keep to its bounds, and a
// message's text to its size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail/mail_client.h"
#include "mail/mail_message.h"
#include "util/text.h"

using namespace tovak::mail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    MessageLimits limits;
    limits.max_text_bytes = 512;
    limits.max_attachments = 4;
    limits.max_header_chars = 40;
    for (const MessageSummary& m : fetched_summaries(input, limits)) {
        if (m.uid == 0) std::abort();
        // A bounded line is the limit plus the "…" that says it was cut.
        if (tovak::util::char_count(m.subject) > limits.max_header_chars + 1) std::abort();
        if (tovak::util::char_count(m.from) > limits.max_header_chars + 1) std::abort();
    }
    (void)search_uids(input);
    if (auto message = parse_message(input, limits)) {
        if (message->text.size() > limits.max_text_bytes) std::abort();
        if (message->attachments.size() > limits.max_attachments) std::abort();
    }
    return 0;
}
