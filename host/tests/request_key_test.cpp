/*
 * Checks how a request key is derived from a key file's bytes plus a suffix, and how a RequestKey
 * object reads that file over time. derive_request_key is tested on its own against fixed digests
 * and then serves as the expected value for RequestKey::get(). Each fixture test works in its own
 * temporary folder, where the key file does not exist until the test writes it, so the order of
 * writes and get() calls is what is being tested.
 */
#include "request_key/request_key.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace fs = std::filesystem;
using namespace tovak::request_key;

namespace {

void write_bytes(const fs::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the next get() reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// An empty key passes too, so this checks the shape only; tests that need a real key compare it
// with derive_request_key.
bool is_key_shaped(const std::string& key) {
    return key.empty() || std::regex_match(key, std::regex("[0-9a-f]{64}"));
}

class RequestKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/request-key-test-XXXXXX";
        folder_ = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path key_file() const { return folder_ / "mk"; }

    fs::path folder_;
};

// The key file bytes and keys shared with the server's tests: both processes must derive the
// same key from the same file, or the page is locked out of every keyed request.
TEST_F(RequestKeyTest, KeyFilesFromTheSharedVectorsGiveTheSharedKeys) {
    std::ifstream in(std::string(TOVAK_PROTOCOL_DIR) + "/test-vectors.json");
    const auto vectors = nlohmann::json::parse(in)["requestKey"];
    const std::string suffix = vectors["suffix"];
    // With an empty list the loop below would check nothing and still pass.
    ASSERT_FALSE(vectors["cases"].empty());
    for (const auto& vector : vectors["cases"]) {
        const std::string bytes = vector["keyFile"];
        const std::string key = vector["key"];
        EXPECT_EQ(derive_request_key(bytes, suffix), key) << bytes;
        if (key_suffix() != suffix) continue;  // a build with its own suffix derives other keys
        write_bytes(key_file(), bytes);
        EXPECT_EQ(RequestKey(key_file()).get(), key) << bytes;
    }
}

// Reference digests computed with sha256sum over the key file's bytes and the suffix "tv@k26".
TEST(DeriveRequestKeyTest, MatchesIndependentDigests) {
    EXPECT_EQ(derive_request_key("hello", "tv@k26"),
              "b256e5155196e3aa05f16e9b68369f556521d2ff40383720795122617b54a941");
    EXPECT_EQ(derive_request_key("hello\n", "tv@k26"),
              "881f1fd7d458b38d807b5e2ad11e5366d3c147df59154e6d66b908043e0b5c66");
    EXPECT_EQ(derive_request_key("hello\n", "XYZ123"),
              "566b38d5a2c356f2e06b0f8a005fe9f209dad1a8803830ee38a6b8881b893adb");
}

TEST_F(RequestKeyTest, MissingFileGivesEmptyUntilTheFileAppears) {
    RequestKey key(key_file());
    EXPECT_EQ(key.get(), "");
    EXPECT_EQ(key.get(), "");
    write_bytes(key_file(), "secret");
    EXPECT_EQ(key.get(), derive_request_key("secret"));
}

TEST_F(RequestKeyTest, UnusableFilesGiveEmptyAndAreNotCached) {
    const std::string unusable[] = {"", "bad \xFF utf-8"};
    for (const auto& bytes : unusable) {
        // A new object for each round, because a key found in the previous round would be kept and
        // hide this round's unusable file.
        RequestKey key(key_file());
        write_bytes(key_file(), bytes);
        EXPECT_EQ(key.get(), "");
        // The same object must now find the key, which shows that the earlier empty result was not
        // stored.
        write_bytes(key_file(), "later");
        EXPECT_EQ(key.get(), derive_request_key("later"));
    }
}

TEST_F(RequestKeyTest, AFinalLineBreakIsPartOfTheKey) {
    write_bytes(key_file(), "abc\n");
    const std::string with_break = RequestKey(key_file()).get();
    write_bytes(key_file(), "abc");
    const std::string without_break = RequestKey(key_file()).get();
    EXPECT_EQ(with_break, derive_request_key("abc\n"));
    EXPECT_EQ(without_break, derive_request_key("abc"));
    EXPECT_NE(with_break, without_break);
}

TEST_F(RequestKeyTest, FirstKeyFoundIsKeptWhenTheFileChangesOrGoes) {
    // The object is made before the file exists, so the key can only come from the read inside
    // get().
    RequestKey key(key_file());
    write_bytes(key_file(), "first");
    const std::string first = key.get();
    write_bytes(key_file(), "second");
    EXPECT_EQ(key.get(), first);
    fs::remove(key_file());
    EXPECT_EQ(key.get(), first);
}

TEST_F(RequestKeyTest, ResultIsAlwaysEmptyOrSixtyFourHexDigits) {
    const std::string contents[] = {"x", "中文密钥\r\n", std::string(100000, 'k'), ""};
    for (const auto& bytes : contents) {
        write_bytes(key_file(), bytes);
        EXPECT_TRUE(is_key_shaped(RequestKey(key_file()).get()));
    }
    // A directory at the key path exists but holds no key bytes, and gives the empty key like a
    // missing file.
    fs::create_directories(folder_ / "dir");
    EXPECT_EQ(RequestKey(folder_ / "dir").get(), "");
}

}  // namespace
