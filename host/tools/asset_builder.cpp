#include "asset_builder.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tovak::asset_builder {

namespace {

std::string lowercase_ascii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string normalise_line_breaks(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            result += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            result += text[i];
        }
    }
    return result;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// True when the attribute list of a start tag names `attribute`.
bool has_attribute(std::string_view attributes, std::string_view attribute) {
    const std::string lower = lowercase_ascii(attributes);
    std::size_t at = 0;
    while ((at = lower.find(attribute, at)) != std::string::npos) {
        const bool starts = at == 0 || is_space(lower[at - 1]);
        const std::size_t after = at + attribute.size();
        const bool ends = after == lower.size() || lower[after] == '=' || is_space(lower[after]) ||
                          lower[after] == '/';
        if (starts && ends) {
            return true;
        }
        at = after;
    }
    return false;
}

// The end of a start tag that begins at `from`, honouring quoted attribute values.
std::size_t tag_end(std::string_view html, std::size_t from) {
    char quote = '\0';
    for (std::size_t i = from; i < html.size(); ++i) {
        const char c = html[i];
        if (quote != '\0') {
            if (c == quote) {
                quote = '\0';
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> scripts;
    const std::string lower = lowercase_ascii(html);
    std::size_t at = 0;
    while (at < lower.size()) {
        const std::size_t comment = lower.find("<!--", at);
        const std::size_t script = lower.find("<script", at);
        if (script == std::string::npos) {
            break;
        }
        if (comment != std::string::npos && comment < script) {
            const std::size_t comment_end = lower.find("-->", comment + 4);
            if (comment_end == std::string::npos) {
                break;
            }
            at = comment_end + 3;
            continue;
        }
        const std::size_t name_end = script + 7;
        if (name_end < lower.size() && !is_space(lower[name_end]) && lower[name_end] != '>' &&
            lower[name_end] != '/') {
            at = name_end;  // another element, e.g. <scripts>
            continue;
        }
        const std::size_t open_end = tag_end(html, name_end);
        if (open_end == std::string::npos) {
            break;
        }
        const std::size_t close = lower.find("</script", open_end + 1);
        if (close == std::string::npos) {
            break;
        }
        const std::string_view attributes = html.substr(name_end, open_end - name_end);
        if (!has_attribute(attributes, "src")) {
            scripts.push_back(
                normalise_line_breaks(html.substr(open_end + 1, close - open_end - 1)));
        }
        at = close + 8;
    }
    return scripts;
}

std::string csp_hash_source(std::string_view script) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest.data());
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
    const int length = EVP_EncodeBlock(base64.data(), digest.data(), SHA256_DIGEST_LENGTH);
    return "sha256-" + std::string(reinterpret_cast<const char*>(base64.data()),
                                   static_cast<std::size_t>(length));
}

std::string script_src_policy(std::string_view html) {
    std::string policy = "script-src 'self'";
    std::set<std::string> seen;
    for (const auto& script : inline_scripts(html)) {
        auto source = csp_hash_source(script);
        if (seen.insert(source).second) {
            policy += " '" + source + "'";
        }
    }
    return policy;
}

std::string content_type_for(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".wasm", "application/wasm"},
    };
    const auto found = types.find(lowercase_ascii(file.extension().string()));
    return found == types.end() ? "application/octet-stream" : found->second;
}

std::string brotli_compress(std::string_view bytes) {
    std::string compressed(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = compressed.size();
    const auto ok =
        BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              &size, reinterpret_cast<std::uint8_t*>(compressed.data()));
    if (ok != BROTLI_TRUE) {
        return {};
    }
    compressed.resize(size);
    return compressed;
}

tl::expected<std::vector<BuiltAsset>, std::string> collect_assets(
    const std::filesystem::path& export_dir) {
    namespace fs = std::filesystem;
    if (!fs::is_regular_file(export_dir / "index.html")) {
        return tl::unexpected((export_dir / "index.html").string() +
                              " is missing: build the Web UI first (make webui-build)");
    }
    std::vector<BuiltAsset> assets;
    std::error_code error;
    for (fs::recursive_directory_iterator it(export_dir, error), end; it != end;
         it.increment(error)) {
        if (error) {
            break;
        }
        if (!it->is_regular_file()) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        if (!in) {
            return tl::unexpected("cannot read " + it->path().string());
        }
        BuiltAsset asset;
        asset.path = "/" + fs::relative(it->path(), export_dir).generic_string();
        asset.content_type = content_type_for(it->path());
        const std::string bytes = content.str();
        if (asset.content_type.starts_with("text/html")) {
            asset.csp = script_src_policy(bytes);
        }
        asset.size = bytes.size();
        asset.compressed = brotli_compress(bytes);
        if (asset.compressed.empty() && !bytes.empty()) {
            return tl::unexpected("cannot compress " + it->path().string());
        }
        assets.push_back(std::move(asset));
    }
    if (error) {
        return tl::unexpected("cannot list " + export_dir.string() + ": " + error.message());
    }
    std::sort(assets.begin(), assets.end(),
              [](const BuiltAsset& a, const BuiltAsset& b) { return a.path < b.path; });
    return assets;
}

namespace {

std::string cpp_string_literal(std::string_view text) {
    std::string literal = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            static constexpr char digits[] = "01234567";
            literal += '\\';
            literal += digits[(byte >> 6) & 7];
            literal += digits[(byte >> 3) & 7];
            literal += digits[byte & 7];
        } else {
            literal += c;
        }
    }
    return literal + "\"";
}

}  // namespace

std::string generate_source(const std::vector<BuiltAsset>& assets) {
    std::string out;
    out += "// Generated from the Web UI export by tovak_asset_gen. Do not edit.\n";
    out += "#include \"assets/asset_table.h\"\n\n";
    out += "namespace tovak::assets {\nnamespace {\n\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        out += "// " + assets[i].path + "\n";
        out += "const unsigned char asset_" + std::to_string(i) + "[] = {";
        const auto& bytes = assets[i].compressed;
        for (std::size_t b = 0; b < bytes.size(); ++b) {
            if (b % 32 == 0) {
                out += "\n";
            }
            out += std::to_string(static_cast<unsigned char>(bytes[b]));
            out += ',';
        }
        if (bytes.empty()) {
            out += "0";
        }
        out += "\n};\n\n";
    }
    out += "const AssetEntry table[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        const auto& asset = assets[i];
        const std::string name = "asset_" + std::to_string(i);
        out += "    {" + cpp_string_literal(asset.path) + ", " +
               cpp_string_literal(asset.content_type) + ", " + name + ", " +
               std::to_string(asset.compressed.size()) + ", " + std::to_string(asset.size) + ", " +
               cpp_string_literal(asset.csp) + "},\n";
    }
    out += "};\n\n}  // namespace\n\n";
    out += "std::span<const AssetEntry> embedded_assets() { return table; }\n\n";
    out += "}  // namespace tovak::assets\n";
    return out;
}

}  // namespace tovak::asset_builder
