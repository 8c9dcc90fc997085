/*
 * Pins down, as a table of inputs and expected texts, which characters show_invisible spells out
 * as code points and which it leaves alone.
 */
#include <gtest/gtest.h>

#include "util/text.h"

namespace tovak::util {
namespace {

TEST(ShowInvisible, WritesOutWhatAReaderCannotSee) {
    // Repeats share one mark: three U+3000 give ⟨U+3000×3⟩.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"桌面/报告 1.txt", "桌面/报告 1.txt"},  // plain spaces and ideographs stay
        {"a\u200bb", "a⟨U+200B⟩b"},
        {"evil\u202Etxt.exe", "evil⟨U+202E⟩txt.exe"},  // right-to-left override
        {"x\u3000\u3000\u3000/y", "x⟨U+3000×3⟩/y"},
        {"a\nb\tc\x7f", "a⟨U+000A⟩b⟨U+0009⟩c⟨U+007F⟩"},
        {"\xC2\xA0\xEF\xBB\xBF", "⟨U+00A0⟩⟨U+FEFF⟩"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(show_invisible(text), shown) << shown;
}

}  // namespace
}  // namespace tovak::util
