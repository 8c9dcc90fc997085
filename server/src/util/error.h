// A failure as a value: what went wrong and the one name it concerns. Lower layers return these;
// the text a user reads is formed where the server answers (a route, a command, the model
// client's reply), so a text can change without touching the code that found the failure.
#pragma once

#include <string>

namespace tovak::util {

enum class ErrorCode {
    NoProvider,     // no model provider is set up
    BorrowLoop,     // a model name "{{name}}" leads back to a provider already on the way
    LenderMissing,  // a model name "{{name}}" names no provider
    BorrowTooDeep,  // borrowing goes on past the bound
};

struct Error {
    ErrorCode code;
    std::string detail = {};  // the name the failure concerns, if any
};

}  // namespace tovak::util
