#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/text.h"

namespace tovak::common {
namespace {

// GLib's unescaping is what the asset lookup used before; the shared decoder must agree with it
// on every path the page can request, malformed ones included.
std::optional<std::string> glib_unescape(const std::string& text) {
    const std::unique_ptr<char, decltype(&g_free)> decoded(
        g_uri_unescape_string(text.c_str(), nullptr), &g_free);
    if (!decoded) return std::nullopt;
    return std::string(decoded.get());
}

TEST(PercentDecodeTest, AgreesWithGlibOnWellFormedAndMalformedEscapes) {
    const std::string cases[] = {
        "/a%20b",  "/plain", "/%e4%b8%ad%E6%96%87",
        "/%2F%2e", "/%FF",   "/%41%42",
        "/%zz",    "/%4",    "/a%",
        "%",       "/%%41",  "/%41%",
        "/%00x",   "/x%0",   "/%g0",
        "",
    };
    for (const auto& text : cases) {
        EXPECT_EQ(percent_decode(text), glib_unescape(text)) << text;
    }
    EXPECT_EQ(percent_decode("/%e4%b8%ad"), "/\xe4\xb8\xad");
    EXPECT_EQ(percent_decode("/%zz"), std::nullopt);
}

TEST(AsciiCaseTest, OnlyAsciiLettersFold) {
    EXPECT_TRUE(equals_ignoring_ascii_case("FILE://LocalHost", "file://localhost"));
    EXPECT_FALSE(equals_ignoring_ascii_case("file", "files"));
    // Bytes outside ASCII are compared as they are: "É" is not "é".
    EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x89", "\xc3\xa9"));
    EXPECT_TRUE(starts_with_ignoring_ascii_case("HTTPS://example.org", "https://"));
    EXPECT_FALSE(starts_with_ignoring_ascii_case("http", "https://"));
}

}  // namespace
}  // namespace tovak::common
