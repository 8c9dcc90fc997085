// Mail servers for tests, on free loopback ports: a private Dovecot IMAP server over a Maildir
// in a temporary folder (no TLS, so STARTTLS and TLS are refused), and an SMTP sink that keeps
// what it is sent.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tovak::testing {

inline constexpr const char* kMailUser = "alice";
inline constexpr const char* kMailPassword = "s3cret-pass";

class TestImapServer {
  public:
    TestImapServer();
    ~TestImapServer();
    // Starts Dovecot and waits until it accepts connections; false when it did not.
    bool start();
    void stop();
    int port() const { return port_; }
    // Puts a message into the inbox (read when `seen`); messages get UIDs in order of delivery.
    void deliver(const std::string& raw, bool seen = false);
    std::string log() const;

  private:
    std::filesystem::path root_;
    int port_;
    pid_t pid_ = -1;
    int delivered_ = 0;
};

class SmtpSink {
  public:
    SmtpSink();
    ~SmtpSink();
    bool start();
    void stop();
    int port() const { return port_; }
    // The messages received so far, each "MAIL FROM:<…> RCPT TO:<…>\r\n" then the message.
    std::vector<std::string> messages() const;

  private:
    std::filesystem::path root_;
    int port_;
    pid_t pid_ = -1;
};

}  // namespace tovak::testing
