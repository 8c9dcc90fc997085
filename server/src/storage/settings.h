#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace tovak::storage {

// Small named server settings (table "settings"), e.g. "update_manifest", "current_provider".
class Settings {
  public:
    explicit Settings(Database& db);

    Result<void> init();
    std::optional<std::string> get(std::string_view key);
    std::string get_or(std::string_view key, std::string fallback);
    Result<void> set(std::string_view key, std::string_view value);
    Result<void> erase(std::string_view key);

  private:
    Database& db_;
};

}  // namespace tovak::storage
