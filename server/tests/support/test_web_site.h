// A small web site on a loopback test port for the web steps: a search form, a results list, a
// late element, text that keeps changing after a click, pages for the finding order, a news list
// to narrow, an echo of the request's cookies and headers, and a page of 40 MB of text.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace tovak::testing {

class TestWebSite {
  public:
    TestWebSite();
    ~TestWebSite();
    TestWebSite(const TestWebSite&) = delete;
    TestWebSite& operator=(const TestWebSite&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port><path>"
    std::string url(const std::string& path = "/") const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
};

}  // namespace tovak::testing
