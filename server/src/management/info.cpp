/*
 * Works out which version to offer and where to get it from an optional JSON manifest, and turns a
 * notice file into the marker format of replies. The manifest functions treat a missing, malformed
 * or oversized value as absent, so a bad manifest gives the running version and no address. Each
 * call reads its file afresh, so edits show without a restart.
 */
#include "management/info.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "protocol/protocol.h"
#include "util/text.h"

namespace tovak::management {

namespace {

// Trailing zero parts are dropped so that "1.2" equals "1.2.0": both give [1, 2]. A part counts up
// to its first non-digit ("3-beta" is 3, "x" is 0), and at most nine digits are read, which rules
// out overflow.
std::vector<long long> version_parts(std::string_view v) {
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    std::vector<long long> parts;
    for (const auto& piece : util::split(v, ".")) {
        long long n = 0;
        std::size_t i = 0;
        while (i < piece.size() && i < 9 && piece[i] >= '0' && piece[i] <= '9') {
            n = n * 10 + (piece[i] - '0');
            ++i;
        }
        parts.push_back(n);
    }
    while (!parts.empty() && parts.back() == 0) parts.pop_back();
    return parts;
}

// The search restarts at the beginning each time, so a marker formed by joining the text around a
// removed one goes too. `what` must not be empty, or the loop would not end.
void remove_all(std::string& text, std::string_view what) {
    for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
    const auto pa = version_parts(a);
    const auto pb = version_parts(b);
    if (pa < pb) return -1;
    if (pb < pa) return 1;
    return 0;
}

std::string newest_version(const std::string& own,
                           const std::optional<std::filesystem::path>& manifest) {
    if (!manifest) return own;
    std::ifstream in(*manifest);
    if (!in) return own;
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
    // catches.
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("version") ||
        !json["version"].is_string()) {
        return own;
    }
    const std::string offered = json["version"].get<std::string>();
    if (offered.empty() || offered.size() > 64) return own;
    // On a tie `own` is returned as spelled, so a caller can compare strings to see whether there
    // is an update.
    return compare_versions(offered, own) > 0 ? offered : own;
}

std::string update_url(const std::optional<std::filesystem::path>& manifest) {
    if (!manifest) return {};
    std::ifstream in(*manifest);
    if (!in) return {};
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("url") ||
        !json["url"].is_string())
        return {};
    const std::string url = json["url"].get<std::string>();
    const bool web = url.starts_with("https://") || url.starts_with("http://");
    if (!web || url.size() > 512 || url.find_first_of(" \t\r\n\"<>") != std::string::npos)
        return {};
    return url;
}

std::optional<std::string> read_notice(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    const std::string_view marker = protocol::kNoticeMarker;

    std::string title;
    std::string body;
    if (util::starts_with(text, marker)) {
        const auto parts = util::split(text, marker);
        // Fewer than three pieces means the second marker is missing, so there is no body to
        // separate.
        if (parts.size() < 3) return std::nullopt;
        title = parts[1];
        for (std::size_t i = 2; i < parts.size(); ++i) body += parts[i];
    } else {
        const auto newline = text.find('\n');
        title = text.substr(0, newline);
        body = newline == std::string::npos ? "" : text.substr(newline + 1);
        while (!title.empty() && (title.front() == '#' || title.front() == ' ')) title.erase(0, 1);
    }
    remove_all(title, marker);
    remove_all(body, marker);
    // Trimmed after the markers are gone, since removing one can leave blanks at an edge.
    title = util::trim(title);
    body = util::trim(body);
    if (title.empty() && body.empty()) return std::nullopt;
    if (title.empty()) title = "通知";
    return std::string(marker) + title + std::string(marker) + body;
}

}  // namespace tovak::management
