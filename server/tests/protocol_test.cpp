/*
 * Checks the protocol functions against shared JSON vectors, then against properties that need no
 * vectors. Vector tests load the file afresh, turn hex into bytes where needed and compare results
 * with the recorded ones, so a change in hashing, envelopes, request keys or markers shows up as a
 * mismatch. The remaining tests cover short bodies, fresh keys, the form of a hash and the
 * breaking of markers in streamed text. The key file test also writes to a temporary directory,
 * which it removes at its end.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "storage/paths.h"

namespace {

using namespace tovak::protocol;

// Reads two digits at a time, so "e5" becomes the byte 229. An odd last digit is ignored, and a
// pair that does not start with a hex digit makes stoi throw, which fails the test.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The bytes must be read as unsigned: a negative char would shift to a negative index into the
    // digit table. Byte 229 gives 14 and 5, hence "e5".
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// If the file cannot be opened, parsing the empty stream throws, so the test fails instead of
// passing without having compared anything.
nlohmann::json load_vectors() {
    std::ifstream in(std::string(TOVAK_SOURCE_DIR) + "/protocol/test-vectors.json");
    return nlohmann::json::parse(in);
}

TEST(SharedVectors, SaltMatchesTheBuild) { EXPECT_EQ(load_vectors()["salt"], TOVAK_REQUEST_SALT); }

TEST(SharedVectors, SaltedHashes) {
    const auto vectors = load_vectors();
    // An empty list would let the loop below pass without checking a single hash.
    ASSERT_FALSE(vectors["saltedHash"].empty());
    for (const auto& v : vectors["saltedHash"]) {
        EXPECT_EQ(salted_hash(v["input"].get<std::string>()), v["hash"].get<std::string>())
            << v["input"];
    }
}

TEST(SharedVectors, FixedRequestId) {
    const auto vectors = load_vectors();
    EXPECT_EQ(fixed_request_id(), vectors["fixedRequestId"].get<std::string>());
    EXPECT_EQ(fixed_request_id().size(), 65u);
    EXPECT_EQ(fixed_request_id().back(), '0');
}

TEST(SharedVectors, Envelopes) {
    const auto vectors = load_vectors();
    ASSERT_FALSE(vectors["envelope"].empty());
    for (const auto& v : vectors["envelope"]) {
        const std::string key = from_hex(v["keyHex"].get<std::string>());
        // This has to stop the test before the copy, since a longer key would be written past the
        // end of the 64-byte array.
        ASSERT_EQ(key.size(), 64u);
        std::array<std::uint8_t, 64> key_bytes{};
        std::copy(key.begin(), key.end(), key_bytes.begin());
        const std::string payload = v["payload"].get<std::string>();
        const std::string expected = v["envelopeHex"].get<std::string>();
        // Passing the key makes the envelope repeatable, so it can be compared byte for byte; the
        // form without a key gives a different result each time.
        EXPECT_EQ(to_hex(encode_body(payload, key_bytes)), expected);
        // A 64-byte body (empty payload) is indistinguishable from a short plain reply.
        EXPECT_EQ(decode_body(from_hex(expected)), payload.empty() ? key : payload);
    }
}

// The same key file must give the Host and the server the same request key.
TEST(SharedVectors, RequestKeysFromKeyFiles) {
    const auto vectors = load_vectors()["requestKey"];
    const std::string suffix = vectors["suffix"];
    ASSERT_FALSE(vectors["cases"].empty());
    char pattern[] = "/tmp/request-key-vectors-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    const std::filesystem::path host_dir = mkdtemp(pattern);
    for (const auto& v : vectors["cases"]) {
        const std::string bytes = v["keyFile"];
        const std::string key = v["key"];
        EXPECT_EQ(tovak::storage::request_key_from_bytes(bytes, suffix), key) << bytes;
        if (suffix != TOVAK_MK_SUFFIX) continue;  // a build with its own suffix derives other keys
        // The stream is a temporary, closed at the end of this statement, so the bytes are on file
        // before the key is read back. Truncating removes what the previous case wrote.
        std::ofstream(host_dir / "mk", std::ios::binary | std::ios::trunc) << bytes;
        const auto read = tovak::storage::ensure_request_key(host_dir);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, key) << bytes;
    }
    std::filesystem::remove_all(host_dir);
}

// The page builds its markers from this file; the server's must be the same.
TEST(SharedVectors, MarkersAreTheSharedFile) {
    std::ifstream in(std::string(TOVAK_SOURCE_DIR) + "/protocol/markers.json");
    const auto markers = nlohmann::json::parse(in);
    const std::pair<const char*, std::string_view> ours[] = {
        {"end", kEndMarker},   {"html", kHtmlMarker},         {"notice", kNoticeMarker},
        {"reply", kReplyMark}, {"outsideOpen", kOutsideOpen}, {"outsideClose", kOutsideClose},
    };
    // The count catches a marker that exists only in the JSON file. The loop catches the reverse:
    // a name the file lacks yields an empty string and fails the comparison.
    EXPECT_EQ(markers.size(), std::size(ours));
    for (const auto& [name, value] : ours) EXPECT_EQ(markers.value(name, ""), value) << name;
}

// The marks of outside text are the page's as much as the server's.
TEST(SharedVectors, ReplyMarks) {
    const auto marks = load_vectors()["replyMarks"];
    EXPECT_EQ(marks["reply"], kReplyMark);
    EXPECT_EQ(marks["outsideOpen"], kOutsideOpen);
    EXPECT_EQ(marks["outsideClose"], kOutsideClose);
    ASSERT_FALSE(marks["quote"].empty());
    for (const auto& v : marks["quote"])
        EXPECT_EQ(quote(v["outside"].get<std::string>()), v["span"].get<std::string>()) << v;
    ASSERT_FALSE(marks["markedReply"].empty());
    for (const auto& v : marks["markedReply"])
        EXPECT_EQ(marked_reply(v["text"].get<std::string>()), v["marked"].get<std::string>()) << v;
}

// A body too short to hold a 64-byte key is returned as it is. Encoding empty text still gives 64
// bytes, whereas an empty reply stays empty.
TEST(Envelope, ShortBodiesPassThroughAndLongOnesRoundTrip) {
    EXPECT_EQ(decode_body("ok"), "ok");
    EXPECT_EQ(encode_body("").size(), 64u);
    EXPECT_EQ(decode_body(encode_body("x")), "x");
    EXPECT_EQ(decode_body(encode_body("你好，世界")), "你好，世界");
    EXPECT_EQ(envelope_reply(""), "");
    // The text is the same both times, so only the key in the first 64 bytes can make them differ.
    const std::string a = encode_body("same");
    const std::string b = encode_body("same");
    EXPECT_NE(a.substr(0, 64), b.substr(0, 64)) << "every body needs a fresh key";
}

TEST(SaltedHash, IsLowercaseHex) {
    const std::string h = salted_hash("任何文本");
    ASSERT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The text as a provider streams it in two pieces, through the tail the reply writer keeps.
std::string streamed_in_two(std::string_view text, std::size_t split) {
    std::string out = defuse_markers_after({}, text.substr(0, split));
    // The tail comes from the text already written, breaks included, and is at most kLongestMarker
    // bytes. Split after "[a](submit", the second piece starts with "hid@x)", which is
    // recognisable only together with this tail. The view points into the output, so it must be
    // used before the output grows.
    const std::string_view tail =
        std::string_view(out).substr(out.size() > kLongestMarker ? out.size() - kLongestMarker : 0);
    out += defuse_markers_after(tail, text.substr(split));
    return out;
}

// The split runs over each byte offset, both ends and the insides of multi-byte characters
// included. The link with plain "submit@" must stay unbroken, while "tovak@" is broken even in
// ordinary text.
TEST(DefuseMarkers, HiddenActionLinksBreakBeforeTheirAtWhereverTheStreamSplitsThem) {
    const std::string zw(kMarkerBreak);
    const std::string text = "[a](submithid@x) [b](tovak@y) [c](submit@z) 邮件 tovak@mail";
    const std::string expected =
        "[a](submithid" + zw + "@x) [b](tovak" + zw + "@y) [c](submit@z) 邮件 tovak" + zw + "@mail";
    EXPECT_EQ(defuse_markers(text), expected);
    for (std::size_t split = 0; split <= text.size(); ++split)
        EXPECT_EQ(streamed_in_two(text, split), expected) << "split at " << split;
    // Already broken text is left as it is.
    EXPECT_EQ(defuse_markers(expected), expected);
}

}  // namespace
