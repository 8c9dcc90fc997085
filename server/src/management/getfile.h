// The file endpoint behind images and audio players in replies: it serves only image and
// audio files outside hidden folders, recognised by their extension and confirmed by their
// first bytes, with the matching content type and byte ranges for seeking. Everything else
// gets one and the same refusal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovak::management {

struct MediaType {
    std::string content_type;
    bool audio = false;
};

// The type an extension stands for (lower-cased, without the dot); nullopt for anything that
// is neither an image nor an audio format we serve.
std::optional<MediaType> media_type_for_extension(std::string_view extension);

// True when the first bytes of the file are what files of that extension begin with.
bool content_matches_extension(std::string_view extension, std::string_view head);

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

enum class RangeParse { None, Ok, Unsatisfiable };

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range of a file of `size` bytes. Several
// ranges or another unit count as no range (the whole file is sent).
RangeParse parse_range(std::string_view header, std::uint64_t size, ByteRange& out);

// The answer to every refused request, whatever the reason (missing, hidden, not media).
inline constexpr int kRefusedStatus = 404;
inline constexpr std::string_view kRefusedText = "文件不可用";

// The file, or for a range request the requested part of it.
struct FileReply {
    int status = 200;  // 200, 206 (range), 416 (unsatisfiable range) or the refusal
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::optional<ByteRange> range;
    std::uint64_t file_size = 0;
};

// Files are answered from memory, so very large ones are refused.
inline constexpr std::uint64_t kMaxServedFileBytes = 128ull * 1024 * 1024;

// Decides and reads. `path` is the decoded query value; "~/" stands for `home`.
FileReply serve_media_file(const std::string& path, const std::filesystem::path& home,
                           std::optional<std::string_view> range_header);

}  // namespace tovak::management
