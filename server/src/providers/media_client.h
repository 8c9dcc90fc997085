// The provider's OpenAI-compatible media endpoints — speech (/audio/speech) and pictures
// (/images/generations, /images/edits) — and the bounded download of pictures named by
// address. Failures are the texts users see.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "ports/model_client.h"
#include "providers/provider_store.h"

namespace tovak::providers {

struct MediaOptions {
    std::chrono::seconds connect{10};
    std::chrono::seconds read{300};  // drawing a picture can take minutes
    // Answers and downloads larger than this are refused: they are held in memory.
    std::uint64_t max_bytes = 50ull * 1024 * 1024;
};

// What a file's first bytes say it is.
struct MediaKind {
    std::string extension;  // without the dot
    std::string content_type;
    bool picture = false;  // otherwise audio
};
std::optional<MediaKind> sniff_media(std::string_view bytes);

// "data:<type>;base64,<bytes>", the form chat models take pictures in.
std::string data_url(const ports::MediaFile& file);

tl::expected<ports::MediaFile, std::string> request_speech(const ModelTarget& target,
                                                           std::string_view text,
                                                           std::string_view voice,
                                                           const MediaOptions& options,
                                                           ports::ReplyWriter* cancel_source);

tl::expected<ports::MediaFile, std::string> request_image(const ModelTarget& target,
                                                          std::string_view prompt,
                                                          const MediaOptions& options,
                                                          ports::ReplyWriter* cancel_source);

// One picture is sent as the field "image", several as "image[]" (as OpenAI's clients do).
tl::expected<ports::MediaFile, std::string> request_image_edit(
    const ModelTarget& target, std::string_view request,
    const std::vector<ports::MediaFile>& pictures, const MediaOptions& options,
    ports::ReplyWriter* cancel_source);

// GET of an http:// or https:// address, following redirects. The error is a short reason
// ("无法连接", "返回错误 404", "超过 50 MB", …) for the caller to put in context.
tl::expected<ports::MediaFile, std::string> download(std::string_view url,
                                                     const MediaOptions& options,
                                                     ports::ReplyWriter* cancel_source);

}  // namespace tovak::providers
