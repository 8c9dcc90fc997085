/*
 * Answers the web view's requests from a table of Brotli-compressed entries held in memory.
 * serve_asset finds the entry with find_asset, unpacks it with decompress and fills one response;
 * a miss becomes 404 and a failed unpacking 500. The table is searched from front to back and no
 * unpacked text is kept, so each request for a file decompresses it again.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>

#include "common/text.h"

namespace tovak::assets {

namespace {

// A path with a malformed escape is looked up as it came.
std::string percent_decoded(std::string_view path) {
    return common::percent_decode(path).value_or(std::string(path));
}

const AssetEntry* find_exact(std::span<const AssetEntry> table, std::string_view path) {
    for (const auto& entry : table) {
        if (path == entry.path) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

const AssetEntry* find_asset(std::span<const AssetEntry> table, std::string_view request_path) {
    std::string path = percent_decoded(request_path);
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    if (const auto* entry = find_exact(table, path)) {
        return entry;
    }
    // A dot in the last part makes the miss final, so /app.js ends here, while /chat goes on to
    // /chat.html and then /chat/index.html. Without any slash, rfind gives npos, npos + 1 wraps to
    // 0 and the whole path is examined.
    const auto last_name = path.substr(path.rfind('/') + 1);
    if (last_name.find('.') != std::string::npos) {
        return nullptr;
    }
    // Without this, /chat/ would be looked up as /chat/.html. The path cannot be empty here, so
    // back() is valid.
    if (path.back() == '/') {
        path.pop_back();
    }
    if (const auto* entry = find_exact(table, path + ".html")) {
        return entry;
    }
    return find_exact(table, path + "/index.html");
}

tl::expected<std::string, std::string> decompress(const AssetEntry& entry) {
    // The buffer has exactly the recorded size. Data that unpacks to more makes the decoder fail,
    // and data that unpacks to less is caught by comparing decoded_size.
    std::string bytes(entry.size, '\0');
    std::size_t decoded_size = bytes.size();
    const auto result = BrotliDecoderDecompress(entry.brotli_size, entry.brotli_data, &decoded_size,
                                                reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != entry.size) {
        return tl::unexpected("corrupt embedded asset " + std::string(entry.path));
    }
    return bytes;
}

platform::SchemeResponse serve_asset(std::span<const AssetEntry> table,
                                     std::string_view request_path,
                                     std::string_view policy_after_scripts) {
    platform::SchemeResponse response;
    const AssetEntry* entry = find_asset(table, request_path);
    const std::string_view script_src =
        entry != nullptr && *entry->csp != '\0' ? entry->csp : "script-src 'self'";
    // Set before the lookup's outcome is examined, so that the 404 and 500 answers carry the
    // policy too.
    response.headers.emplace_back("Content-Security-Policy", std::string(script_src) + "; " +
                                                                 std::string(policy_after_scripts));
    if (entry == nullptr) {
        response.status = 404;
        response.content_type = "text/plain; charset=utf-8";
        response.body = "not found: " + std::string(request_path);
        return response;
    }
    auto bytes = decompress(*entry);
    if (!bytes) {
        response.status = 500;
        response.content_type = "text/plain; charset=utf-8";
        response.body = bytes.error();
        return response;
    }
    response.content_type = entry->content_type;
    response.body = std::move(*bytes);
    return response;
}

}  // namespace tovak::assets
