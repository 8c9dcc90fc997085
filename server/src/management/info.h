// Small management answers: the version on offer (check) and the daily notice (rlis).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovak::management {

// Compares dotted versions numerically ("1.10.0" > "1.9.2"; a leading "v" is ignored).
int compare_versions(std::string_view a, std::string_view b);

// The newest version known: the manifest's "version" when the manifest file (JSON, e.g.
// {"version": "1.2.0"}) names a newer one than `own`, else `own`. An unreadable manifest
// counts as none.
std::string newest_version(const std::string& own,
                           const std::optional<std::filesystem::path>& manifest);

// The manifest's "url" (where the newer version can be had) when it is an http(s) address;
// "" otherwise.
std::string update_url(const std::optional<std::filesystem::path>& manifest);

// The notice file's text in the notice grammar: marker, title, marker, body. The file's first
// line is the title (leading "#" and blanks dropped), the rest the Markdown body; a file that
// is already in the notice grammar is taken as it is. Marker texts inside title or body are
// removed so the reply always splits into exactly three parts. nullopt when the file is
// missing or holds nothing.
std::optional<std::string> read_notice(const std::filesystem::path& file);

inline constexpr std::string_view kNoticeFileName = "notice.md";
inline constexpr std::string_view kUpdateManifestFileName = "update-manifest.json";

}  // namespace tovak::management
