// Webhook robots: named group-chat robots that commands send text and files to. A robot is a
// name and a webhook address; the address usually carries its access token, so it is shown
// only as its host and never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "ports/model_client.h"
#include "storage/database.h"

namespace tovak::commands {

struct Robot {
    std::string name;
    std::string webhook;
};

// The table "robots", created on first use.
class RobotStore {
  public:
    explicit RobotStore(storage::Database& db) : db_(db) {}

    storage::Result<std::vector<Robot>> all();
    storage::Result<std::optional<Robot>> find(std::string_view name);
    // Adds the robot, or gives the robot of that name the new address; true when added.
    storage::Result<bool> save(const Robot& robot, std::int64_t now_ms);
    // False when there was no robot of that name.
    storage::Result<bool> remove(std::string_view name);

  private:
    storage::Result<void> ensure_schema();

    storage::Database& db_;
};

// Names are written inside commands ("将“…”发送给微信机器人"): no quotes, step separators,
// backticks or line breaks, at most 32 characters.
tl::expected<void, std::string> check_robot_name(std::string_view name);
// An http:// or https:// address without blanks, at most 2048 bytes.
tl::expected<void, std::string> check_webhook(std::string_view url);

// "https://host" of a webhook: enough to recognise it, without the token in its path or query.
std::string webhook_host(std::string_view url);

struct WebhookOptions {
    std::chrono::seconds connect{10};
    std::chrono::seconds read{60};
};

// Text goes as JSON {"msgtype":"text","text":{"content":…}}, the form WeCom and DingTalk
// group robots take. A file goes as multipart/form-data: the field "msgtype" = "file" and
// the file itself in the field "file". A 2xx answer counts as delivered unless its JSON body
// carries a non-zero "errcode" or "code" (how those robots report refusals).
tl::expected<void, std::string> send_text_to_robot(const Robot& robot, std::string_view text,
                                                   const WebhookOptions& options,
                                                   ports::ReplyWriter* cancel_source);
tl::expected<void, std::string> send_file_to_robot(const Robot& robot, std::string_view file_name,
                                                   const ports::MediaFile& file,
                                                   const WebhookOptions& options,
                                                   ports::ReplyWriter* cancel_source);

}  // namespace tovak::commands
