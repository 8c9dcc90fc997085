#include "protocol/protocol.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "util/base64.h"

namespace tovak::protocol {

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return util::hex_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &size);
    return util::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

// The salt follows the text with no separator, so both sides must join them in this order to get
// the same hash.
std::string salted_hash(std::string_view text, std::string_view salt) {
    std::string input(text);
    input.append(salt);
    return sha256_hex(input);
}

const std::string& fixed_request_id() {
    // A function-local static is initialised once, even when several threads call first, so the
    // returned reference stays valid.
    static const std::string id = salted_hash("0") + "0";
    return id;
}

std::string encode_body(std::string_view payload, std::span<const std::uint8_t, 64> key) {
    std::string out;
    out.reserve(kEnvelopeKeySize + payload.size());
    out.append(reinterpret_cast<const char*>(key.data()), key.size());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ key[i % 64]));
    }
    return out;
}

std::string encode_body(std::string_view payload) {
    std::array<std::uint8_t, 64> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        // Without a random source the envelope still decodes correctly; its key is only
        // obfuscation, so a fixed key is an acceptable fallback.
        key.fill(0x5a);
    }
    return encode_body(payload, key);
}

std::string decode_body(std::string_view body) {
    if (body.size() <= kEnvelopeKeySize) return std::string(body);
    std::string out;
    out.reserve(body.size() - kEnvelopeKeySize);
    // XOR undoes itself, so applying the same key byte again restores the text. Byte 130 is
    // payload byte 66, which uses key byte 66 % 64 = 2.
    for (std::size_t i = kEnvelopeKeySize; i < body.size(); ++i) {
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(body[i]) ^
                                        static_cast<std::uint8_t>(body[(i - 64) % 64])));
    }
    return out;
}

std::optional<std::string> open_request_envelope(std::string_view body) {
    if (body.size() < kEnvelopeKeySize) return std::nullopt;
    // This case must come before decode_body, which returns a 64-byte body unchanged and would
    // hand back the key as text.
    if (body.size() == kEnvelopeKeySize) return std::string();
    return decode_body(body);
}

std::string envelope_reply(std::string_view payload) {
    if (payload.empty()) return {};
    return encode_body(payload);
}

namespace {

// A new marker must be listed here as well, and kLongestMarker must still cover it.
constexpr std::string_view kMarkers[] = {kEndMarker, kHtmlMarker, kNoticeMarker};

bool is_mark(char c) { return c == kReplyMark[0] || c == kOutsideOpen[0] || c == kOutsideClose[0]; }

}  // namespace

std::string defuse_markers(std::string_view text) {
    std::string out(text);
    for (const std::string_view marker : kMarkers) {
        // The search resumes just behind the break, so overlapping markers are found too:
        // "**end++**end++**end++" gets a break at both starts.
        for (std::size_t at = out.find(marker); at != std::string::npos;
             at = out.find(marker, at + 2 + kMarkerBreak.size())) {
            out.insert(at + 2, kMarkerBreak);
        }
    }
    for (const std::string_view action : kHiddenActions) {
        const std::size_t before_at = action.size() - 1;
        for (std::size_t at = out.find(action); at != std::string::npos;
             at = out.find(action, at + action.size() + kMarkerBreak.size())) {
            out.insert(at + before_at, kMarkerBreak);
        }
    }
    return out;
}

std::string defuse_markers_after(std::string_view before, std::string_view piece) {
    // A marker split between the texts has at most 19 of its 20 bytes in `before`, so a longer
    // beginning can be dropped.
    if (before.size() > kLongestMarker) before.remove_prefix(before.size() - kLongestMarker);
    std::string joined(before);
    joined.append(piece);
    bool spans = false;
    for (const std::string_view marker : kMarkers) {
        for (std::size_t at = joined.find(marker); at != std::string::npos && at < before.size();
             at = joined.find(marker, at + 1)) {
            if (at + marker.size() > before.size()) spans = true;
        }
    }
    // Where in `piece` a hidden action word that began in `before` has its "@".
    std::size_t split_action_at = std::string::npos;
    for (const std::string_view action : kHiddenActions) {
        for (std::size_t at = joined.find(action); at != std::string::npos && at < before.size();
             at = joined.find(action, at + 1)) {
            // With `before` = "submit" and `piece` = "hid@x", the word starts at 0 and its "@" is
            // at 0 + 10 - 1 - 6 = 3 in the piece.
            if (at + action.size() > before.size())
                split_action_at = at + action.size() - 1 - before.size();
        }
    }
    std::string out = spans ? std::string(kMarkerBreak) : std::string();
    if (split_action_at == std::string::npos) {
        out.append(defuse_markers(piece));
        return out;
    }
    // The word's "@" opens the piece's text; nothing before it can start another marker or word.
    out.append(piece.substr(0, split_action_at));
    out.append(kMarkerBreak);
    out.append(defuse_markers(piece.substr(split_action_at)));
    return out;
}

std::string without_marks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!is_mark(c)) out.push_back(c);
    }
    return out;
}

std::string quote(std::string_view outside) {
    std::string out(kOutsideOpen);
    out.append(without_marks(outside)).append(kOutsideClose);
    return out;
}

std::string close_open_span(std::string text) {
    const std::size_t open = text.rfind(kOutsideOpen);
    const std::size_t close = text.rfind(kOutsideClose);
    if (open != std::string::npos && (close == std::string::npos || close < open))
        text.append(kOutsideClose);
    return text;
}

std::string marked_reply(std::string_view text) {
    if (text.empty()) return {};
    const std::size_t at = text.starts_with(kHtmlMarker) ? kHtmlMarker.size() : 0;
    std::string out(text.substr(0, at));
    out.append(kReplyMark).append(text.substr(at));
    return out;
}

std::string html_reply(std::string_view message, std::string_view title, std::string_view html) {
    std::string out;
    out.reserve(3 * kHtmlMarker.size() + message.size() + title.size() + html.size());
    out.append(kHtmlMarker).append(message).append(kHtmlMarker).append(title);
    out.append(kHtmlMarker).append(html);
    return out;
}

}  // namespace tovak::protocol
