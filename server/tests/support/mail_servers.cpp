/*
 * Runs real mail servers as child processes for tests: Dovecot for IMAP and a Python script that
 * takes SMTP. Each object makes its own temporary folder and picks a loopback port when
 * constructed; start() launches the process and polls until it greets, stop() ends it, and the
 * destructor also removes the folder. Mail passes through files: deliver() drops messages into the
 * Maildir that Dovecot serves, and messages() reads what the SMTP script saved.
 */
#include "support/mail_servers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/server_process.h"

namespace tovak::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path make_root(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so it needs a writable string. It creates the
    // folder for the owner alone, hence the wider permissions next.
    fs::path root = ::mkdtemp(pattern.data());
    // The server's own processes (another user when run as root) walk into it.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return root;
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The server's greeting once it is ready ("* OK", "220"), read from a fresh connection.
bool greets(int port, std::string_view greeting) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A server that accepts but stays silent costs one second per try instead of blocking the
    // poll.
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char buffer[64] = {};
        const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
        // A timeout or a closed connection gives n of 0 or less and counts as not ready.
        ok = n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)).starts_with(greeting);
    }
    ::close(fd);
    return ok;
}

// Returns the child's id, or -1 when fork fails, which the callers catch with pid_ > 0. If the
// program cannot be run the child exits with 127, and wait_ready notices that it has ended.
pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Tries every 50 ms for up to about 20 seconds. The steady clock keeps the limit right when the
// system time is changed.
bool wait_ready(pid_t pid, int port, std::string_view greeting) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (greets(port, greeting)) return true;
        // A child that has already exited will not greet any more, so the wait ends early.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Waits until the process is really gone, so its folder can be removed next. Setting pid to -1
// makes a second call do nothing, as when a test calls stop() and the destructor calls it again.
void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// Who the mail processes run as: Dovecot refuses root for mail, so root hands it to "dovecot".
struct MailOwner {
    std::string login_user, internal_user, mail_user;
    uid_t uid;
    gid_t gid;
};

MailOwner mail_owner() {
    // An ordinary user cannot switch accounts, so all three roles are the current user.
    if (::geteuid() != 0) {
        const passwd* me = ::getpwuid(::geteuid());
        const std::string name = me ? me->pw_name : "nobody";
        return {name, name, name, ::geteuid(), ::getegid()};
    }
    // As root the roles go to Dovecot's own accounts; without a dovecot account the ids fall back
    // to 0.
    const passwd* dovecot = ::getpwnam("dovecot");
    return {"dovenull", "dovecot", "dovecot", dovecot ? dovecot->pw_uid : 0,
            dovecot ? dovecot->pw_gid : 0};
}

// Hands the folder to the mail processes' user; a failure shows as Dovecot's own error.
void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
    // Only root may give files away; otherwise they already belong to the user who runs the mail
    // processes.
    if (::geteuid() != 0) return;
    // Counts failures instead of stopping at the first. lchown changes a symbolic link itself, not
    // its target.
    int failures = ::chown(root.c_str(), uid, gid) != 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        failures += ::lchown(entry.path().c_str(), uid, gid) != 0;
    // Marks the test as failed but lets it run on.
    if (failures > 0) ADD_FAILURE() << "could not hand " << root << " to the mail user";
}

}  // namespace

TestImapServer::TestImapServer()
    : root_(make_root("tovak-imap-test")), port_(free_loopback_port()) {
    const MailOwner owner = mail_owner();
    // A Maildir needs new, cur and tmp; run and state hold Dovecot's own files.
    for (const char* folder : {"Maildir/new", "Maildir/cur", "Maildir/tmp", "run", "state"})
        fs::create_directories(root_ / folder);
    std::ofstream(root_ / "passwd") << kMailUser << ":{PLAIN}" << kMailPassword << "\n";
    const std::string r = root_.string();
    // All paths point into the temporary folder, so no system-wide Dovecot setup is touched.
    // Plain-text login is allowed because there is no TLS here, port 0 switches the imaps listener
    // off, and first_valid_uid is lowered to the owner's id because Dovecot rejects mail users
    // below it.
    std::ofstream(root_ / "dovecot.conf")
        << "protocols = imap\nlisten = 127.0.0.1\nbase_dir = " << r << "/run\nstate_dir = " << r
        << "/state\nlog_path = " << r << "/log\ninfo_log_path = " << r << "/log\n"
        << "ssl = no\ndisable_plaintext_auth = no\nauth_mechanisms = plain login\n"
        << "default_login_user = " << owner.login_user
        << "\ndefault_internal_user = " << owner.internal_user << "\n"
        << "first_valid_uid = " << owner.uid << "\n"
        << "mail_location = maildir:" << r << "/Maildir\n"
        << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << r
        << "/passwd\n}\n"
        << "userdb {\n  driver = static\n  args = uid=" << owner.uid << " gid=" << owner.gid
        << " home=" << r << "\n}\n"
        << "service imap-login {\n  chroot =\n  inet_listener imap {\n    address = 127.0.0.1\n"
        << "    port = " << port_ << "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n"
        << "service anvil {\n  chroot =\n}\n";
    // Comes after the subfolders are made, since it changes only what exists at that moment.
    chown_tree(root_ / "Maildir", owner.uid, owner.gid);
}

TestImapServer::~TestImapServer() {
    // The server must end first, or it could still write into the folder being removed. The
    // error_code form keeps a failed removal from throwing out of the destructor.
    stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

bool TestImapServer::start() {
    // With -F Dovecot stays in the foreground, so pid_ is the server itself. In the background the
    // started process would exit at once and wait_ready would take that for a failure.
    pid_ = spawn({"/usr/sbin/dovecot", "-F", "-c", (root_ / "dovecot.conf").string()});
    return pid_ > 0 && wait_ready(pid_, port_, "* OK");
}

void TestImapServer::stop() { end(pid_); }

void TestImapServer::deliver(const std::string& raw, bool seen) {
    const MailOwner owner = mail_owner();
    ++delivered_;
    // The counter makes each name unique: with delivered_ at 1 it is 1700000011.M1.test.
    const std::string name =
        "17000000" + std::to_string(10 + delivered_) + ".M" + std::to_string(delivered_) + ".test";
    const fs::path tmp = root_ / "Maildir/tmp" / name;
    // The temporary stream closes at the end of this statement, so the whole message is written
    // before the rename.
    std::ofstream(tmp, std::ios::binary) << raw;
    chown_tree(root_ / "Maildir/tmp", owner.uid, owner.gid);
    // A rename within the folder shows the message to the server complete or not at all, and it
    // already has its owner by then. The suffix :2,S in cur marks it as seen; a file in new is
    // unread.
    fs::rename(tmp, seen ? root_ / "Maildir/cur" / (name + ":2,S") : root_ / "Maildir/new" / name);
}

std::string TestImapServer::log() const { return slurp(root_ / "log"); }

SmtpSink::SmtpSink() : root_(make_root("tovak-smtp-test")), port_(free_loopback_port()) {}

SmtpSink::~SmtpSink() {
    stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

bool SmtpSink::start() {
    // TOVAK_SOURCE_DIR is a string literal joined to the path at compile time. The script gets the
    // port, the folder for messages() to read, and the login to accept.
    pid_ = spawn({"python3", TOVAK_SOURCE_DIR "/server/tests/support/smtp_sink.py",
                  std::to_string(port_), root_.string(), kMailUser, kMailPassword});
    return pid_ > 0 && wait_ready(pid_, port_, "220");
}

void SmtpSink::stop() { end(pid_); }

std::vector<std::string> SmtpSink::messages() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(root_)) {
        if (entry.path().extension() == ".eml") files.push_back(entry.path());
    }
    // Directory order is unspecified, so files are sorted by the number in their name. Comparing
    // as text would put 10.eml before 2.eml. A name that does not start with a number makes stoi
    // throw.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return std::stoi(a.stem().string()) < std::stoi(b.stem().string());
    });
    std::vector<std::string> out;
    for (const auto& file : files) out.push_back(slurp(file));
    return out;
}

}  // namespace tovak::testing
