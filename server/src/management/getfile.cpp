/*
 * Answers a request for a local image or audio file, or turns it down. serve_media_file resolves
 * the path to the real file, takes the type from its extension, checks the size limit and compares
 * the first bytes with what that extension calls for. Only then does it read the body, whole or
 * cut to the range that parse_range found. The extension table and the signature checks go
 * together: an extension missing from either one is refused.
 */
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

// The size test comes first because substr throws when the offset lies past the end; a short head
// is simply no match.
bool at(std::string_view head, std::size_t offset, std::string_view bytes) {
    return head.size() >= offset + bytes.size() && head.substr(offset, bytes.size()) == bytes;
}

// A frame starts with 11 set bits: FF, then the top three bits of the next byte. FF FB passes, FF
// 1B does not.
bool is_mpeg_audio_frame(std::string_view head) {
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0;
}

// The mask F6 ignores the version and checksum bits but wants both layer bits zero, which tells
// ADTS from MP3: F1 and F9 give F0, while FB gives F2 and fails.
bool is_adts(std::string_view head) {
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           (static_cast<unsigned char>(head[1]) & 0xF6) == 0xF0;
}

// Bytes 0 to 3 hold the size of the first box, which varies, so the test starts at 4.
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

namespace {

// The caller must make sure that four bytes exist at `offset`. The bytes 28 00 00 00 give 40; the
// cast through unsigned char keeps bytes from 80 up from sign-extending into the higher bits.
std::uint32_t little_endian_32(std::string_view head, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[offset + i]))
                 << (8 * i);
    return value;
}

// "BM" alone is the start of many text files: the reserved words must be zero and the
// information header one of the known sizes.
bool is_bitmap(std::string_view head) {
    // 18 bytes are needed because the size field read below covers bytes 14 to 17.
    if (!at(head, 0, "BM") || head.size() < 18) return false;
    if (little_endian_32(head, 6) != 0) return false;
    const std::uint32_t info_size = little_endian_32(head, 14);
    return info_size == 12 || info_size == 40 || info_size == 52 || info_size == 56 ||
           info_size == 64 || info_size == 108 || info_size == 124;
}

// An ID3 tag: version 2-4, then flags and a size whose bytes all have the top bit clear.
bool is_id3(std::string_view head) {
    if (!at(head, 0, "ID3") || head.size() < 10) return false;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    if (byte(3) < 2 || byte(3) > 4 || byte(4) == 0xFF) return false;
    for (std::size_t i = 6; i < 10; ++i)
        if (byte(i) & 0x80) return false;
    return true;
}

}  // namespace

bool content_matches_extension(std::string_view extension, std::string_view head) {
    const std::string ext = lower(extension);
    if (ext == "png") return at(head, 0, "\x89PNG\r\n\x1a\n");
    if (ext == "jpg" || ext == "jpeg") return at(head, 0, "\xFF\xD8\xFF");
    if (ext == "gif") return at(head, 0, "GIF87a") || at(head, 0, "GIF89a");
    if (ext == "webp") return at(head, 0, "RIFF") && at(head, 8, "WEBP");
    if (ext == "bmp") return is_bitmap(head);
    // The length is given because the literal starts with a zero byte and would otherwise count as
    // empty. Bytes 4 and 5 are the image count, which must not be zero.
    if (ext == "ico")
        return at(head, 0, std::string_view("\0\0\1\0", 4)) && head.size() > 4 &&
               (head[4] != 0 || (head.size() > 5 && head[5] != 0));
    if (ext == "avif") return is_iso_media(head) && (at(head, 8, "avif") || at(head, 8, "avis"));
    if (ext == "mp3") return is_id3(head) || is_mpeg_audio_frame(head);
    if (ext == "m4a" || ext == "alac") return is_iso_media(head);
    if (ext == "aac") return is_adts(head);
    if (ext == "ogg" || ext == "opus") return at(head, 0, std::string_view("OggS\0", 5));
    if (ext == "webm") return at(head, 0, "\x1A\x45\xDF\xA3");
    if (ext == "wav") return at(head, 0, "RIFF") && at(head, 8, "WAVE");
    // The mask drops the last-block flag: the first metadata block must be of type 0, so both 00
    // and 80 pass.
    if (ext == "flac") return at(head, 0, "fLaC") && head.size() > 4 && (head[4] & 0x7F) == 0;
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
        // 19 digits always fit: the largest such number, 9999999999999999999, is below 2^64, so
        // `value` cannot overflow.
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
        // For a file of 100 bytes, n = 30 gives 70-99 and n = 500 gives 0-99; min keeps the
        // subtraction from wrapping.
        out = {size - std::min(n, size), size - 1};
        return RangeParse::Ok;
    }
    if (!number(first_text, first)) return RangeParse::None;
    if (last_text.empty()) {
        // Size 0 is handled apart, since size - 1 would wrap; the test against `first` below then
        // reports it as unsatisfiable.
        last = size == 0 ? 0 : size - 1;
    } else if (!number(last_text, last) || last < first) {
        return RangeParse::None;
    }
    if (first >= size) return RangeParse::Unsatisfiable;
    // With 100 bytes, 90-200 is cut to 90-99.
    out = {first, std::min(last, size - 1)};
    return RangeParse::Ok;
}

namespace {

// Every refusal looks the same, so that nobody learns which files exist.
FileReply refusal() {
    FileReply reply;
    reply.status = kRefusedStatus;
    reply.body = std::string(kRefusedText);
    return reply;
}

// Hidden folders hold settings and secrets (keys, browser profiles, this server's own data),
// never pictures a reply would show.
bool passes_hidden_entry(const fs::path& path) {
    // One hidden component anywhere in the path is enough to fail. "." and ".." pass, being steps
    // and not names.
    return std::none_of(path.begin(), path.end(), [](const fs::path& part) {
        const std::string name = part.string();
        return name.size() > 1 && name.front() == '.' && name != "..";
    });
}

}  // namespace

FileReply serve_media_file(const std::string& path, const fs::path& home,
                           std::optional<std::string_view> range_header) {
    // A zero byte would end the path early in the system calls, so the name checked and the name
    // opened would differ.
    if (path.empty() || path.find('\0') != std::string::npos) return refusal();
    fs::path requested = path;
    if (path == "~" || path.rfind("~/", 0) == 0)
        requested = home / path.substr(std::min<std::size_t>(2, path.size()));
    if (!requested.is_absolute() || !passes_hidden_entry(requested)) return refusal();

    std::error_code ec;
    // The type is decided by the file itself, not by a link that points to it.
    const fs::path real = fs::canonical(requested, ec);
    // Checked again on the resolved path, as a link with a plain name may lead into a hidden
    // folder. canonical also reports an error for a missing file.
    if (ec || !passes_hidden_entry(real) || !fs::is_regular_file(real, ec)) return refusal();
    std::string extension = real.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    const auto type = media_type_for_extension(extension);
    if (!type) return refusal();
    const std::uint64_t size = fs::file_size(real, ec);
    if (ec || size > kMaxServedFileBytes) return refusal();

    std::ifstream in(real, std::ios::binary);
    if (!in) return refusal();
    std::string head(32, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // For a file under 32 bytes this cuts off the padding zeros, so the signature checks see only
    // bytes that were read.
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (!content_matches_extension(extension, head)) return refusal();

    FileReply reply;
    reply.content_type = type->content_type;
    reply.file_size = size;
    std::uint64_t first = 0;
    std::uint64_t count = size;
    if (range_header) {
        ByteRange range;
        switch (parse_range(*range_header, size, range)) {
            case RangeParse::Ok:
                reply.status = 206;
                reply.range = range;
                first = range.first;
                // Both ends are inclusive: 70-99 is 30 bytes.
                count = range.last - range.first + 1;
                break;
            case RangeParse::Unsatisfiable:
                reply.status = 416;
                // The body stays empty; file_size is already set for the caller's Content-Range.
                reply.content_type = "text/plain; charset=utf-8";
                return reply;
            case RangeParse::None:
                break;
        }
    }
    reply.body.resize(static_cast<std::size_t>(count));
    // Reading the head of a file under 32 bytes sets the fail state, and seekg would then not
    // move.
    in.clear();
    in.seekg(static_cast<std::streamoff>(first));
    in.read(reply.body.data(), static_cast<std::streamsize>(count));
    // A file that shrank after its size was taken yields fewer bytes; it is refused, not sent with
    // zeros at the end.
    if (static_cast<std::uint64_t>(in.gcount()) != count) return refusal();
    return reply;
}

}  // namespace tovak::management
