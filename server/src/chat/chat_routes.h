#pragma once

#include <functional>

#include "chat/reply_registry.h"
#include "http/route_table.h"
#include "providers/provider_store.h"

namespace tovak::chat {

// chatmsg, chatmsg2, cl, off and apis.
void register_chat_routes(http::RouteTable& table, ReplyRegistry& replies,
                          providers::ProviderStore& providers,
                          std::function<void()> request_shutdown);

// A reply identifier: what saltedHash yields (64 lowercase hex digits), or close to it.
bool valid_mid(std::string_view mid);

}  // namespace tovak::chat
