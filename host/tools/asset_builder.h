// Turns a static Web UI export into the Host's asset table: a C++ source holding every file
// Brotli-compressed, its content type and, for HTML pages, the script-src policy that admits
// exactly the page's own inline scripts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tovak::asset_builder {

// The texts of the page's inline scripts (script elements without a src attribute), as the
// browser hashes them: raw text with line breaks normalised to "\n".
std::vector<std::string> inline_scripts(std::string_view html);

// "sha256-" + base64 of the SHA-256 digest, the form used in a CSP source list.
std::string csp_hash_source(std::string_view script);

// "script-src 'self' 'sha256-…' …" with one hash per distinct inline script, in page order.
std::string script_src_policy(std::string_view html);

std::string content_type_for(const std::filesystem::path& file);

std::string brotli_compress(std::string_view bytes);

struct BuiltAsset {
    std::string path;  // "/" + path relative to the export folder, "/" separated
    std::string content_type;
    std::string csp;  // "" for files other than HTML pages
    std::string compressed;
    std::size_t size = 0;
};

// Every file under `export_dir`, sorted by path. Fails when index.html is missing.
tl::expected<std::vector<BuiltAsset>, std::string> collect_assets(
    const std::filesystem::path& export_dir);

// The C++ source defining tovak::assets::embedded_assets().
std::string generate_source(const std::vector<BuiltAsset>& assets);

}  // namespace tovak::asset_builder
