#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovak::testing {

int free_loopback_port();

// A fresh data folder (XDG_DATA_HOME and HOME) removed at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The real TovakServer binary, run on a free loopback port with its own data folder.
class ServerProcess {
  public:
    // `binary` empty: the shipped TovakServer.
    ServerProcess(std::filesystem::path data_root, int port,
                  std::map<std::string, std::string> extra_env = {},
                  std::filesystem::path binary = {});
    ~ServerProcess();

    // Starts the binary and waits until it answers; false when it did not come up.
    bool start();
    // Runs a second instance to its end and returns its exit code (nullopt on time-out).
    std::optional<int> run_second_instance();
    void kill_hard();
    // Waits for the process to end by itself; its exit code, or nullopt on time-out.
    std::optional<int> wait_exit(int timeout_ms);
    bool running();

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string request_key() const;  // computed from the key file like the Host does
    std::filesystem::path log_file() const;
    std::filesystem::path database_file() const;

  private:
    pid_t spawn();

    std::filesystem::path data_root_;
    int port_;
    std::map<std::string, std::string> extra_env_;
    std::filesystem::path binary_;
    pid_t pid_ = -1;
};

// A reply's text as the page shows it: without the marks of who wrote what.
std::string shown(std::string_view reply);

// Decoded replies of the server, spoken the way the page speaks.
struct Reply {
    int status = 0;
    std::string body;  // decoded payload (or the plain body)
    std::map<std::string, std::string> headers;
};

class PageClient {
  public:
    PageClient(int port, std::string mk, std::string origin = "tovak://app");

    // Kind "0" by default: the plain model relay (kind "4" runs Agent tasks).
    Reply chatmsg(const std::string& mid, const std::string& input, const std::string& st = "0",
                  int hc = 0, bool x = false);
    Reply chatmsg2(const std::string& mid, std::optional<std::size_t> len);
    Reply cl(const std::string& mid);
    Reply off();
    Reply get_apis();
    Reply post_apis(const nlohmann::json& body);
    // Saves the whole model form: `base_url` with `text_model` and every other field empty.
    Reply use_text_model(const std::string& base_url, const std::string& text_model);

    // Polls like the page until the end marker; returns the final text without the marker, as
    // shown (without authorship marks).
    std::string wait_final(const std::string& mid, int max_polls = 200);
    // The same, with the text as received: its marks of who wrote what left in.
    std::string wait_marked(const std::string& mid, int max_polls = 200);
    // Polls (len = 0) until the shown text contains `needle`; returns that text.
    std::string wait_contains(const std::string& mid, const std::string& needle,
                              int max_polls = 200);

    // A raw request with full control of method, target, headers and body.
    Reply raw(const std::string& method, const std::string& target,
              const std::map<std::string, std::string>& headers, const std::string& body = {});

    const std::string& mk() const { return mk_; }

  private:
    int port_;
    std::string mk_;
    std::string origin_;
};

std::string read_file(const std::filesystem::path& file);

}  // namespace tovak::testing
