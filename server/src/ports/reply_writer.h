// Where a reply is written: the chat engine implements it, agents, commands and provider
// clients write into it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tovak::ports {

// Where an agent writes its reply. Thread-safe. Every change is visible to the page's next
// poll and saved by `mid`; the reply ends (end marker) when the agent handler returns.
// After a cancellation (`cl`, shutdown) writes are ignored, so agents only need to check
// `cancelled()` to stop early.
class ReplyWriter {
  public:
    virtual ~ReplyWriter() = default;

    virtual void append(std::string_view piece) = 0;
    virtual void replace(std::string full_text) = 0;
    virtual std::string text() const = 0;

    // Turns the reply into the HTML form: message text shown in the chat, title and
    // document shown in the HTML result popup.
    virtual void set_html(std::string_view message, std::string_view title,
                          std::string_view html) = 0;

    virtual bool cancelled() const = 0;

    // Called once, from another thread, when the reply is cancelled: lets blocking work
    // (a network read, a folder walk) stop at once. Clear it with an empty function before
    // the objects it refers to go away.
    virtual void set_cancel_hook(std::function<void()> hook) = 0;

    // Keeps this exchange out of the history sent with later turns of the kind
    // (error explanations, confirmations of hidden actions).
    virtual void exclude_from_history() = 0;
};

}  // namespace tovak::ports
