#include "desktop/attached_pictures.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "util/base64.h"

namespace tovak::desktop {

namespace {

constexpr std::string_view kOpenQuote = "“";
constexpr std::string_view kCloseQuote = "”";

struct PictureType {
    std::string_view extension;
    std::string_view content_type;
    std::string_view magic;
};

constexpr PictureType kPictureTypes[] = {
    {"png", "image/png", "\x89PNG\r\n\x1a\n"},
    {"jpg", "image/jpeg", "\xFF\xD8\xFF"},
    {"jpeg", "image/jpeg", "\xFF\xD8\xFF"},
    {"gif", "image/gif", "GIF8"},
    {"webp", "image/webp", "RIFF"},
};

std::optional<PictureType> picture_type(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string extension(path.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& type : kPictureTypes) {
        if (type.extension == extension) return type;
    }
    return std::nullopt;
}

bool looks_like(const PictureType& type, std::string_view bytes) {
    if (!bytes.starts_with(type.magic)) return false;
    return type.extension != "webp" || bytes.substr(8, 4) == "WEBP";
}

std::vector<std::string> quoted_texts(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = text.find(kOpenQuote); at != std::string_view::npos;
         at = text.find(kOpenQuote, at)) {
        const std::size_t start = at + kOpenQuote.size();
        const std::size_t end = text.find(kCloseQuote, start);
        if (end == std::string_view::npos) break;
        out.emplace_back(text.substr(start, end - start));
        at = end + kCloseQuote.size();
    }
    return out;
}

}  // namespace

std::vector<std::string> attached_pictures(std::string_view user_text, const UserFolders& folders) {
    std::vector<std::string> urls;
    for (const std::string& written : quoted_texts(user_text)) {
        if (urls.size() == kMaxAttachedPictures) break;
        const auto type = picture_type(written);
        if (!type) continue;
        const auto path = readable_user_path(folders, written);
        if (!path) continue;
        const auto bytes = read_checked_file(*path, kMaxAttachedPictureBytes);
        if (!bytes || !looks_like(*type, *bytes)) continue;
        urls.push_back("data:" + std::string(type->content_type) + ";base64," +
                       util::base64_encode(*bytes));
    }
    return urls;
}

}  // namespace tovak::desktop
