/*
 * Tests building the web asset table and serving from it, against a fixture folder of exported
 * pages. The builder tests cover inline script extraction, the script policy made from the hashes,
 * and the collected files with their types and compressed bytes. ServeAssetTest then builds a
 * table from the same fixture and requests paths from it, comparing bodies with the files on disk.
 */
#include "assets/asset_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "asset_builder.h"

namespace tovak {
namespace {

namespace fs = std::filesystem;
const fs::path fixture = fs::path(TOVAK_HOST_TEST_DATA) / "webui_fixture";

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Hashes computed independently: printf '%s' "<script text>" | openssl dgst -sha256 -binary |
// base64
constexpr const char* first_hash = "'sha256-nwc77s6MHOR5dxx8hSTCkXP0twLTEmtCHDuW9mYYzdc='";
constexpr const char* module_hash = "'sha256-pmpkV4VCGVnGObAGyUhAp1krtrugmZXlplDslp4W9zI='";
constexpr const char* push_hash = "'sha256-HfoDsX14LSdWsFfT165yf44W0xVZ5WZuRDKfaqD9cD0='";

TEST(AssetBuilderTest, FindsExactlyTheInlineScriptsAsTheBrowserHashesThem) {
    const auto scripts = asset_builder::inline_scripts(read_file(fixture / "index.html"));
    // Skipped: the external script (with a ">" inside a quoted attribute), the script inside a
    // comment and the <scripts> element. CRLF line breaks become "\n".
    const std::vector<std::string> expected = {
        "self.first = 1;",
        "\nself.second = \"字\";\n",
        "self.first = 1;",
        "(self.q=self.q||[]).push([0])",
    };
    // The repeated "self.first = 1;" stays in this list; removing duplicates is left to the
    // policy.
    EXPECT_EQ(scripts, expected);
}

TEST(AssetBuilderTest, PolicyListsSelfAndEachDistinctInlineScriptHashOnce) {
    // Four inline scripts give three hashes, because the first and third are identical; the order
    // follows first appearance.
    EXPECT_EQ(asset_builder::script_src_policy(read_file(fixture / "index.html")),
              std::string("script-src 'self' ") + first_hash + " " + module_hash + " " + push_hash);
    EXPECT_EQ(asset_builder::script_src_policy(read_file(fixture / "404.html")),
              "script-src 'self'");
}

TEST(AssetBuilderTest, CollectsEveryFileCompressedWithTypeAndPagePolicy) {
    const auto assets = asset_builder::collect_assets(fixture);
    ASSERT_TRUE(assets) << assets.error();
    // Rows are compared by index, so they must stand in the order the builder returns, here by
    // path bytes: "4" before "_" before "i".
    const struct {
        const char* path;
        const char* type;
        bool has_csp;
    } expected[] = {
        {"/404.html", "text/html; charset=utf-8", true},
        {"/_next/static/a b.css", "text/css; charset=utf-8", false},
        {"/_next/static/app.js", "text/javascript; charset=utf-8", false},
        {"/index.html", "text/html; charset=utf-8", true},
    };
    // This has to be an ASSERT: the loop runs to the size of assets, so an extra file would index
    // past the end of expected.
    ASSERT_EQ(assets->size(), std::size(expected));
    for (std::size_t i = 0; i < assets->size(); ++i) {
        const auto& asset = (*assets)[i];
        EXPECT_EQ(asset.path, expected[i].path);
        EXPECT_EQ(asset.content_type, expected[i].type);
        EXPECT_EQ(!asset.csp.empty(), expected[i].has_csp) << asset.path;

        // The runtime side gets the original bytes back.
        const std::string original = read_file(fixture / asset.path.substr(1));
        // The entry is filled with pointers into asset's strings, which stay valid as long as
        // asset is unchanged.
        const assets::AssetEntry entry{
            asset.path.c_str(),
            asset.content_type.c_str(),
            reinterpret_cast<const unsigned char*>(asset.compressed.data()),
            asset.compressed.size(),
            asset.size,
            asset.csp.c_str()};
        EXPECT_EQ(asset.size, original.size());
        EXPECT_EQ(assets::decompress(entry), original) << asset.path;
    }
}

TEST(AssetBuilderTest, FailsWhenTheExportHasNoIndexPage) {
    // The _next subfolder holds files but no index.html at its top, so the missing page alone
    // causes the failure.
    const auto assets = asset_builder::collect_assets(fixture / "_next");
    ASSERT_FALSE(assets);
    EXPECT_NE(assets.error().find("index.html is missing"), std::string::npos);
}

class ServeAssetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto assets = asset_builder::collect_assets(fixture);
        ASSERT_TRUE(assets);
        // built_ must be complete before table_ is filled with pointers into its strings, and must
        // not change afterwards: growing the vector could move short strings stored inside the
        // string objects and leave the pointers dangling.
        built_ = std::move(*assets);
        for (const auto& asset : built_) {
            table_.push_back({asset.path.c_str(), asset.content_type.c_str(),
                              reinterpret_cast<const unsigned char*>(asset.compressed.data()),
                              asset.compressed.size(), asset.size, asset.csp.c_str()});
        }
    }

    std::vector<asset_builder::BuiltAsset> built_;
    std::vector<assets::AssetEntry> table_;
};

// Every answer of the scheme, a page, another file or a 404, is a document the window could be
// made to show, so each carries the whole policy.
TEST_F(ServeAssetTest, EveryAnswerCarriesItsScriptsAndTheSharedPolicy) {
    constexpr const char* shared = "default-src 'self'; frame-src 'none'";
    // Checks that the policy is the one header, then returns its value; at(0) throws instead of
    // reading past the end when there is none.
    const auto policy_of = [](const platform::SchemeResponse& response) {
        EXPECT_EQ(response.headers.size(), 1u);
        EXPECT_EQ(response.headers.at(0).first, "Content-Security-Policy");
        return response.headers.at(0).second;
    };
    const std::string index = read_file(fixture / "index.html");
    // All three must reach the same page: "/" and the extensionless "/index" both resolve to
    // "/index.html".
    for (const char* path : {"/", "/index.html", "/index"}) {
        const auto response = assets::serve_asset(table_, path, shared);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.body, index) << path;
        EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
        EXPECT_EQ(policy_of(response), std::string("script-src 'self' ") + first_hash + " " +
                                           module_hash + " " + push_hash + "; " + shared);
    }
    // "%20" has to be decoded for the lookup, as the table holds the path with a real space, "a
    // b.css".
    const auto css = assets::serve_asset(table_, "/_next/static/a%20b.css", shared);
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, "body{color:red}\n");
    EXPECT_EQ(policy_of(css), std::string("script-src 'self'; ") + shared);
    const auto missing = assets::serve_asset(table_, "/missing.html", shared);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(policy_of(missing), std::string("script-src 'self'; ") + shared);
}

TEST_F(ServeAssetTest, UnknownPathsAre404) {
    // Besides a plain unknown name these are near misses: a longer name, a folder and a different
    // letter case, so neither a prefix nor a case-blind match may succeed.
    for (const char* path : {"/missing.js", "/_next/static/app.js.map", "/_next", "/INDEX.HTML"}) {
        EXPECT_EQ(assets::serve_asset(table_, path, "").status, 404) << path;
    }
}

}  // namespace
}  // namespace tovak
