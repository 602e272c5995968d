/*
 * Checks which handler and parameters a method and path lead to, and how a single path segment is
 * percent-decoded. Two routers are built from the same gateway_routes() and differ in one flag, so
 * the rows can show what that flag adds or removes. Each row goes through match, which picks a
 * handler without running it, so no server or event loop is needed. Rows share nothing but the two
 * const routers and can be added in any order.
 */
#include "server/routes.hpp"

#include <gtest/gtest.h>

#include "route_batches.hpp"
#include "route_chat.hpp"
#include "server/control_routes.hpp"

namespace {

using namespace cvn::server;

TEST(Routes, MatchesMethodAndPathSegmentBySegment) {
    // The flag decides whether /usage and /usage.json are served. Without it they are unknown
    // paths for every method tried, so POST /usage gets the unknown-route handler and not a 405.
    // The rows keep pointers to these routers, which must outlive the table.
    const Router with_usage(gateway_routes(), true, &handle_unknown_route);
    const Router without_usage(gateway_routes(), false, &handle_unknown_route);
    // What params holds depends on the handler: the decoded path segments for a served route, the
    // list of accepted methods for a 405, or the name of the parameter that failed for an
    // undecodable path.
    struct Case {
        const Router* router;
        std::string_view method, path;
        RouteHandler handler;
        PathParams params;
    };
    // Paths are split at slashes before decoding, so org%2Fmodel%20x stays one segment and becomes
    // "org/model x". Model routes treat a bad escape or bad UTF-8 as an unknown path. Batch and
    // file routes differ: a%zz%4 is kept as written, while %ff leads to handle_undecodable_path,
    // but only if the rest of the path fits a route, as /v1/files/%e2%82/other shows.
    const Case cases[] = {
        {&with_usage, "GET", "/v1/models", &handle_models, {}},
        {&with_usage, "GET", "/v1/models/gpt-4o", &handle_model_detail, {"gpt-4o"}},
        {&with_usage, "GET", "/v1/models/org%2Fmodel%20x", &handle_model_detail, {"org/model x"}},
        {&with_usage, "GET", "/v1/models/a/b", &handle_unknown_route, {}},
        {&with_usage, "GET", "/v1/models/", &handle_unknown_route, {}},
        {&with_usage, "GET", "/v1/models/%zz", &handle_unknown_route, {}},  // malformed escape
        {&with_usage, "GET", "/v1/models/%ff", &handle_unknown_route, {}},  // not UTF-8
        {&with_usage, "GET", "/v1/models/%e2%82", &handle_unknown_route, {}},
        {&with_usage, "GET", "/v1/models/%e2%82%ac", &handle_model_detail, {"\xe2\x82\xac"}},
        // A served path with another method: 405 with what it takes; HEAD is served as GET.
        {&with_usage, "POST", "/v1/models", &handle_method_not_allowed, {"GET, HEAD"}},
        {&with_usage, "HEAD", "/health/live", &handle_health_live, {}},
        {&with_usage, "HEAD", "/v1/models/m1", &handle_model_detail, {"m1"}},
        {&with_usage, "get", "/health/live", &handle_method_not_allowed, {"GET, HEAD"}},
        {&with_usage, "DELETE", "/v1/files/f1", &handle_method_not_allowed, {"GET, HEAD"}},
        {&with_usage, "GET", "/v1/chat/completions", &handle_method_not_allowed, {"POST"}},
        {&with_usage, "HEAD", "/v1/chat/completions", &handle_method_not_allowed, {"POST"}},
        {&with_usage, "PUT", "/v1/responses", &handle_method_not_allowed, {"POST, GET, HEAD, CONNECT"}},
        {&with_usage, "GET", "/v1/batches", &cvn::route_batches::handle_batch_list, {}},
        {&with_usage, "PATCH", "/v1/batches", &handle_method_not_allowed, {"GET, HEAD, POST"}},
        {&without_usage, "POST", "/usage", &handle_unknown_route, {}},  // not served at all
        {&with_usage, "GET", "/health/live", &handle_health_live, {}},
        {&with_usage, "GET", "/health/live/", &handle_unknown_route, {}},
        {&with_usage, "GET", "//health/live", &handle_unknown_route, {}},
        {&with_usage, "GET", "health/live", &handle_unknown_route, {}},
        {&with_usage, "GET", "", &handle_unknown_route, {}},
        {&with_usage, "GET", "/health/ready", &handle_health_ready, {}},
        {&with_usage, "GET", "/metrics", &handle_metrics_text, {}},
        {&with_usage, "GET", "/metrics.json", &handle_metrics_json, {}},
        {&with_usage, "GET", "/usage", &handle_usage_page, {}},
        {&with_usage, "GET", "/usage.json", &handle_usage_json, {}},
        {&without_usage, "GET", "/usage", &handle_unknown_route, {}},
        {&without_usage, "GET", "/usage.json", &handle_unknown_route, {}},
        {&without_usage, "GET", "/metrics", &handle_metrics_text, {}},
        {&with_usage, "GET", "/v1/batches/b%22%5C1", &cvn::route_batches::handle_batch_retrieve, {"b\"\\1"}},
        {&with_usage, "GET", "/v1/batches/%ff", &handle_undecodable_path, {"batch_id"}},
        {&with_usage, "GET", "/v1/batches/a%zz%4", &cvn::route_batches::handle_batch_retrieve, {"a%zz%4"}},
        {&with_usage, "GET", "/v1/batches/%zz%ff", &handle_undecodable_path, {"batch_id"}},
        {&with_usage, "POST", "/v1/batches/%ff/cancel", &handle_undecodable_path, {"batch_id"}},
        {&with_usage, "GET", "/v1/files/a%2Fb/content", &cvn::route_batches::handle_file_content, {"a/b"}},
        {&with_usage, "GET", "/v1/files/%e2%82/content", &handle_undecodable_path, {"file_id"}},
        {&with_usage, "GET", "/v1/files/%e2%82/other", &handle_unknown_route, {}},
        {&with_usage, "GET", "/v1/files/", &handle_unknown_route, {}},
        {&with_usage, "POST", "/v1/batches/b1/cancel", &cvn::route_batches::handle_batch_cancel, {"b1"}},
        {&with_usage, "POST", "/v1/batches/b1/cancel/", &handle_unknown_route, {}},
        {&with_usage, "POST", "/v1/batches/b1/other", &handle_unknown_route, {}},
        {&with_usage, "GET", "/v1/files/a%2Fb/content/x", &handle_unknown_route, {}},
        {&with_usage, "POST", "/v1/chat/completions", &cvn::route_chat::handle_chat_completions, {}},
        {&with_usage, "POST", "/v1/chat/completion", &handle_unknown_route, {}},
    };
    for (const auto& c : cases) {
        const auto found = c.router->match(c.method, c.path);
        EXPECT_EQ(found.handler, c.handler) << c.method << " " << c.path;
        EXPECT_EQ(found.params, c.params) << c.method << " " << c.path;
    }
    // Catches a route tied to the flag that has no row above: exactly the two usage pages may
    // differ.
    EXPECT_EQ(with_usage.size(), without_usage.size() + 2);
}

TEST(Routes, DecodesPathSegments) {
    struct Case {
        std::string_view in;
        std::optional<std::string> out;
    };
    // One bad escape fails the whole segment: "100%" has no digits after the sign, "%4" has one
    // and "%g0" has a non-hex digit. "%41%62" gives bytes 0x41 and 0x62, "Ab". A plus sign stays a
    // plus, since this is not form decoding. The expected zero byte needs its explicit length, or
    // the string would be built empty.
    const Case cases[] = {
        {"plain", "plain"},   {"a%2Fb", "a/b"},      {"%41%62", "Ab"}, {"100%", std::nullopt},
        {"%4", std::nullopt}, {"%g0", std::nullopt}, {"a+b", "a+b"},   {"%00", std::string("\0", 1)},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_path_segment(c.in), c.out) << c.in;
}

}  // namespace
