// Reads the page's bridge messages and hands them to the dispatcher: named commands and the
// built-in operations of the window (save dialog, file writes, clipboard text, window dragging).
#pragma once

#include <memory>
#include <string>

#include "bridge/dispatcher.h"
#include "platform/platform.h"

namespace tovak::bridge {

class HostBridge {
  public:
    explicit HostBridge(Dispatcher& dispatcher);

    // Message forms: {"kind":"invoke","name":…,"args":{…}} and
    // {"kind":"builtin","op":…,"args":{…}}.
    void handle_message(const std::string& message_json,
                        std::shared_ptr<platform::BridgeReply> reply);

  private:
    Dispatcher& dispatcher_;
};

}  // namespace tovak::bridge
