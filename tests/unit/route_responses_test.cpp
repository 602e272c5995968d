// The Responses handler without an interpreter: a scripted control plane, a loopback provider in
// the Responses dialect, and what a keyed live stream leaves when its replay entry cannot be kept.
#include "route_responses.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "async/fifo_semaphore.hpp"
#include "json/writer.hpp"
#include "replay.hpp"
#include "support/fake_control_plane.hpp"
#include "support/loopback_http.hpp"

namespace cvn::route_responses {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeControlPlane;
using test_support::Recorded;
using test_support::text;

constexpr std::string_view kBody = R"({"model":"gw-alias","input":"hi","stream":true})";
// Same as kBody but for the model name: the client asks for gw-alias and the admission's rung
// carries a body that already names up-model.
const std::string kUpstreamBody = R"({"model":"up-model","input":"hi","stream":true})";
// The operation value is written by hand to agree with the Idempotency-Key in keyed_request;
// nothing here hashes it. Every run of a fixture gets this same claim, so a second request counts
// as a retry of the first.
const std::string kClaim =
    R"({"organization_id":"org","identity_id":"id","alias_revision_id":"rev-1","surface":"responses",)"
    R"("caller_operation_sha256":"op-1","canonical_request_sha256":"c-1","guardrail_revision":null})";

// One message "Hello" in the Responses dialect, usage 7 in and 2 out.
asio::awaitable<bool> answer_hello(test_support::tcp::socket& s, const Recorded&) {
    // The frames carry only data: lines, with no event: line, so an "event: response.completed"
    // found in a client's body was written by the gateway and not passed through. The item id
    // msg_1 and output index 0 must agree across the first three events, and each event ends with
    // a blank line.
    const std::string body =
        "data: {\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":{\"type\":\"message\","
        "\"id\":\"msg_1\"}}\n\n"
        "data: {\"type\":\"response.output_text.delta\",\"output_index\":0,\"item_id\":\"msg_1\",\"delta\":\"Hello\"}"
        "\n\n"
        "data: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":{\"type\":\"message\","
        "\"id\":\"msg_1\",\"status\":\"completed\"}}\n\n"
        "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\","
        "\"usage\":{\"input_tokens\":7,\"output_tokens\":2}}}\n\n";
    co_return co_await test_support::write_all(
        s, test_support::response(200, body, "content-type: text/event-stream\r\n"));
}

// `guardrail` holds the admission's extra members, each with its leading comma.
std::string admission_for(const std::string& provider_url, std::string_view guardrail = {}) {
    // Built as a value and serialized, since upstream_body is itself JSON text: its quotes have to
    // be escaped to sit inside the admission as a string.
    json::Object rung{{"provider", "fake"},
                      {"deployment_id", "dep-1"},
                      {"dialect", "openai_responses"},
                      {"url", provider_url},
                      {"headers", json::Object{}},
                      {"timeout_seconds", 30},
                      {"idempotency_key", ""},
                      {"upstream_payload", json::Object{}},
                      {"upstream_body", kUpstreamBody}};
    // The rest is plain text around the serialized rung. The guardrail text goes in just before
    // the closing brace, so an empty one still leaves valid JSON, while one without its leading
    // comma would break it.
    return R"({"request_id":"req-1","alias":"gw-alias","alias_revision_id":"rev-1","stream":true,)"
           R"("include_usage":false,"exact_model_id":"up-model","route_reason":"test","route":[)" +
           json::serialize_json_value(json::Value(std::move(rung))) +
           R"(],"ignored_parameters":[],"maximum_total_attempts":3,"maximum_same_deployment_attempts":1)" +
           std::string(guardrail) + "}";
}

// Builds a new request for each run: the body is held by a unique_ptr, so a request cannot be
// copied and sent twice.
server::Request keyed_request() {
    server::Request request;
    request.method = "POST";
    request.target = "/v1/responses";
    request.headers = server::Headers(
        std::vector<server::Header>{{"Authorization", "Bearer sk-test"}, {"Idempotency-Key", "op-1"}});
    request.body = std::make_unique<server::WholeBody>(std::string(kBody));
    return request;
}

class CollectingWriter final : public server::ResponseWriter {
public:
    asio::awaitable<bool> write(std::string_view chunk) override {
        // Chunks are joined with no mark between them, so two runs are compared by their bytes and
        // not by how the stream was cut up. A replayed answer, which comes whole, can therefore
        // equal a live one.
        bytes += chunk;
        co_return true;
    }
    std::string bytes;
};

// Takes the response by value so that it lives in the coroutine's frame, along with the writer,
// until the stream has finished.
asio::awaitable<std::string> read_body(server::Response response) {
    CollectingWriter writer;
    co_await response.stream(writer);
    co_return writer.bytes;
}

struct Fixture {
    // Members are destroyed in reverse order: state, with its upstream client, goes before the
    // runtime that client came from, and the provider goes last. The provider must also be up
    // before the constructor body asks for its URL.
    test_support::TestServer provider{answer_hello};
    test_support::Runtime runtime;
    std::shared_ptr<FakeControlPlane> plane = std::make_shared<FakeControlPlane>();
    server::GatewayState state;

    explicit Fixture(replay::ReplayLimits limits, std::string_view guardrail = {}) {
        state.upstream = runtime.client();
        state.control_plane = plane;
        state.admission = std::make_shared<async::FifoSemaphore>(4);
        state.in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
        state.replay_window = replay::ReplayWindow(limits);
        state.request_timeout = 60s;
        state.time_to_first_byte = 15s;
        state.time_to_first_token = 60s;
        // These replies stand for any number of calls, which a retry that runs afresh relies on.
        // It gets the same request and attempt ids as the first run, so the tests tell runs apart
        // by counting calls.
        plane->answer("claim_scope", text(kClaim));
        plane->answer("admit", text(admission_for(provider.url("/v1/responses"), guardrail)));
        plane->answer("start_attempt", text(R"({"attempt_id":"att-1","route_depth":0})"));
        plane->answer("sign_dispatch", text(R"({"headers":{"authorization":"Bearer upstream-secret"}})"));
    }

    // The whole streamed body of one keyed request.
    std::string stream_once() {
        server::Request request = keyed_request();
        server::Response response = runtime.run(handle_responses(state, request, {}));
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(response.status, 200) << response.body;
        if (!response.stream) return response.body;  // a replayed answer comes whole
        return runtime.run(read_body(std::move(response)));
    }
};

// Keeps the order and the repeats of the calls that end a request and drops the others, such as
// admit, so a test can compare the whole ending at once.
std::vector<std::string> ending_methods(const FakeControlPlane& plane) {
    std::vector<std::string> out;
    for (const auto& method : plane.methods()) {
        if (method == "remember" || method == "settle" || method == "abandon") out.push_back(method);
    }
    return out;
}

TEST(ResponsesHandler, KeyedStreamIsStoredBeforeItsTerminalAndReplayed) {
    // Both runs share one fixture because the replay window lives in its state; a new fixture
    // would have nothing to replay.
    Fixture fx(replay::ReplayLimits{});
    const std::string first = fx.stream_once();
    EXPECT_NE(first.find("event: response.completed\n"), std::string::npos) << first;
    const std::string second = fx.stream_once();
    EXPECT_EQ(second, first);
    EXPECT_EQ(fx.provider.requests().size(), 1u);
    // One remember, then one settle, for two requests: the replayed answer adds no ending of its
    // own.
    EXPECT_EQ(ending_methods(*fx.plane), (std::vector<std::string>{"remember", "settle"}));
}

// The replay copy cannot be kept (the answer is larger than the window): the live client still
// gets its terminal frames, and a retry runs afresh.
TEST(ResponsesHandler, KeyedStreamWhoseReplayFailsStillEndsForItsClient) {
    // These limits must stay too small for the answer. If it fitted, the second run would be
    // replayed and the provider would see one request instead of two.
    Fixture fx(replay::ReplayLimits{4096, 256, 24h});
    testing::internal::CaptureStderr();
    const std::string first = fx.stream_once();
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_NE(first.find("event: response.completed\n"), std::string::npos) << first;
    EXPECT_NE(diagnostics.find("replay_publication_failed"), std::string::npos) << diagnostics;
    const std::string second = fx.stream_once();
    EXPECT_NE(second.find("event: response.completed\n"), std::string::npos) << second;
    EXPECT_EQ(fx.provider.requests().size(), 2u);
    // Losing the replay copy does not change how a run ends: both runs are remembered and settled,
    // and neither is abandoned.
    EXPECT_EQ(ending_methods(*fx.plane), (std::vector<std::string>{"remember", "settle", "remember", "settle"}));
}

// A guarded stream, live under the segment guard or inspected whole and sent as one stream, is
// stored like any keyed answer: the retry is the same bytes, with no second provider call or
// guardrail decision.
TEST(ResponsesHandler, KeyedGuardedStreamsAreStoredAndReplayed) {
    struct Case {
        const char* name;
        const char* guardrail;
        const char* decided_by;
        std::vector<test_support::Reply> decisions;
        test_support::Reply standing;
    };
    const Case cases[] = {
        {"segment by segment",
         R"(,"output_guardrail":"stream")",
         "enforce_output_segment",
         {text(R"({"action":"allow","release":"Hey","pending":""})")},
         text(R"({"action":"allow","release":"","pending":""})")},
        {"inspected whole",
         R"(,"output_guardrail":"buffer")",
         "enforce_output",
         {},
         text(R"({"action":"modify","replacement_text":"Hey"})")},
    };
    for (const Case& c : cases) {
        Fixture fx(replay::ReplayLimits{}, c.guardrail);
        // Scripted decisions are used up before the standing one. Segment by segment, the first
        // call releases "Hey" and later calls release nothing, so the text appears once however
        // many segments are checked. Inspected whole, nothing is scripted and the standing
        // replacement applies from the first call.
        fx.plane->script(c.decided_by, c.decisions);
        fx.plane->answer(c.decided_by, c.standing);
        const std::string first = fx.stream_once();
        // Counted before the retry and compared after it, so the test does not depend on how many
        // segments the handler makes of the stream.
        const std::size_t decisions = fx.plane->of(c.decided_by).size();
        EXPECT_GE(decisions, 1u) << c.name;
        EXPECT_NE(first.find("event: response.completed\n"), std::string::npos) << c.name << first;
        // What the client saw is the decision's text, never the provider's.
        EXPECT_NE(first.find(R"("text":"Hey")"), std::string::npos) << c.name << first;
        EXPECT_EQ(first.find("Hello"), std::string::npos) << c.name << first;
        const std::string second = fx.stream_once();
        EXPECT_EQ(second, first) << c.name;
        EXPECT_EQ(fx.provider.requests().size(), 1u) << c.name;
        EXPECT_EQ(fx.plane->of(c.decided_by).size(), decisions) << c.name;
        EXPECT_EQ(ending_methods(*fx.plane), (std::vector<std::string>{"remember", "settle"})) << c.name;
    }
}

}  // namespace
}  // namespace cvn::route_responses
