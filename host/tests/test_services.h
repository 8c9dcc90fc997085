// The Host's services for tests: their own data folder, a server control that counts launches
// instead of starting anything, a clipboard that holds nothing, and window services the test
// chooses (none by default).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/host_services.h"

namespace tovak::test_support {

class EmptyClipboard final : public clipboard::ClipboardAccess {
  public:
    tl::expected<clipboard::ClipboardFileList, std::string> read_file_list() override {
        return tl::unexpected(std::string("empty clipboard"));
    }
    tl::expected<std::unique_ptr<clipboard::ClipboardImage>, clipboard::ClipboardImageError>
    read_image() override {
        return tl::unexpected(clipboard::ClipboardImageError{
            clipboard::ClipboardImageError::Kind::no_image, "empty clipboard"});
    }
};

class TestServices {
  public:
    explicit TestServices(const std::filesystem::path& data_dir, bridge::WindowServices window = {})
        : services_(data_dir, server_, clipboard_, std::move(window)) {}

    bridge::HostServices& get() { return services_; }
    int launches() const { return launches_; }

  private:
    std::atomic<int> launches_ = 0;
    server_control::ServerControl server_{[] { return std::vector<platform::ProcessEntry>{}; },
                                          [this](const std::string&) { ++launches_; }};
    EmptyClipboard clipboard_;
    bridge::HostServices services_;
};

}  // namespace tovak::test_support
