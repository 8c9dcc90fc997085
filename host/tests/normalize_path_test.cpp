#include "server_control/normalize_path.h"

#include <gtest/gtest.h>

namespace tovak::server_control {
namespace {

std::string repeat(const std::string& text, std::size_t times) {
    std::string result;
    for (std::size_t i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

struct Case {
    std::string input;
    std::string expected;
};

TEST(NormalizeWindowsPathTest, RebuildsFromComponentsAndDropsASafeVerbatimDrivePrefix) {
    const Case cases[] = {
        // Verbatim drive prefix dropped when the rest is an ordinary path.
        {R"(\\?\C:\Program Files\Tovak\TovakServer.exe)",
         R"(C:\Program Files\Tovak\TovakServer.exe)"},
        {R"(\\?\d:\tools\TovakServer.exe)", R"(d:\tools\TovakServer.exe)"},
        // Reserved device names (any case, any extension, trailing blanks/dots) keep it.
        {R"(\\?\C:\Tovak\con.txt)", R"(\\?\C:\Tovak\con.txt)"},
        {R"(\\?\C:\Tovak\NUL)", R"(\\?\C:\Tovak\NUL)"},
        {R"(\\?\C:\Tovak\Com7.log.txt)", R"(\\?\C:\Tovak\Com7.log.txt)"},
        {R"(\\?\C:\Tovak\lpt1 .dat)", R"(\\?\C:\Tovak\lpt1 .dat)"},
        {R"(\\?\C:\aux\TovakServer.exe)", R"(\\?\C:\aux\TovakServer.exe)"},
        // Names that only look like devices do not.
        {R"(\\?\C:\Tovak\console.txt)", R"(C:\Tovak\console.txt)"},
        {R"(\\?\C:\Tovak\COM10)", R"(C:\Tovak\COM10)"},
        {R"(\\?\C:\Tovak\.con)", R"(C:\Tovak\.con)"},
        // Names a plain path cannot hold keep it.
        {R"(\\?\C:\Tovak\a?b)", R"(\\?\C:\Tovak\a?b)"},
        {R"(\\?\C:\Tovak\a/b)", R"(\\?\C:\Tovak\a/b)"},
        {R"(\\?\C:\Tovak\trailing.)", R"(\\?\C:\Tovak\trailing.)"},
        {R"(\\?\C:\Tovak\trailing )", R"(\\?\C:\Tovak\trailing )"},
        {"\\\\?\\C:\\Tovak\\tab\there", "\\\\?\\C:\\Tovak\\tab\there"},
        // "." and ".." are literal names in a verbatim path, so the prefix stays.
        {R"(\\?\C:\Tovak\.\TovakServer.exe)", R"(\\?\C:\Tovak\.\TovakServer.exe)"},
        {R"(\\?\C:\Tovak\..\TovakServer.exe)", R"(\\?\C:\Tovak\..\TovakServer.exe)"},
        // Ordinary paths: separators collapse, "." goes, ".." stays, "/" separates.
        {R"(C:\Tovak\.\bin\..\TovakServer.exe)", R"(C:\Tovak\bin\..\TovakServer.exe)"},
        {R"(C:/Tovak//bin\\TovakServer.exe)", R"(C:\Tovak\bin\TovakServer.exe)"},
        {R"(C:\Tovak\)", R"(C:\Tovak)"},
        {R"(.\Tovak\.\x)", R"(.\Tovak\x)"},
        {R"(C:relative\.\x)", R"(C:relative\x)"},
        // Other prefixes are kept as they are.
        {R"(\\?\UNC\server\share\TovakServer.exe)", R"(\\?\UNC\server\share\TovakServer.exe)"},
        {R"(\\server\share\\Tovak\.\TovakServer.exe)", R"(\\server\share\Tovak\TovakServer.exe)"},
        {R"(\\?\Volume{1234}\x)", R"(\\?\Volume{1234}\x)"},
        // Bytes that are not UTF-8 are replaced.
        {"C:\\Tovak\\\xff.exe", "C:\\Tovak\\\xef\xbf\xbd.exe"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_windows_path(input), expected) << input;
    }
}

TEST(NormalizeWindowsPathTest, LengthLimitsCountUtf16Units) {
    const std::string prefix = R"(\\?\C:\)";  // 7 units
    const Case cases[] = {
        // The whole path, prefix included: 260 units pass, 261 do not.
        {prefix + repeat("a", 253), "C:\\" + repeat("a", 253)},
        {prefix + repeat("a", 254), prefix + repeat("a", 254)},
        {prefix + repeat("a", 200) + "\\" + repeat("b", 52),
         "C:\\" + repeat("a", 200) + "\\" + repeat("b", 52)},
        {prefix + repeat("a", 200) + "\\" + repeat("b", 53),
         prefix + repeat("a", 200) + "\\" + repeat("b", 53)},
        // A name longer than 255 units.
        {prefix + repeat("a", 256), prefix + repeat("a", 256)},
        // Units, not bytes: 253 CJK characters are 253 units (759 bytes); characters outside
        // the basic plane count twice.
        {prefix + repeat("字", 253), "C:\\" + repeat("字", 253)},
        {prefix + repeat("😀", 126) + "a", "C:\\" + repeat("😀", 126) + "a"},
        {prefix + repeat("😀", 127), prefix + repeat("😀", 127)},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_windows_path(input), expected) << input.size();
    }
}

TEST(NormalizePosixPathTest, CollapsesSeparatorsAndDropsDotNames) {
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
    EXPECT_EQ(unicode_lowercase("C:\\TOVAK\\ÄÖÜ\\ΣΑ\\TovakServer.EXE"),
              "c:\\tovak\\äöü\\σα\\tovakserver.exe");
    // The full mapping turns one character into two here.
    EXPECT_EQ(unicode_lowercase("İ"), "i\xcc\x87");
    EXPECT_EQ(utf16_length("a字😀"), 4u);
}

}  // namespace
}  // namespace tovak::server_control
