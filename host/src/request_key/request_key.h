#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace tovak::request_key {

// The 6-byte suffix compiled in from the build setting.
std::string_view key_suffix();

// Lowercase hex SHA-256 of key_file_bytes followed by suffix.
std::string derive_request_key(std::string_view key_file_bytes,
                               std::string_view suffix = key_suffix());

// The request key of a key file (the Host's is "mk" in its data folder). The first call that
// finds a non-empty UTF-8 key file fixes the key for the life of the object; until then
// every call reads the file again and yields "".
class RequestKey {
  public:
    explicit RequestKey(std::filesystem::path key_file);

    // Never fails: "" or 64 lowercase hex digits.
    std::string get();

  private:
    std::filesystem::path key_file_;
    std::mutex mutex_;
    std::string cached_;
};

}  // namespace tovak::request_key
