// Local media whose file names hold characters that mean something in a URL, requested the way
// the page builds the address (each path encoded as one query component).
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;

// What the page's encodeURIComponent makes of a UTF-8 text.
std::string encode_uri_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out += {'%', kHex[byte >> 4], kHex[byte & 15]};
        }
    }
    return out;
}

TEST(GetfileNamesTest, NamesWithPlusAmpersandHashAndBlanksAreServed) {
    TempDir dir;
    const int port = free_loopback_port();
    ServerProcess server(dir.path(), port);
    ASSERT_TRUE(server.start());

    const fs::path media = dir.path() / "媒体 文件";
    fs::create_directories(media);
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
    const struct {
        std::string name;
        bool raw_plus;  // "+" left as it is, as older page builds sent it
    } cases[] = {{"a+b.png", false},
                 {"x&y.png", false},
                 {"c#d.png", false},
                 {"e f%20g.png", false},
                 {"a+b.png", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = png + c.name;
        std::ofstream(media / c.name, std::ios::binary) << body;
        std::string query = encode_uri_component((media / c.name).string());
        if (c.raw_plus) {
            for (std::size_t at; (at = query.find("%2B")) != std::string::npos;)
                query.replace(at, 3, "+");
        }
        httplib::Client client("127.0.0.1", port);
        client.set_url_encode(false);  // the address goes out exactly as the page made it
        const auto res =
            client.Get("/v0/files/getfile?mk=" + server.request_key() + "&path=" + query,
                       {{"Origin", "tovak://app"}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(res->body, body);
        EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    }
}

}  // namespace
