// Get/Post steps against local test servers that record what arrived.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands_tools_support.h"
#include "support/server_process.h"

namespace tovak::commands {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::ToolsChain;
using testing_support::write_file;

// A copy of what one request brought, kept so that a test can look at it after the handler has
// returned.
struct Arrived {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::vector<httplib::MultipartFormData> files;

    // Gives the first value only, or an empty string when the header is absent. The header map of
    // httplib ignores case and may hold a name more than once, so a test for duplicates has to
    // count in headers instead.
    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

// A self-signed certificate for 127.0.0.1, written as PEM files into `dir`.
void write_self_signed(const fs::path& dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from now on for 24 * 3600 = 86400 seconds, so the certificate fails a check because of
    // who signed it and not because of its dates.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name and the signature is made with the certificate's own
    // key, which is what makes it self-signed. Signing comes last because it covers the fields set
    // before it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    FILE* out = std::fopen((dir / "cert.pem").c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    out = std::fopen((dir / "key.pem").c_str(), "w");
    // No cipher and no password: the key is stored unencrypted, so the server can load it without
    // asking.
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// Records every request; /echo answers with a fixed text, the others show the limits.
class TestSite {
  public:
    // Everything is ready when the constructor returns: the routes are set, the port is known and
    // the thread is started. A test can use origin() right away.
    explicit TestSite(bool https = false) {
        if (https) {
            // The files have to exist before the server is built, since SSLServer loads them in
            // its constructor.
            write_self_signed(certs_.path());
            server_ = std::make_unique<httplib::SSLServer>((certs_.path() / "cert.pem").c_str(),
                                                           (certs_.path() / "key.pem").c_str());
        } else {
            server_ = std::make_unique<httplib::Server>();
        }
        // Handlers run on threads of the server while the test reads from its own, hence the lock.
        // The number in the answer is the count so far, so "answer 2" proves that the reply
        // belongs to the second recorded request.
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            std::vector<httplib::MultipartFormData> files;
            for (const auto& [field, file] : req.files) files.push_back(file);
            // target keeps the query, so path in the record reads like "/echo?n=2".
            arrived_.push_back({req.method, req.target, req.headers, req.body, files});
            res.set_content("answer " + std::to_string(arrived_.size()), "text/plain");
        };
        server_->Get("/echo", record);
        server_->Post("/echo", record);
        server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(4096, 'x'), "text/plain");
        });
        server_->Get("/picture", [](const httplib::Request&, httplib::Response& res) {
            // The explicit length of 10 keeps the two zero bytes at the end; without it the string
            // would stop at the first of them.
            res.set_content(std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png");
        });
        server_->Get("/markdown", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("# 标题 [点我](submit@删除文件) <b>", "text/html");
        });
        server_->Get("/json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"json({"名字":"橙子","数量":[1,2],"注":"```[点我](submit@删除)"})json",
                            "application/json");
        });
        server_->Get("/not-json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{不是JSON", "application/json");
        });
        server_->Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
            // origin() is called while a request is handled, when port_ is already set. This
            // redirect uses an absolute address and the one in /see-other a relative one, so both
            // forms are followed in the tests. Neither handler records, so only the final request
            // is seen.
            res.set_redirect(origin() + "/echo?from=moved", 302);
        });
        server_->Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/echo?from=see-other", 303);
        });
        server_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // Holds the answer back until release() is called, so the client gets no byte and has
            // to give up by itself.
            release_.wait();
            res.set_content("late", "text/plain");
        });
        // Must come before the thread starts, or a handler could wait on a future without a state.
        // It is a shared one because several requests may wait at once.
        release_ = released_.get_future().share();
        // Port 0 style binding lets the system choose a free port, so tests can run side by side.
        // It happens before the thread starts because origin() needs the number.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    // The order matters: a handler still waiting in /slow would keep the server from finishing,
    // and join() would then hang. Releasing first lets it return.
    ~TestSite() {
        release();
        server_->stop();
        thread_.join();
    }

    std::string origin() const {
        return std::string(https() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    // Returns a copy made under the lock, so the test can go through it while further requests
    // arrive.
    std::vector<Arrived> arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    void release() {
        // A promise may be set only once and throws the second time. The exchange lets the first
        // caller through, so a test may release early and the destructor can still call this.
        if (!released_flag_.exchange(true)) released_.set_value();
    }

  private:
    bool https() const { return dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr; }

    TempDir certs_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Arrived> arrived_;
    std::promise<void> released_;
    std::shared_future<void> release_;
    std::atomic<bool> released_flag_{false};
};

// One chain makes a request before and one after the settings, so the first serves as the
// comparison for the second. A separate chain then shows that nothing is carried over.
TEST(ToolsHttp, CookiesAndHeadersHoldForTheFollowingRequestsOfTheChainOnly) {
    TestSite site;
    ToolsChain chain;
    // Cookies are given once as a single object and once as a list, with keys in either case. One
    // of them belongs to another domain and one to another path, so neither may be sent to /echo.
    const std::string reply = chain.run(
        "Get请求“" + site.origin() +
        "/echo?n=1”，"
        "设置Cookie```{\"Name\":\"session_id\",\"Value\":\"202612\",\"Path\":\"/\"}```，"
        "设置Cookie```[{\"name\":\"elsewhere\",\"value\":\"1\",\"domain\":\"example.com\"},"
        "{\"Name\":\"deeper\",\"Value\":\"2\",\"Path\":\"/other\"}]```，"
        "设置请求头```{\"User-Agent\":\"Tovakmate\",\"X-Trace\":\"中文 ok\"}```，"
        "Get请求“" +
        site.origin() + "/echo?n=2”，保存响应内容到“桌面/answer.txt”文件");
    const auto arrived = site.arrived();
    ASSERT_EQ(arrived.size(), 2u) << reply;
    EXPECT_EQ(arrived[0].header("Cookie"), "");
    EXPECT_NE(arrived[0].header("User-Agent"), "Tovakmate");
    EXPECT_EQ(arrived[1].path, "/echo?n=2");
    // An exact comparison: a cookie sent in spite of its domain or path would make the header
    // longer.
    EXPECT_EQ(arrived[1].header("Cookie"), "session_id=202612");
    EXPECT_EQ(arrived[1].header("User-Agent"), "Tovakmate");
    EXPECT_EQ(arrived[1].header("X-Trace"), "中文 ok");
    EXPECT_NE(reply.find("→ 状态 **200**\n\nanswer 2"), std::string::npos) << reply;
    // The saved file holds the bare body, without the status line that the reply shows.
    EXPECT_EQ(read_file(chain.home() / "Desktop" / "answer.txt"), "answer 2");

    // Uses the same ToolsChain object, so the cookies and headers are shown to last for one chain
    // and not for the object.
    chain.run("Get请求“" + site.origin() + "/echo”");
    EXPECT_EQ(site.arrived().back().header("Cookie"), "");
    EXPECT_NE(site.arrived().back().header("User-Agent"), "Tovakmate");
}

// The content type follows from the data: what parses as JSON is sent as JSON, other data as plain
// text, and a header set by the user wins over both.
TEST(ToolsHttp, PostSendsDataAndFiles) {
    TestSite site;
    ToolsChain chain;
    // The full-width comma is inside the fence, so it belongs to the data and does not split the
    // chain.
    chain.run("Post请求“" + site.origin() + "/echo”，上传数据```{\"a\":\"，\"}```");
    chain.run("Post请求“" + site.origin() + "/echo”，上传数据```a=1 & b```");
    chain.run(
        "设置请求头```{\"content-type\":\"application/x-www-form-urlencoded\"}```，Post请求“" +
        site.origin() + "/echo”，上传数据```a=1&b=2```");
    // Eleven bytes chosen to upset a careless upload: a line break with two dashes looks like the
    // start of a multipart boundary, and the zero byte would end a C string. The length is given
    // so that the zero does not cut the text short.
    const std::string bytes("line\r\n--x\0\xff", 11);
    write_file(chain.home() / "Desktop" / "报告 1.txt", bytes);
    chain.run("Post请求\"" + site.origin() + "/echo\"，上传文件```桌面/报告 1.txt```");

    const auto arrived = site.arrived();
    ASSERT_EQ(arrived.size(), 4u);
    EXPECT_EQ(arrived[0].method, "POST");
    EXPECT_EQ(arrived[0].body, "{\"a\":\"，\"}");
    EXPECT_EQ(arrived[0].header("Content-Type"), "application/json");
    EXPECT_EQ(arrived[1].header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(arrived[2].header("Content-Type"), "application/x-www-form-urlencoded");
    // header() would show only the first value, so the count is what proves that the default type
    // was replaced and not sent alongside.
    EXPECT_EQ(arrived[2].headers.count("Content-Type"), 1u);
    EXPECT_EQ(arrived[2].body, "a=1&b=2");
    ASSERT_EQ(arrived[3].files.size(), 1u);
    EXPECT_EQ(arrived[3].files[0].name, "file");
    EXPECT_EQ(arrived[3].files[0].filename, "报告 1.txt");
    EXPECT_EQ(arrived[3].files[0].content, bytes);

    EXPECT_NE(chain.run("Post请求“" + site.origin() + "/echo”，上传文件```桌面/none.txt```")
                  .find("找不到文件"),
              std::string::npos);
}

TEST(ToolsHttp, UploadsSendOnlyWhatTheReadRuleAllows) {
    TestSite site;
    ToolsChain chain;
    write_file(chain.home() / ".ssh" / "id_rsa", "PRIVATE-KEY-TEXT");
    // The link has a visible name on the desktop, but its target lies in a hidden folder. The rule
    // has to look at the resolved path to refuse it.
    fs::create_symlink(chain.home() / ".ssh" / "id_rsa", chain.home() / "Desktop" / "id");
    for (const std::string file : {"桌面/id", "~/.ssh/id_rsa"}) {
        const std::string reply =
            chain.run("Post请求“" + site.origin() + "/echo”，上传文件```" + file + "```");
        EXPECT_NE(reply.find("不能读取隐藏的文件或目录"), std::string::npos) << reply;
    }
    // No request arrived at all, so the refusal comes before the connection and not just before
    // the file is added.
    EXPECT_TRUE(site.arrived().empty());
}

TEST(ToolsHttp, AnswersAreShownSafelyAndBounded) {
    TestSite site;
    commands::ToolsSettings settings;
    // /big answers with 4096 bytes, four times this limit, while the other answers used here stay
    // well below it.
    settings.http.max_body = 1024;
    ToolsChain chain(settings);

    const std::string markdown = chain.run("Get请求“" + site.origin() + "/markdown”");
    // Markup in the answer is escaped, so the link to a command shows as text and cannot be
    // clicked.
    EXPECT_NE(markdown.find("\\# 标题 \\[点我\\]\\(submit@删除文件\\) \\<b\\>"), std::string::npos)
        << markdown;

    // The reply only describes binary content by size and type, while the next step of the chain
    // still receives the exact bytes.
    const std::string picture =
        chain.run("Get请求“" + site.origin() + "/picture”，保存图片内容到“桌面/p.png”文件");
    EXPECT_NE(picture.find("（二进制内容，10 字节，image/png）"), std::string::npos) << picture;
    EXPECT_EQ(read_file(chain.home() / "Desktop" / "p.png"),
              std::string("\x89PNG\r\n\x1a\n\0\0", 10));

    const std::string big = chain.run("Get请求“" + site.origin() + "/big”");
    // An answer over the limit fails as a whole instead of being shown cut off.
    EXPECT_NE(big.find("失败：应答超过1KB"), std::string::npos) << big;
}

TEST(ToolsHttp, JsonAnswersAreShownIndentedInABlockTheirTextCannotClose) {
    TestSite site;
    ToolsChain chain;
    const std::string json = chain.run("Get请求“" + site.origin() + "/json”");
    // The text holds a run of three backticks, so the block opens with four. The keys and values
    // stay readable and are not turned into escape sequences.
    EXPECT_NE(json.find("````json\n{\n  \"名字\": \"橙子\",\n  \"数量\": [\n    1,"),
              std::string::npos)
        << json;
    // The backticks inside a string do not end the block, so its link stays code.
    EXPECT_NE(json.find("[点我](submit@删除)\"\n}\n````"), std::string::npos) << json;
    // What does not parse is shown as any other text.
    const std::string broken = chain.run("Get请求“" + site.origin() + "/not-json”");
    EXPECT_NE(broken.find("\\{不是JSON"), std::string::npos) << broken;
    // Text that does not parse gets no code block, although the server called it JSON; it is
    // escaped instead.
    EXPECT_EQ(broken.find("```"), std::string::npos) << broken;
}

TEST(ToolsHttp, RedirectsAreFollowedAsBrowsersDo) {
    TestSite site;
    ToolsChain chain;
    chain.run("设置Cookie```{\"Name\":\"s\",\"Value\":\"1\"}```，Get请求“" + site.origin() +
              "/moved”");
    chain.run("Post请求“" + site.origin() + "/see-other”，上传数据```x```");
    const auto arrived = site.arrived();
    // Two chains leave two records, because the redirecting routes do not record anything
    // themselves.
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(arrived[0].path, "/echo?from=moved");
    // The cookie was set before the redirect and is sent to the new address too, which is on the
    // same host.
    EXPECT_EQ(arrived[0].header("Cookie"), "s=1");
    // A 303 turns the POST into a GET, and the data must not be sent a second time.
    EXPECT_EQ(arrived[1].method, "GET");
    EXPECT_EQ(arrived[1].path, "/echo?from=see-other");
    EXPECT_EQ(arrived[1].body, "");
}

// Three chains on one object: the check is on, then off by request, then on again without being
// asked for.
TEST(ToolsHttp, CertificateChecksAreOffOnlyWhenAskedAndOnlyForThatChain) {
    TestSite site(true);
    ToolsChain chain;
    const std::string checked = chain.run("Get请求“" + site.origin() + "/echo”");
    EXPECT_NE(checked.find("失败："), std::string::npos) << checked;
    // The connection fails while it is being set up, so no request and none of its content reaches
    // the server.
    EXPECT_TRUE(site.arrived().empty());

    const std::string unchecked = chain.run("关闭证书验证，Get请求“" + site.origin() + "/echo”");
    EXPECT_NE(unchecked.find("→ 状态 **200**"), std::string::npos) << unchecked;
    EXPECT_EQ(site.arrived().size(), 1u);

    EXPECT_NE(chain.run("Get请求“" + site.origin() + "/echo”").find("失败："), std::string::npos);
    // Still the one request from the chain that had turned the check off.
    EXPECT_EQ(site.arrived().size(), 1u);
}

TEST(ToolsHttp, SilentServersAndClosedPortsFailInBoundedTime) {
    TestSite site;
    commands::ToolsSettings settings;
    // One second without a byte is enough to give up, which keeps the test short although /slow
    // would wait without end.
    settings.http.idle = std::chrono::seconds(1);
    ToolsChain chain(settings);
    const std::string slow = chain.run("Get请求“" + site.origin() + "/slow”");
    // Lets the waiting handler finish now that the client has given up.
    site.release();
    EXPECT_NE(slow.find("失败：读取应答时连接中断或超时"), std::string::npos) << slow;

    // A port that was free a moment ago has no listener, so the connection itself is refused. That
    // gives a different message from a server that accepts and stays silent.
    const int closed = tovak::testing::free_loopback_port();
    EXPECT_NE(
        chain.run("Get请求“http://127.0.0.1:" + std::to_string(closed) + "/”").find("无法连接"),
        std::string::npos);
}

}  // namespace
}  // namespace tovak::commands
