/*
 * Checks how control-plane replies become HTTP responses and how single route handlers behave,
 * without opening a socket. The relay checks reduce each Response to status, content type and body
 * and compare these with a table. The route checks start a handler as a coroutine on a private
 * io_context, run it to its end and take the Response from a future. Copies of the state share one
 * activity counter, which makes a handler's effect on it visible.
 */
#include "server/control_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

namespace asio = boost::asio;
using namespace cvn::server;

struct Answer {
    int status;
    std::string content_type;
    std::string body;
};

// Header names are matched with exact case and a later Content-Type replaces an earlier one; a
// response without one gives an empty type, which no table row expects.
Answer answer_of(const Response& r) {
    std::string type;
    for (const auto& h : r.headers)
        if (h.name == "Content-Type") type = h.value;
    return {r.status, type, r.body};
}

const std::string kInternal =
    "{\"error\":{\"message\":\"The gateway request failed. Retry the request; if this persists, ask the gateway "
    "operator to inspect the server logs.\",\"type\":\"api_error\",\"param\":null,\"code\":\"internal_error\"}}";

TEST(ControlRoutes, RelayedRepliesAndTheirFailures) {
    const cvn::ControlPlaneReply refused =
        std::unexpected(cvn::build_public_error(403, "no", "not yours", "permission_error"));
    const std::string refused_body =
        "{\"error\":{\"message\":\"not yours\",\"type\":\"permission_error\",\"param\":null,\"code\":\"no\"}}";
    // The nesting limit from both sides: 127 open arrays are relayed unchanged, one more turns the
    // reply into the internal error.
    const std::string nested_127 = std::string(127, '[') + std::string(127, ']');
    const std::string nested_128 = std::string(128, '[') + std::string(128, ']');
    struct Case {
        const char* what;
        Response response;
        Answer expected;
    };
    const std::string text_type = "text/plain; version=0.0.4; charset=utf-8";
    // Readiness wants the exact text true: a trailing space already gives 503, and a refusal with
    // 403 also becomes 503 instead of being relayed. For a repeated member the last value takes
    // the first one's place, so a is 3 but still stands before b.
    const Case cases[] = {
        {"ready", answer_readiness(std::string("true")), {200, "application/json", "{\"status\":\"ready\"}"}},
        {"ready with space",
         answer_readiness(std::string("true ")),
         {503, "application/json", "{\"status\":\"not_ready\"}"}},
        {"ready refused", answer_readiness(refused), {503, "application/json", "{\"status\":\"not_ready\"}"}},
        {"json compacted",
         relay_json_reply(std::string(" {\"a\" :\t[1 ,2]}\r\n")),
         {200, "application/json", "{\"a\":[1,2]}"}},
        {"json last duplicate wins",
         relay_json_reply(std::string("{\"a\":1,\"b\":2,\"a\":3}")),
         {200, "application/json", "{\"a\":3,\"b\":2}"}},
        {"json 127 deep", relay_json_reply(nested_127), {200, "application/json", nested_127}},
        {"json 128 deep", relay_json_reply(nested_128), {500, "application/json", kInternal}},
        {"json trailing text", relay_json_reply(std::string("{} {}")), {500, "application/json", kInternal}},
        {"json refused", relay_json_reply(refused), {403, "application/json", refused_body}},
        {"text member",
         relay_text_member(std::string("{\"text\":\"up 1\\n\",\"x\":[]}"), "text", text_type),
         {200, text_type, "up 1\n"}},
        {"text not a string",
         relay_text_member(std::string("{\"text\":1}"), "text", text_type),
         {500, "application/json", kInternal}},
        {"text from an array",
         relay_text_member(std::string("[\"text\"]"), "text", text_type),
         {500, "application/json", kInternal}},
        {"text refused", relay_text_member(refused, "text", text_type), {403, "application/json", refused_body}},
    };
    for (const auto& c : cases) {
        const Answer got = answer_of(c.response);
        EXPECT_EQ(got.status, c.expected.status) << c.what;
        EXPECT_EQ(got.content_type, c.expected.content_type) << c.what;
        EXPECT_EQ(got.body, c.expected.body) << c.what;
    }
}

// io.run() has to come before future.get(): nothing else runs the context, so get() would block
// forever. An exception thrown by the handler comes out of get(), and request outlives the
// coroutine.
Response run(RouteHandler handler, GatewayState state, std::vector<Header> headers = {}, PathParams params = {}) {
    asio::io_context io;
    Request request;
    request.method = "GET";
    request.headers = Headers(std::move(headers));
    auto future = asio::co_spawn(io, handler(std::move(state), request, std::move(params)), asio::use_future);
    io.run();
    return future.get();
}

TEST(ControlRoutes, OnlyTheFallbackCountsAsActivity) {
    GatewayState state;
    // Held by shared_ptr, so the copy of state that run() passes on raises the same counter that
    // is read below.
    state.activity = std::make_shared<std::atomic<std::uint64_t>>(0);
    EXPECT_EQ(run(&handle_health_live, state).status, 200);
    EXPECT_EQ(state.activity->load(), 0u);
    const Response unknown = run(&handle_unknown_route, state);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(state.activity->load(), 1u);
    EXPECT_NE(unknown.body.find(std::string(kUnknownRouteMessage)), std::string::npos);
}

TEST(ControlRoutes, KeyedRoutesRefuseBeforeAskingTheControlPlane) {
    // No bridge: a call that got through would answer 500, so 401 shows nothing was asked.
    GatewayState state;
    struct Case {
        RouteHandler handler;
        std::vector<Header> headers;
    };
    // No header, another scheme, a bearer token of spaces only and an empty value are refused
    // alike.
    const Case cases[] = {
        {&handle_models, {}},
        {&handle_model_detail, {}},
        {&handle_models, {{"Authorization", "Basic abc"}}},
        {&handle_usage_json, {{"Authorization", "Bearer    "}}},
        {&handle_usage_page, {{"Authorization", ""}}},
    };
    for (const auto& c : cases) {
        const Response r = run(c.handler, state, c.headers, {"m"});
        EXPECT_EQ(r.status, 401);
        EXPECT_NE(r.body.find("\"code\":\"invalid_key\""), std::string::npos) << r.body;
    }
}

}  // namespace
