/*
 * Runs the provider store on an in-memory database and checks where a request would be sent, how
 * provider names are ordered and which input is refused; key masking and address splitting are
 * tested beside it as plain functions. Changes go in as JSON text through apply. An object with a
 * name makes that provider the current one, and later objects without a name change whichever
 * provider is current, so the order of the apply calls is part of each test.
 */
#include "providers/provider_store.h"

#include <gtest/gtest.h>

#include "providers/openai_client.h"

namespace {

using namespace tovak;
using namespace tovak::providers;

class ProviderStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = std::move(*storage::Database::open_in_memory());
        settings_ = std::make_unique<storage::Settings>(*db_);
        ASSERT_TRUE(settings_->init());
        store_ = std::make_unique<ProviderStore>(*db_, *settings_);
        ASSERT_TRUE(store_->init());
    }
    // Members are destroyed in reverse order, so the database, on which the other two were built,
    // goes last.
    std::unique_ptr<storage::Database> db_;
    std::unique_ptr<storage::Settings> settings_;
    std::unique_ptr<ProviderStore> store_;
};

TEST_F(ProviderStoreTest, BorrowingFollowsNamesAndRefusesLoops) {
    store_->apply(R"({"name":"a"})");
    store_->apply(
        R"({"baseurl":"https://a.example/v1","apikey":"ka","textmodel":"model-a","textthink":"0"})");
    store_->apply(R"({"name":"b"})");
    store_->apply(
        R"({"baseurl":"https://b.example/v1","textmodel":"{{a}}","imginfomodel":"{{ missing }}"})");

    // b is current and its text model is {{a}}, so address, key, model and thinking switch all
    // come from a, although b has an address of its own.
    auto target = store_->target_for(ports::ModelPurpose::Text);
    ASSERT_TRUE(target) << target.error().detail;
    EXPECT_EQ(target->provider, "a");
    EXPECT_EQ(target->baseurl, "https://a.example/v1");
    EXPECT_EQ(target->apikey, "ka");
    EXPECT_EQ(target->model, "model-a");
    EXPECT_FALSE(target->show_thinking);

    auto missing = store_->target_for(ports::ModelPurpose::ImageUnderstanding);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, util::ErrorCode::LenderMissing);
    // The detail is the bare name: the braces and the inner spaces of `{{ missing }}` are gone.
    EXPECT_EQ(missing.error().detail, "missing");

    // a becomes current again and now borrows from b, which still borrows from a. The lookup has
    // to notice the circle and stop.
    store_->apply(R"({"name":"a"})");
    store_->apply(R"({"textmodel":"{{b}}"})");
    const auto loop = store_->target_for(ports::ModelPurpose::Text);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().code, util::ErrorCode::BorrowLoop);
}

TEST_F(ProviderStoreTest, NamesListTheCurrentFirstAndRefuseBadInput) {
    store_->apply(R"({"name":"x"})");
    store_->apply(R"({"name":"y"})");
    // y was named last and is current, so it leads; 本地大模型 is listed although the test never added
    // it.
    EXPECT_EQ(store_->provider_names(), (std::vector<std::string>{"y", "本地大模型", "x"}));
    ASSERT_TRUE(store_->select_provider("x"));
    EXPECT_EQ(store_->provider_names().front(), "x");
    EXPECT_FALSE(store_->select_provider("nope"));

    // In order: an empty name, a name that looks like a borrowing, text that is not JSON, JSON
    // that is not an object, a scheme other than http, and an address without a host.
    for (const char* bad : {R"({"name":""})", R"({"name":"{{z}}"})", "not json", "[]",
                            R"({"baseurl":"file:///etc/passwd"})", R"({"baseurl":"http://"})"}) {
        const auto reply = store_->apply(bad).reply;
        EXPECT_TRUE(reply["apis"].empty()) << bad;
        EXPECT_TRUE(reply["err"].is_string()) << bad;
    }
}

TEST(ApiKeyMask, NeverShowsTheKey) {
    // An unset key stays empty, a short one shows nothing of itself, and a long one keeps its last
    // four characters.
    EXPECT_EQ(mask_api_key(""), "");
    EXPECT_EQ(mask_api_key("short"), "********");
    EXPECT_EQ(mask_api_key("sk-abcdefghijklmnop1234"), "********1234");
}

TEST(BaseUrl, SplitsOriginAndPrefix) {
    struct Case {
        const char* url;
        const char* origin;
        const char* prefix;
    };
    // The port stays with the origin. The prefix loses its closing slash, so a lone "/" becomes
    // empty and a path starting with a slash can follow it without doubling.
    const Case cases[] = {{"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434", "/v1"},
                          {"https://api.example.com/", "https://api.example.com", ""},
                          {"https://h/compatible-mode/v1/", "https://h", "/compatible-mode/v1"}};
    for (const Case& c : cases) {
        auto e = split_base_url(c.url);
        ASSERT_TRUE(e) << c.url;
        EXPECT_EQ(e->origin, c.origin);
        EXPECT_EQ(e->prefix, c.prefix);
    }
    EXPECT_FALSE(split_base_url("ftp://x"));
    EXPECT_FALSE(split_base_url("http://"));
}

}  // namespace
