#include "management/getfile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <system_error>

namespace tovak::management {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool at(std::string_view head, std::size_t offset, std::string_view bytes) {
    return head.size() >= offset + bytes.size() && head.substr(offset, bytes.size()) == bytes;
}

bool is_mpeg_audio_frame(std::string_view head) {
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0;
}

bool is_adts(std::string_view head) {
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           (static_cast<unsigned char>(head[1]) & 0xF6) == 0xF0;
}

bool is_iso_media(std::string_view head) { return at(head, 4, "ftyp"); }

}  // namespace

std::optional<MediaType> media_type_for_extension(std::string_view extension) {
    static const std::map<std::string, MediaType, std::less<>> kTypes = {
        {"png", {"image/png", false}},     {"jpg", {"image/jpeg", false}},
        {"jpeg", {"image/jpeg", false}},   {"gif", {"image/gif", false}},
        {"webp", {"image/webp", false}},   {"bmp", {"image/bmp", false}},
        {"ico", {"image/x-icon", false}},  {"avif", {"image/avif", false}},
        {"mp3", {"audio/mpeg", true}},     {"m4a", {"audio/mp4", true}},
        {"aac", {"audio/aac", true}},      {"ogg", {"audio/ogg", true}},
        {"webm", {"audio/webm", true}},    {"wav", {"audio/wav", true}},
        {"flac", {"audio/flac", true}},    {"opus", {"audio/opus", true}},
        {"wma", {"audio/x-ms-wma", true}}, {"aiff", {"audio/aiff", true}},
        {"alac", {"audio/alac", true}},
    };
    auto it = kTypes.find(lower(extension));
    if (it == kTypes.end()) return std::nullopt;
    return it->second;
}

bool content_matches_extension(std::string_view extension, std::string_view head) {
    const std::string ext = lower(extension);
    if (ext == "png") return at(head, 0, "\x89PNG\r\n\x1a\n");
    if (ext == "jpg" || ext == "jpeg") return at(head, 0, "\xFF\xD8\xFF");
    if (ext == "gif") return at(head, 0, "GIF87a") || at(head, 0, "GIF89a");
    if (ext == "webp") return at(head, 0, "RIFF") && at(head, 8, "WEBP");
    if (ext == "bmp") return at(head, 0, "BM");
    if (ext == "ico") return at(head, 0, std::string_view("\0\0\1\0", 4));
    if (ext == "avif") return is_iso_media(head) && (at(head, 8, "avif") || at(head, 8, "avis"));
    if (ext == "mp3") return at(head, 0, "ID3") || is_mpeg_audio_frame(head);
    if (ext == "m4a" || ext == "alac") return is_iso_media(head);
    if (ext == "aac") return is_adts(head) || at(head, 0, "ADIF");
    if (ext == "ogg" || ext == "opus") return at(head, 0, "OggS");
    if (ext == "webm") return at(head, 0, "\x1A\x45\xDF\xA3");
    if (ext == "wav") return at(head, 0, "RIFF") && at(head, 8, "WAVE");
    if (ext == "flac") return at(head, 0, "fLaC");
    if (ext == "wma") return at(head, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11");
    if (ext == "aiff") return at(head, 0, "FORM") && (at(head, 8, "AIFF") || at(head, 8, "AIFC"));
    return false;
}

RangeParse parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
    constexpr std::string_view kUnit = "bytes=";
    if (header.substr(0, kUnit.size()) != kUnit) return RangeParse::None;
    std::string_view ranges = header.substr(kUnit.size());
    if (ranges.find(',') != std::string_view::npos) return RangeParse::None;
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return RangeParse::None;
    const auto number = [](std::string_view digits, std::uint64_t& value) {
        if (digits.empty() || digits.size() > 19) return false;
        value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    const std::string_view first_text = ranges.substr(0, dash);
    const std::string_view last_text = ranges.substr(dash + 1);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (first_text.empty()) {
        // Suffix range: the last n bytes.
        std::uint64_t n = 0;
        if (!number(last_text, n)) return RangeParse::None;
        if (n == 0 || size == 0) return RangeParse::Unsatisfiable;
        out = {size - std::min(n, size), size - 1};
        return RangeParse::Ok;
    }
    if (!number(first_text, first)) return RangeParse::None;
    if (last_text.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else if (!number(last_text, last) || last < first) {
        return RangeParse::None;
    }
    if (first >= size) return RangeParse::Unsatisfiable;
    out = {first, std::min(last, size - 1)};
    return RangeParse::Ok;
}

namespace {

FileReply refusal(int status, std::string text) {
    FileReply reply;
    reply.status = status;
    reply.body = std::move(text);
    return reply;
}

}  // namespace

FileReply serve_media_file(const std::string& path, const fs::path& home,
                           std::optional<std::string_view> range_header) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        return refusal(400, "缺少文件路径");
    }
    fs::path requested = path;
    if (path == "~" || path.rfind("~/", 0) == 0)
        requested = home / path.substr(std::min<std::size_t>(2, path.size()));
    if (!requested.is_absolute()) return refusal(400, "文件路径必须是绝对路径");

    std::error_code ec;
    // The type is decided by the file itself, not by a link that points to it.
    const fs::path real = fs::canonical(requested, ec);
    if (ec || !fs::is_regular_file(real, ec)) return refusal(404, "文件不存在");
    std::string extension = real.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    const auto type = media_type_for_extension(extension);
    if (!type) return refusal(403, "只能读取图片或音频文件");
    const std::uint64_t size = fs::file_size(real, ec);
    if (ec) return refusal(404, "文件不存在");
    if (size > kMaxServedFileBytes) return refusal(413, "文件过大");

    std::ifstream in(real, std::ios::binary);
    if (!in) return refusal(403, "无法读取文件");
    std::string head(32, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (!content_matches_extension(extension, head)) {
        return refusal(403, "只能读取图片或音频文件");
    }

    FileReply reply;
    reply.content_type = type->content_type;
    if (range_header) {
        ByteRange range;
        switch (parse_range(*range_header, size, range)) {
            case RangeParse::Ok:
                reply.status = 206;
                reply.range = range;
                break;
            case RangeParse::Unsatisfiable:
                reply.status = 416;
                reply.content_type = "text/plain; charset=utf-8";
                return reply;
            case RangeParse::None:
                break;
        }
    }
    reply.body.resize(static_cast<std::size_t>(size));
    in.clear();
    in.seekg(0);
    in.read(reply.body.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(in.gcount()) != size) return refusal(500, "读取文件失败");
    return reply;
}

}  // namespace tovak::management
