/*
 * Finds Node and the npm servers in the test tree, and builds the configs or the child process
 * through which tests reach them. The stdio helpers only fill in a command and its arguments; they
 * start nothing. The HTTP case picks a free port, passes it in PORT, spawns Node and polls until
 * the port accepts a connection, and its destructor kills the process group. Tests should ask
 * mcp_servers_missing() first, because the other helpers do not report a missing Node.
 */
#include "support/mcp_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace tovak::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path mcp_modules() { return fs::path(TOVAK_SOURCE_DIR) / "server/tests/mcp/node_modules"; }

// Gives the first executable node in the folders of PATH. With "/a:/b" (size 5) it tries /a/node,
// moves start to 3, tries /b/node, then start becomes 6 and the loop ends. After the last colon
// find() gives npos, which min() cuts to the size.
std::optional<std::string> node_binary() {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const fs::path candidate = fs::path(folders.substr(start, end - start)) / "node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

mcp::ServerConfig node_server(const std::string& name, const fs::path& script,
                              std::vector<std::string> args) {
    mcp::ServerConfig config;
    config.name = name;
    config.transport = mcp::Transport::stdio;
    config.command = node_binary().value_or("node");
    config.args = {script.string()};
    config.args.insert(config.args.end(), args.begin(), args.end());
    config.request_timeout = 20s;
    return config;
}

// A loopback port nobody listens on now (never the app's own).
int free_port() {
    while (true) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 in the zeroed address lets the kernel choose; getsockname() then tells which port
        // it chose.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
        ::close(fd);
        const int port = ntohs(addr.sin_port);
        if (port != 29210) return port;
    }
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::optional<std::string> mcp_servers_missing() {
    if (!node_binary()) return "node is not installed";
    if (!fs::exists(everything_script()) || !fs::exists(filesystem_script()))
        return "the MCP reference servers are not installed (npm ci in server/tests/mcp)";
    return std::nullopt;
}

fs::path everything_script() {
    return mcp_modules() / "@modelcontextprotocol/server-everything/dist/index.js";
}

fs::path filesystem_script() {
    return mcp_modules() / "@modelcontextprotocol/server-filesystem/dist/index.js";
}

mcp::ServerConfig everything_stdio(const std::string& name) {
    return node_server(name, everything_script(), {"stdio"});
}

mcp::ServerConfig filesystem_stdio(const std::string& name) {
    return node_server(name, filesystem_script(), {});
}

mcp::ServerConfig fake_server(const std::string& name, std::vector<std::string> flags) {
    return node_server(name,
                       fs::path(TOVAK_SOURCE_DIR) / "server/tests/support/fake_mcp_server.mjs",
                       std::move(flags));
}

EverythingOverHttp::EverythingOverHttp(const std::string& mode) : port_(free_port()) {
    const std::string node = node_binary().value_or("node");
    const std::string script = everything_script().string();
    std::vector<std::string> env;
    // The child gets a copy of this environment plus PORT. Each string vector must be complete
    // before data() pointers into it are taken, since growth would move the strings and leave the
    // pointers dangling.
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
    env.push_back("PORT=" + std::to_string(port_));
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{node, script, mode};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Group 0 makes the child the leader of a new group whose id is its pid; that lets the
    // destructor signal -pid_ without hitting the test itself.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, node.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // A failed spawn skips the wait; otherwise this blocks for up to the default 20 s of
    // eventually().
    listening_ = pid_ > 0 && eventually([&] { return accepts(port_); });
}

EverythingOverHttp::~EverythingOverHttp() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string EverythingOverHttp::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The condition is checked before the clock, so one that already holds costs no sleep and a
    // zero limit still gets one check. A slow check is not cut short and can run past the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace tovak::testing
