// The rules of direction between the server's folders, read from the includes themselves: a file
// includes headers of its own folder and of folders ranked below it, never above or beside.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents_test_support.h"

namespace tovak {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// Higher includes lower. Folders of one rank know nothing of each other. A new folder gets its
// place here (and in ARCHITECTURE.md) before anything may include it.
constexpr std::pair<std::string_view, int> kRanks[] = {
    {"", 11},  // main.cpp
    {"app", 10},     {"management", 9}, {"chat", 9},      {"agents", 8},   {"commands/families", 7},
    {"commands", 6}, {"scheduler", 5},  {"providers", 5}, {"browser", 5},  {"mail", 5},
    {"mcp", 5},      {"desktop", 5},    {"knowledge", 5}, {"outgoing", 4}, {"http", 4},
    {"storage", 4},  {"protocol", 2},   {"ports", 1},     {"util", 1},
};

// Pairs the ranks would allow that the design keeps apart: the chat engine runs agents only
// through the registry in ports/.
constexpr std::pair<std::string_view, std::string_view> kKeptApart[] = {{"chat", "agents"}};

std::optional<int> rank_of(std::string_view folder) {
    for (const auto& [name, rank] : kRanks) {
        if (name == folder) return rank;
    }
    return std::nullopt;
}

std::string folder_of(const fs::path& relative) {
    return relative.has_parent_path() ? relative.parent_path().generic_string() : "";
}

// Every include of a server header, under `src`, that breaks the rules: "file: include (why)".
std::vector<std::string> wrong_includes(const fs::path& src) {
    static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> wrong;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        const fs::path relative = entry.path().lexically_relative(src);
        const std::string from = folder_of(relative);
        const auto from_rank = rank_of(from);
        std::ifstream in(entry.path());
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, match, kInclude)) continue;
            const std::string to = folder_of(fs::path(match[1].str()));
            if (to == from) continue;
            const auto to_rank = rank_of(to);
            const auto name = [&] { return relative.generic_string() + ": " + match[1].str(); };
            if (!from_rank || !to_rank) {
                wrong.push_back(name() + " (folder without a rank)");
            } else if (*to_rank >= *from_rank) {
                wrong.push_back(name() + (*to_rank == *from_rank ? " (same rank)" : " (upward)"));
            } else if (std::find(std::begin(kKeptApart), std::end(kKeptApart),
                                 std::pair<std::string_view, std::string_view>{from, to}) !=
                       std::end(kKeptApart)) {
                wrong.push_back(name() + " (kept apart)");
            }
        }
    }
    std::sort(wrong.begin(), wrong.end());
    return wrong;
}

TEST(Directions, NoServerFileIncludesAFolderAboveOrBesideItsOwn) {
    EXPECT_EQ(wrong_includes(fs::path(TOVAK_SOURCE_DIR) / "server" / "src"),
              std::vector<std::string>{});
}

TEST(Directions, EveryKindOfWrongIncludeIsFound) {
    TempDir tmp;
    const fs::path src = tmp.path();
    write_file(src / "main.cpp", "#include \"app/server_main.h\"\n");
    write_file(src / "agents/agents.cpp",
               "#include \"agents/agents.h\"\n#include <vector>\n#include \"commands/runner.h\"\n"
               "#include \"commands/families/web_family.h\"\n");
    write_file(src / "storage/paths.cpp",
               "#include \"util/log.h\"\n  #  include \"agents/kinds.h\"\n");
    write_file(src / "commands/runner.cpp", "#include \"commands/families/web_family.h\"\n");
    write_file(src / "providers/client.cpp", "#include \"browser/browser.h\"\n");
    write_file(src / "chat/routes.cpp",
               "#include \"agents/agents.h\"\n#include \"http/server.h\"\n");
    write_file(src / "newroom/a.cpp", "#include \"util/log.h\"\n");
    write_file(src / "util/text.h", "#include \"newroom/a.h\"\n");
    EXPECT_EQ(wrong_includes(src),
              (std::vector<std::string>{
                  "chat/routes.cpp: agents/agents.h (kept apart)",
                  "commands/runner.cpp: commands/families/web_family.h (upward)",
                  "newroom/a.cpp: util/log.h (folder without a rank)",
                  "providers/client.cpp: browser/browser.h (same rank)",
                  "storage/paths.cpp: agents/kinds.h (upward)",
                  "util/text.h: newroom/a.h (folder without a rank)",
              }));
}

}  // namespace
}  // namespace tovak
