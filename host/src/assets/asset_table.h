// The Web UI's files compiled into the Host, and how they are served to the web view.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/platform.h"

namespace tovak::assets {

struct AssetEntry {
    const char* path;          // with a leading "/", e.g. "/index.html"
    const char* content_type;  // e.g. "text/html; charset=utf-8"
    const unsigned char* brotli_data;
    std::size_t brotli_size;
    std::size_t size;  // decompressed
    const char* csp;   // Content-Security-Policy of an HTML page, "" for other files
};

// The table generated from the Web UI build (only linked into the Host executables).
std::span<const AssetEntry> embedded_assets();

// The entry for a request path: "/" means "/index.html"; a path without an extension also
// tries "<path>.html" and "<path>/index.html". Percent escapes are decoded first.
const AssetEntry* find_asset(std::span<const AssetEntry> table, std::string_view request_path);

tl::expected<std::string, std::string> decompress(const AssetEntry& entry);

// The scheme's answer: the file with its content type, or 404. Every answer carries a
// Content-Security-Policy: the page's own script-src (for other files "script-src 'self'")
// followed by `policy_after_scripts`, the directives all documents share.
platform::SchemeResponse serve_asset(std::span<const AssetEntry> table,
                                     std::string_view request_path,
                                     std::string_view policy_after_scripts);

}  // namespace tovak::assets
