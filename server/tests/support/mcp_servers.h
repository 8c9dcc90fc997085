// MCP servers for the client's tests: the npm reference servers (installed under tests/mcp/ by
// `make test`) and our own fake server with chosen faults, run by Node.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mcp/mcp_host.h"

namespace tovak::testing {

// Node and the reference servers, or why they are missing (a reason to skip).
std::optional<std::string> mcp_servers_missing();

std::filesystem::path everything_script();
std::filesystem::path filesystem_script();

mcp::ServerConfig everything_stdio(const std::string& name = "everything");
mcp::ServerConfig filesystem_stdio(const std::string& name = "files");
// The fake server with its flags ("--garbage", "--label=a", …).
mcp::ServerConfig fake_server(const std::string& name, std::vector<std::string> flags = {});

// server-everything over HTTP on a free loopback port ("streamableHttp" or "sse"), stopped with
// its process group at the end.
class EverythingOverHttp {
  public:
    explicit EverythingOverHttp(const std::string& mode);
    ~EverythingOverHttp();
    EverythingOverHttp(const EverythingOverHttp&) = delete;
    EverythingOverHttp& operator=(const EverythingOverHttp&) = delete;

    bool listening() const { return listening_; }
    std::string url(const std::string& path) const;

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    bool listening_ = false;
};

// Checks `done` until it holds or the time is up; true when it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tovak::testing
