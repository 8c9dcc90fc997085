/*
 * Starts a server binary as a child process and talks to it over HTTP as the page would.
 * ServerProcess gives the child its data root, port and environment and keeps its pid in pid_,
 * which is positive only while there is a child to reap. PageClient knows only the port, the key
 * and the origin. A chat goes out through chatmsg(), and the wait functions poll chatmsg2() until
 * the reply shows the end marker or the wanted text.
 */
#include "support/server_process.h"

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "storage/paths.h"

namespace tovak::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tovak-server-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ServerProcess::ServerProcess(fs::path data_root, int port,
                             std::map<std::string, std::string> extra_env, fs::path binary)
    : data_root_(std::move(data_root)),
      port_(port),
      extra_env_(std::move(extra_env)),
      binary_(binary.empty() ? fs::path(TOVAK_SERVER_BINARY) : std::move(binary)) {}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) kill_hard();
}

pid_t ServerProcess::spawn() {
    // The environment is built from nothing, so the tester's own data folders and settings do not
    // reach the child.
    std::vector<std::string> env_text = {
        "XDG_DATA_HOME=" + data_root_.string(), "HOME=" + data_root_.string(),
        "TOVAK_SERVER_PORT=" + std::to_string(port_), "PATH=/usr/bin:/bin"};
    for (const auto& [name, value] : extra_env_) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = binary_.string();
    std::string empty;
    char* argv[] = {binary.data(), empty.data(), nullptr};
    // Everything the child needs is prepared before fork(), because the child of a threaded
    // process may only make async-signal-safe calls such as execve() and _exit(). If execve()
    // fails, the child exits with 127, which start() sees as an early exit.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(binary.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

// Call it only when no child is held, as pid_ is overwritten. Any HTTP answer counts as up,
// whatever its status. A child that died ends the wait early through running(); after a timeout
// the child is still held, and the destructor kills it.
bool ServerProcess::start() {
    pid_ = spawn();
    if (pid_ <= 0) return false;
    // A generous bound: a cold start on a busy machine can take seconds.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(0, 200000);
        if (auto res = client.Get("/")) return true;
        if (!running()) return false;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Starts another child with the same data root, port and environment while pid_ keeps the first.
// It has 200 times 25 ms, about 5 s, to exit; an end by a signal gives -1, and a child still
// running is killed and gives no value.
std::optional<int> ServerProcess::run_second_instance() {
    const pid_t pid = spawn();
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(25ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

void ServerProcess::kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Cleared so that a later call cannot signal a pid the system has since given to another
    // process.
    pid_ = -1;
}

std::optional<int> ServerProcess::wait_exit(int timeout_ms) {
    // A timeout of 100 makes six checks, at 0, 20 and so on up to 100. No signal is sent here, and
    // after a timeout the child is still held.
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// More than a query: it reaps a child that has exited and clears pid_, so the exit status is no
// longer there for wait_exit().
bool ServerProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string ServerProcess::request_key() const {
    return storage::request_key_from_bytes(read_file(data_root_ / TOVAK_APP_ID / "mk"));
}

fs::path ServerProcess::log_file() const { return data_root_ / "tovak-server" / "server.log"; }

fs::path ServerProcess::database_file() const { return data_root_ / "tovak-server" / "server.db"; }

PageClient::PageClient(int port, std::string mk, std::string origin)
    : port_(port), mk_(std::move(mk)), origin_(std::move(origin)) {}

// Any method but GET is sent as a POST. The body goes out as given, so callers encode it, while
// the answer comes back decoded. When no answer arrives the reply keeps its default values.
Reply PageClient::raw(const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers, const std::string& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    httplib::Headers h;
    for (const auto& [name, value] : headers) h.emplace(name, value);
    httplib::Result res = method == "GET"
                              ? client.Get(target.c_str(), h)
                              : client.Post(target.c_str(), h, body, "text/plain;charset=UTF-8");
    Reply reply;
    if (!res) return reply;
    reply.status = res->status;
    reply.body = protocol::decode_body(res->body);
    for (const auto& [name, value] : res->headers) reply.headers[name] = value;
    return reply;
}

namespace {
std::map<std::string, std::string> page_headers(const std::string& origin) {
    std::map<std::string, std::string> headers;
    if (!origin.empty()) headers["Origin"] = origin;
    return headers;
}
}  // namespace

Reply PageClient::chatmsg(const std::string& mid, const std::string& input, const std::string& st,
                          int hc, bool x) {
    // The query is put together without escaping, so st and mid must already be fit for a URL.
    const std::string target = "/v0/chat/chatmsg?id=0&dt=0&hc=" + std::to_string(hc) +
                               "&x=" + (x ? "true" : "false") + "&st=" + st + "&mk=" + mk_ +
                               "&mid=" + mid;
    return raw("POST", target, page_headers(origin_), protocol::encode_body(input));
}

Reply PageClient::chatmsg2(const std::string& mid, std::optional<std::size_t> len) {
    std::string target = "/v0/chat/chatmsg2?mid=" + mid + "&mk=" + mk_;
    if (len) target += "&len=" + std::to_string(*len);
    return raw("POST", target, page_headers(origin_));
}

Reply PageClient::cl(const std::string& mid) {
    return raw("GET", "/v0/chat/cl?mid=" + mid + "&mk=" + mk_, page_headers(origin_));
}

Reply PageClient::off() {
    return raw("POST", "/v0/chat/off?id=" + protocol::fixed_request_id() + "&mk=" + mk_,
               page_headers(origin_));
}

Reply PageClient::get_apis() {
    return raw("GET", "/v0/chat/apis?id=" + protocol::fixed_request_id() + "&mk=" + mk_,
               page_headers(origin_));
}

Reply PageClient::post_apis(const nlohmann::json& body) {
    return raw("POST", "/v0/chat/apis?id=" + protocol::fixed_request_id() + "&mk=" + mk_,
               page_headers(origin_), protocol::encode_body(body.dump()));
}

Reply PageClient::use_text_model(const std::string& base_url, const std::string& text_model) {
    return post_apis({{"baseurl", base_url},
                      {"apikey", ""},
                      {"textmodel", text_model},
                      {"imginfomodel", ""},
                      {"textthink", "1"},
                      {"imginfothink", "1"},
                      {"voicemodel", ""},
                      {"voicetype", ""},
                      {"imagemodel", ""}});
}

std::string shown(std::string_view reply) { return protocol::without_marks(reply); }

// Each answer is taken as the whole reply so far, not as a new piece: after "ab" the next poll
// sends len=2, and "abcd" with the marker returns "abcd". An empty answer leaves len as it was.
// There is no sleep, so max_polls counts answers and not time.
std::string PageClient::wait_marked(const std::string& mid, int max_polls) {
    std::size_t len = 0;
    for (int i = 0; i < max_polls; ++i) {
        const Reply r = chatmsg2(mid, len);
        if (r.status == 0) return "<no connection>";
        if (r.body.ends_with(protocol::kEndMarker))
            return r.body.substr(0, r.body.size() - protocol::kEndMarker.size());
        if (!r.body.empty()) len = r.body.size();
    }
    return "<no end marker>";
}

std::string PageClient::wait_final(const std::string& mid, int max_polls) {
    return shown(wait_marked(mid, max_polls));
}

// Asks with len 0 each time. It also returns when the end marker comes without the needle, so the
// caller still has to check the text, which is empty once the polls run out.
std::string PageClient::wait_contains(const std::string& mid, const std::string& needle,
                                      int max_polls) {
    for (int i = 0; i < max_polls; ++i) {
        const std::string text = shown(chatmsg2(mid, 0).body);
        if (text.find(needle) != std::string::npos) return text;
        if (text.ends_with(protocol::kEndMarker)) return text;
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

}  // namespace tovak::testing
