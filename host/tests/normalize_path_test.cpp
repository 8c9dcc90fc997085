/*
 * Runs normalize_posix_path and platform::unicode_lowercase over fixed inputs and compares whole
 * results. A ".." name stays in the path, because folding it away could change the target when the
 * folder before it is a symbolic link.
 */
#include "server_control/normalize_path.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tovak::server_control {
namespace {

struct Case {
    std::string input;
    std::string expected;
};

TEST(NormalizePosixPathTest, CollapsesSeparatorsAndDropsDotNames) {
    // A leading "." is kept while later ones go, so "./tovak/./TovakServer" becomes
    // "./tovak/TovakServer". The byte 0xFE is not UTF-8 and comes out as U+FFFD.
    const Case cases[] = {
        {"/opt//tovak/./bin/TovakServer", "/opt/tovak/bin/TovakServer"},
        {"/opt/tovak/bin/../TovakServer", "/opt/tovak/bin/../TovakServer"},
        {"/opt/tovak/", "/opt/tovak"},
        {"./tovak/./TovakServer", "./tovak/TovakServer"},
        {"tovak/.", "tovak"},
        {"/", "/"},
        {"//", "/"},
        {"", ""},
        {"/opt/\xfe/TovakServer", "/opt/\xef\xbf\xbd/TovakServer"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_posix_path(input), expected) << input;
    }
}

TEST(TextHelpersTest, LowercaseIsTheFullUnicodeMapping) {
    EXPECT_EQ(platform::unicode_lowercase("C:\\TOVAK\\ÄÖÜ\\ΣΑ\\TovakServer.EXE"),
              "c:\\tovak\\äöü\\σα\\tovakserver.exe");
    // The full mapping turns one character into two here.
    EXPECT_EQ(platform::unicode_lowercase("İ"), "i\xcc\x87");
}

}  // namespace
}  // namespace tovak::server_control
