// What went wrong in the browser, as a code with what it concerns. The browser's own folder
// forms no user text: the step that answers does (`commands/families/web_texts`).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tovak::browser {

enum class FaultCode {
    Closed,          // the browser ended
    Stopped,         // the user stopped the step
    NotSent,         // a command could not be written to the browser
    CallTimedOut,    // detail: the protocol method; limit
    Refused,         // the browser answered with an error; detail: its message, if any
    ScriptFailed,    // detail: the page script's exception, if any
    ProgramMissing,  // detail: the program looked for
    PipeFailed,      // the pipes to the browser could not be made
    SpawnFailed,     // detail: the system's reason
    ProfileFailed,   // detail: the system's reason
    TemporaryProfileFailed,
    PageUnreachable,  // a page could not be attached
    NoPage,           // no page was visited yet
    LoadTimedOut,     // limit
    OpenFailed,       // detail: the browser's reason
    ElementMissing,   // nothing to click, by any way of finding it
    InputMissing,     // nothing to type into, by any way of finding it
    BadXPath,
    NodeMissing,
    NodeNotLoaded,  // limit
    NodeUnchanged,  // limit
    NodeNotShown,   // limit
    UnreadablePdf,
    UnreadableShot,
    NoSuchPage,  // number: the page asked for; count: the pages open
    NothingToClose,
};

// What the browser was doing when the fault happened, where that is worth saying.
enum class Doing {
    DenyDownloads,
    AttachPages,
    FirstAnswer,
    SetCookies,
    AfterNavigation,
    Click,
    Focus,
    Type,
    Press,
    SavePdf,
    Screenshot
};

struct Fault {
    FaultCode code;
    std::string detail = {};
    std::chrono::milliseconds limit{0};
    std::size_t number = 0;
    std::size_t count = 0;
    std::optional<Doing> doing = {};
};

// The fault as met while doing `doing`.
inline Fault during(Doing doing, Fault fault) {
    fault.doing = doing;
    return fault;
}

}  // namespace tovak::browser
