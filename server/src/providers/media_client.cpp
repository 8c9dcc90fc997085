/*
 * Asks a provider for speech, a new picture or an edited one, and fetches a picture by its
 * address, each time over a fresh HTTP client and with a bounded body. The three request functions
 * build a body and hand it to post(), which resolves the endpoint, runs exchange() and turns
 * anything but a 200 into a text for the user. What a provider sends back is judged by its first
 * bytes in sniff_media(), not by the stated Content-Type; download() alone keeps the type the
 * server gave. An images answer may hold just an address, and picture_from_answer() then goes on
 * to download().
 */
#include "providers/media_client.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "outgoing/http_client.h"
#include "providers/openai_client.h"
#include "util/base64.h"
#include "util/log.h"

namespace tovak::providers {

namespace {

// The length is tested first, so short or empty input gives false; substr() would throw for an
// offset past the end. "WEBP" at offset 8 needs at least 12 bytes.
bool at(std::string_view bytes, std::size_t offset, std::string_view expected) {
    return bytes.size() >= offset + expected.size() &&
           bytes.substr(offset, expected.size()) == expected;
}

// Whole division rounds down: the default bound of 52428800 bytes prints as "50 MB".
std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

struct Answer {
    int status = 0;
    std::string content_type;
    std::string body;
};

// Sends one request and collects the answer, refusing answers larger than the bound.
tl::expected<Answer, std::string> exchange(httplib::Client& client, httplib::Request request,
                                           const MediaOptions& options,
                                           ports::ReplyWriter* cancel_source) {
    // Ends with this call, before the caller can destroy the client it refers to.
    outgoing::CancelHook hook(cancel_source, client);
    Answer answer;
    bool too_large = false;
    // Runs before the body arrives, so the status is already known when the receiver gets its
    // first piece. Returning true lets the transfer go on.
    request.response_handler = [&](const httplib::Response& res) {
        answer.status = res.status;
        answer.content_type = res.get_header_value("Content-Type");
        return true;
    };
    request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                   std::uint64_t) {
        // Checked before the piece is stored, so the body never grows past max_bytes. With a bound
        // of 100 and 90 bytes held, a piece of 10 is kept and one of 11 stops the transfer. What
        // counts is the bytes received, so no Content-Length is needed.
        if (answer.body.size() + size > options.max_bytes) {
            too_large = true;
            return false;
        }
        answer.body.append(data, size);
        return true;
    };
    auto res = client.send(request);
    // A transfer stopped from this side also comes back as a failed send(). The causes known here
    // are therefore tested before `res`; after it, they would be reported as network errors.
    if (cancel_source != nullptr && cancel_source->cancelled())
        return tl::unexpected(std::string("已停止"));
    if (too_large) return tl::unexpected("内容超过 " + megabytes(options.max_bytes));
    if (!res) return tl::unexpected(outgoing::describe_network_error(res.error()));
    return answer;
}

// A provider request that failed: 404, 405 and 501 mean the provider has no such endpoint.
std::string explain(const ModelTarget& target, std::string_view what, std::string_view path,
                    const tl::expected<Answer, std::string>& answer) {
    // An answer here is one whose status was not 200; without one, exchange() has already put its
    // reason into words.
    if (answer) {
        const int status = answer->status;
        if (status == 404 || status == 405 || status == 501) {
            std::string out = "⚠️ 模型服务商「";
            out.append(target.provider).append("」不提供").append(what).append("接口（");
            out.append(path).append(" 返回 ").append(std::to_string(status)).append("）。");
            out.append("请在 设置 → 模型服务商 中换用提供这一接口的服务商，或检查模型名。");
            return out;
        }
        return explain_provider_failure(target.provider, target.baseurl,
                                        outgoing::describe_http_error(status, answer->body));
    }
    return explain_provider_failure(target.provider, target.baseurl, answer.error());
}

// The client is built from the origin alone, so the prefix stays beside it and has to be put
// before the path of each request.
struct Call {
    Endpoint endpoint;
    std::unique_ptr<httplib::Client> client;
};

tl::expected<Call, std::string> call_for(const ModelTarget& target, const MediaOptions& options) {
    auto endpoint = split_base_url(target.baseurl);
    if (!endpoint)
        return tl::unexpected(
            explain_provider_failure(target.provider, target.baseurl, "不是有效的服务地址"));
    auto client = outgoing::make_client(endpoint->origin, options.connect, options.read);
    return Call{*endpoint, std::move(client)};
}

// Posts `body` to one of the provider's endpoints (`path` under its base URL): the answer when
// it is a 200, else the text explaining the failure (`what` names the service for it).
tl::expected<Answer, std::string> post(const ModelTarget& target, std::string_view what,
                                       std::string_view path, std::string content_type,
                                       std::string body, const MediaOptions& options,
                                       ports::ReplyWriter* cancel_source) {
    auto call = call_for(target, options);
    if (!call) return tl::unexpected(call.error());
    httplib::Request request;
    request.method = "POST";
    request.path = call->endpoint.prefix + std::string(path);
    request.headers = outgoing::auth_headers(target.apikey);
    request.headers.emplace("Content-Type", std::move(content_type));
    request.body = std::move(body);
    auto answer = exchange(*call->client, std::move(request), options, cancel_source);
    // Nothing but 200 is a success: a 201 or 202 ends in explain() too.
    if (!answer || answer->status != 200)
        return tl::unexpected(explain(target, what, path, answer));
    return answer;
}

// Bytes that are not valid UTF-8 become U+FFFD; with its default handler dump() would throw on
// them.
std::string json_text(const nlohmann::json& body) {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The picture of an images answer: {"data": [{"b64_json": …} or {"url": …}]}.
tl::expected<ports::MediaFile, std::string> picture_from_answer(const ModelTarget& target,
                                                                const Answer& answer,
                                                                const MediaOptions& options,
                                                                ports::ReplyWriter* cancel_source) {
    const auto fail = [&](std::string_view reason) {
        return tl::unexpected(explain_provider_failure(target.provider, target.baseurl, reason));
    };
    // Parsed without exceptions: a broken body becomes a discarded value. The order of the tests
    // below matters, since [] on a const json needs the key to exist and [0] needs an array with
    // an entry.
    const auto json = nlohmann::json::parse(answer.body, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("data") ||
        !json["data"].is_array() || json["data"].empty() || !json["data"][0].is_object()) {
        return fail("返回的内容里没有图片");
    }
    const auto& first = json["data"][0];
    std::optional<std::string> bytes;
    // Inline data wins over an address. A null "b64_json" beside a "url" fails is_string(), so the
    // address is used.
    if (first.contains("b64_json") && first["b64_json"].is_string()) {
        bytes = util::base64_decode(first["b64_json"].get<std::string>());
        if (!bytes) return fail("返回的图片数据无法解码");
    } else if (first.contains("url") && first["url"].is_string()) {
        auto fetched = download(first["url"].get<std::string>(), options, cancel_source);
        if (!fetched) return fail("返回的图片无法下载：" + fetched.error());
        bytes = std::move(fetched->bytes);
    } else {
        return fail("返回的内容里没有图片");
    }
    // Decoded and downloaded bytes meet here, so both must be a known picture format. A web page
    // sent with status 200 fails at this point, and the type handed on is the one found in the
    // bytes.
    const auto kind = sniff_media(*bytes);
    if (!kind || !kind->picture) return fail("返回的不是可以显示的图片");
    return ports::MediaFile{std::move(*bytes), kind->content_type};
}

}  // namespace

// RIFF is a container for several formats, so bytes 8 to 11 decide between WebP and WAV; a RIFF
// file of another kind falls through to nullopt.
std::optional<MediaKind> sniff_media(std::string_view b) {
    if (at(b, 0, "\x89PNG\r\n\x1a\n")) return MediaKind{"png", "image/png", true};
    if (at(b, 0, "\xFF\xD8\xFF")) return MediaKind{"jpg", "image/jpeg", true};
    if (at(b, 0, "GIF87a") || at(b, 0, "GIF89a")) return MediaKind{"gif", "image/gif", true};
    if (at(b, 0, "RIFF") && at(b, 8, "WEBP")) return MediaKind{"webp", "image/webp", true};
    // Two letters alone would match plain text such as "BMW", so more than 26 bytes are required
    // as well.
    if (at(b, 0, "BM") && b.size() > 26) return MediaKind{"bmp", "image/bmp", true};
    if (at(b, 0, "RIFF") && at(b, 8, "WAVE")) return MediaKind{"wav", "audio/wav", false};
    if (at(b, 0, "OggS")) return MediaKind{"ogg", "audio/ogg", false};
    if (at(b, 0, "fLaC")) return MediaKind{"flac", "audio/flac", false};
    if (at(b, 0, "ID3")) return MediaKind{"mp3", "audio/mpeg", false};
    if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF) {
        const auto second = static_cast<unsigned char>(b[1]);
        // ADTS (AAC) has layer bits 00; MPEG audio layers have them set.
        if ((second & 0xF6) == 0xF0) return MediaKind{"aac", "audio/aac", false};
        // FF FB: FB & F6 is F2, so not AAC; FB & E0 is E0 and FB & 06 is 02, so MP3. FF F1 gives
        // F1 & F6 = F0 and has already been returned as AAC.
        if ((second & 0xE0) == 0xE0 && (second & 0x06) != 0)
            return MediaKind{"mp3", "audio/mpeg", false};
    }
    return std::nullopt;
}

std::string data_url(const ports::MediaFile& file) {
    return "data:" + file.content_type + ";base64," + util::base64_encode(file.bytes);
}

tl::expected<ports::MediaFile, std::string> request_speech(const ModelTarget& target,
                                                           std::string_view text,
                                                           std::string_view voice,
                                                           const MediaOptions& options,
                                                           ports::ReplyWriter* cancel_source) {
    auto answer = post(target, "语音生成", "/audio/speech", "application/json",
                       json_text({{"model", target.model},
                                  {"input", text},
                                  {"voice", voice},
                                  {"response_format", "mp3"}}),
                       options, cancel_source);
    if (!answer) return tl::unexpected(answer.error());
    const auto kind = sniff_media(answer->body);
    // A provider may answer 200 with something other than sound; unknown bytes and pictures are
    // both refused.
    if (!kind || kind->picture) {
        log::warn("speech answer is not audio (" + std::to_string(answer->body.size()) + " bytes)");
        return tl::unexpected(
            explain_provider_failure(target.provider, target.baseurl, "返回的不是音频"));
    }
    return ports::MediaFile{std::move(answer->body), kind->content_type};
}

tl::expected<ports::MediaFile, std::string> request_image(const ModelTarget& target,
                                                          std::string_view prompt,
                                                          const MediaOptions& options,
                                                          ports::ReplyWriter* cancel_source) {
    // One picture is asked for, because picture_from_answer() reads just the first entry of
    // "data".
    auto answer = post(target, "图片生成", "/images/generations", "application/json",
                       json_text({{"model", target.model}, {"prompt", prompt}, {"n", 1}}), options,
                       cancel_source);
    if (!answer) return tl::unexpected(answer.error());
    return picture_from_answer(target, *answer, options, cancel_source);
}

tl::expected<ports::MediaFile, std::string> request_image_edit(
    const ModelTarget& target, std::string_view request_text,
    const std::vector<ports::MediaFile>& pictures, const MediaOptions& options,
    ports::ReplyWriter* cancel_source) {
    std::vector<outgoing::FormPart> parts = {
        {"model", target.model}, {"prompt", std::string(request_text)}, {"n", "1"}};
    const std::string picture_field = pictures.size() == 1 ? "image" : "image[]";
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        // The extension follows the bytes, or is "png" when they are not recognised, while the
        // part's type is the one stored with the picture. A JPEG in second place is named
        // "image2.jpg".
        const auto kind = sniff_media(pictures[i].bytes);
        parts.push_back({picture_field, pictures[i].bytes,
                         "image" + std::to_string(i + 1) + "." + (kind ? kind->extension : "png"),
                         pictures[i].content_type});
    }
    outgoing::FormBody form = outgoing::multipart_form(parts);
    // Type and body must come from the same form: a multipart Content-Type names the boundary that
    // separates the parts in that body.
    auto answer = post(target, "图片修改", "/images/edits", std::move(form.content_type),
                       std::move(form.body), options, cancel_source);
    if (!answer) return tl::unexpected(answer.error());
    return picture_from_answer(target, *answer, options, cancel_source);
}

tl::expected<ports::MediaFile, std::string> download(std::string_view url,
                                                     const MediaOptions& options,
                                                     ports::ReplyWriter* cancel_source) {
    const bool https = url.starts_with("https://");
    if (!https && !url.starts_with("http://"))
        return tl::unexpected(std::string("只能下载 http:// 或 https:// 地址"));
    if (url.find_first_of(" \t\r\n") != std::string_view::npos)
        return tl::unexpected(std::string("地址中不能有空白"));
    const std::size_t path_start = url.find('/', https ? 8 : 7);
    const std::string origin(url.substr(0, path_start));
    if (origin.size() <= (https ? 8u : 7u)) return tl::unexpected(std::string("地址不完整"));
    const std::string path =
        path_start == std::string_view::npos ? "/" : std::string(url.substr(path_start));
    auto client = outgoing::make_client(origin, options.connect, options.read);
    client->set_follow_location(true);
    httplib::Request request;
    request.method = "GET";
    request.path = path;
    auto answer = exchange(*client, std::move(request), options, cancel_source);
    if (!answer) return tl::unexpected(answer.error());
    if (answer->status != 200) return tl::unexpected("返回错误 " + std::to_string(answer->status));
    // The type is the server's header, empty when it sent none; a caller that must know the format
    // sniffs the bytes, as picture_from_answer() does.
    return ports::MediaFile{std::move(answer->body), answer->content_type};
}

}  // namespace tovak::providers
