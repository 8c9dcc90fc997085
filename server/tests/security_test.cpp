#include "http/security.h"

#include <gtest/gtest.h>

#include "protocol/protocol.h"

namespace {

using namespace tovak::http;

TEST(HostHeader, OnlyLoopbackNamesWithOurPort) {
    struct Case {
        const char* host;
        bool allowed;
    };
    const Case cases[] = {{"127.0.0.1:29210", true},
                          {"localhost:29210", true},
                          {"127.0.0.1", false},
                          {"127.0.0.1:29211", false},
                          {"evil.com:29210", false},
                          {"127.0.0.1:29210.evil.com", false},
                          {"", false},
                          {"LOCALHOST:29210x", false}};
    for (const Case& c : cases) EXPECT_EQ(host_allowed(c.host, 29210), c.allowed) << c.host;
}

TEST(OriginList, ParsesSeparatorsAndTrailingSlashes) {
    // Commas, spaces and tabs separate, and several in a row yield no empty entry. The closing
    // slash is cut because a browser's Origin header has none.
    EXPECT_EQ(parse_origin_list(" http://a:1/, http://b:2\thttp://c "),
              (std::vector<std::string>{"http://a:1", "http://b:2", "http://c"}));
    EXPECT_TRUE(parse_origin_list("").empty());
}

// The origin defaults to an accepted one, so a case turns on its key or id unless it names
// another. An empty origin leaves the header out.
Request request(std::string query_mk, std::string id, std::string origin = "tovak://app") {
    Request r;
    r.headers["host"] = "127.0.0.1:29210";
    if (!origin.empty()) r.headers["origin"] = origin;
    if (query_mk != "<none>") r.query["mk"] = query_mk;
    if (id != "<none>") r.query["id"] = id;
    return r;
}

TEST(CheckRequest, GuardsKeyIdAndOrigin) {
    SecurityPolicy policy;
    policy.request_key = std::string(64, 'k');
    const std::string key = policy.request_key;
    const std::string id = tovak::protocol::fixed_request_id();
    struct Case {
        const char* name;
        Request req;
        Guard guard;
        bool passes;
    };
    // A default Guard asks for the key, so an open route has to say otherwise.
    const Guard kOpen{.request_key = false};
    // A key that is sent has to be right even where none is asked for: "bad" fails under kOpen
    // while a missing key passes. Likewise a missing origin passes, but the literal text "null"
    // counts as a foreign one.
    const Case cases[] = {
        {"right key", request(key, "<none>"), {.request_key = true}, true},
        {"missing key", request("<none>", "<none>"), {.request_key = true}, false},
        {"empty key", request("", "<none>"), {.request_key = true}, false},
        {"wrong key", request(std::string(64, 'x'), "<none>"), {.request_key = true}, false},
        {"no key where the default guard asks for one", request("<none>", "<none>"), {}, false},
        {"wrong key on an open route", request("bad", "<none>"), kOpen, false},
        {"no key on an open route", request("<none>", "<none>"), kOpen, true},
        {"right id", request("<none>", id), {.request_key = false, .request_id = true}, true},
        {"wrong id", request("<none>", "0"), {.request_key = false, .request_id = true}, false},
        {"foreign origin", request("<none>", "<none>", "http://evil.example"), kOpen, false},
        {"no origin (an image element)", request("<none>", "<none>", ""), kOpen, true},
        {"null origin", request("<none>", "<none>", "null"), kOpen, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!check_request(c.req, c.guard, policy).has_value(), c.passes) << c.name;
    }

    // With body_id the id is taken from the body; the query carries none here.
    Request body = request(key, "<none>");
    body.body = id;
    EXPECT_FALSE(check_request(body, {.request_key = true, .body_id = true}, policy));
    body.body = "0";
    EXPECT_TRUE(check_request(body, {.request_key = true, .body_id = true}, policy));

    // This switch admits a key that is present but empty; a missing key and a wrong one are
    // refused as before.
    policy.accept_empty_key = true;
    EXPECT_FALSE(check_request(request("", "<none>"), {.request_key = true}, policy));
    EXPECT_TRUE(check_request(request("<none>", "<none>"), {.request_key = true}, policy));
    EXPECT_TRUE(check_request(request("bad", "<none>"), {.request_key = true}, policy));

    policy.request_key.clear();  // the key file could not be read: nothing passes
    policy.accept_empty_key = false;
    // The sent key and the stored key are both empty here, so comparing them alone would let the
    // request in.
    EXPECT_TRUE(check_request(request("", "<none>"), {.request_key = true}, policy));
}

}  // namespace
