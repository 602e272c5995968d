// The decision attempts against a loopback provider and a scripted control plane: what goes
// upstream on each wire, what the guard holds after the provider answered, the rung checks that
// send nothing, and how a failure is judged for the next attempt.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "decisions/exchange.hpp"
#include "direct/ladder.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_control_plane.hpp"
#include "support/loopback_http.hpp"

namespace cvn::decisions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using records::Failure;
using records::FailureClass;
using test_support::FakeControlPlane;
using test_support::Recorded;
using test_support::TestServer;
using test_support::text;

// Answers the one question the harness asks on this wire, with a probability inside zero to one
// and non-zero usage, so a failure in a test that serves it comes from something other than the
// reply.
constexpr std::string_view kNativeReply =
    R"({"answers":{"q":{"type":"noul","noul":0.5}},"usage":{"input_tokens":7,"output_tokens":1}})";
// The extra member and the cached token detail are there to show that this wire hands the
// provider's objects on without trimming them.
constexpr std::string_view kOpenaiReply =
    R"({"answers":[{"type":"predicate","probability":0.5,"extra":1}],"usage":{"input_tokens":7,"output_tokens":1,"input_tokens_details":{"cached_tokens":2}}})";

// Returns the member as serialized JSON, so a string comes back with its quotes and the result can
// be fed in again to reach a nested member. Text that does not parse, a value that is no object
// and a missing key all give <absent>, which makes the comparison fail instead of crashing.
std::string member(const std::string& text, std::string_view key) {
    const auto v = json::parse_json_value(text);
    const json::Value* m = v && v->is_object() ? v->as_object().find(key) : nullptr;
    return m ? json::serialize_json_value(*m) : "<absent>";
}

// A provider that answers every request with one scripted response.
test_support::Script answering(std::string answer) {
    // The coroutine reads answer from the closure itself, so the stored script has to outlive the
    // awaitable it returned.
    return [answer = std::move(answer)](test_support::tcp::socket& socket, const Recorded&) -> asio::awaitable<bool> {
        co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
        co_return true;
    };
}

// One request with a one-rung route, its control plane and its guard. Members are destroyed in
// reverse order, so the guard, declared last, goes first, while the runtime it executes on and the
// registry its link points to still exist. Keep it last when adding members.
struct Harness {
    test_support::Runtime runtime;
    std::shared_ptr<FakeControlPlane> plane = std::make_shared<FakeControlPlane>();
    metrics::GatewayMetrics registry{};
    settlement::InFlightCounter in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    records::DecisionsAdmission admission;
    // Far enough away not to matter; a test that needs a passed deadline overwrites it before
    // run().
    direct::Instant deadline = std::chrono::steady_clock::now() + 600s;
    std::optional<settlement::RequestGuard> guard;

    Harness(records::DecisionsDialect wire, const std::string& url) {
        admission.request_id = "req-1";
        admission.alias = "judge";
        admission.wire = wire;
        // Each wire reads its questions from its own field: an object keyed by question ID here,
        // an array matched by position on the other.
        if (wire == records::DecisionsDialect::halvorn) {
            admission.questions = json::parse_json_value(R"({"q":{"type":"noul"}})")->as_object();
        } else {
            admission.openai_questions = json::parse_json_value(R"([{"type":"predicate"}])")->as_array();
        }
        records::DeploymentWire rung;
        rung.provider = "judgeco";
        rung.deployment_id = "d0";
        // The dialect has to belong to the wire, or the rung is settled as an internal failure
        // without being sent.
        rung.dialect = wire == records::DecisionsDialect::halvorn ? "typesafe_halvorn" : "openai_responses";
        rung.url = url;
        // The odd case and the different value are deliberate: the key set here must not reach the
        // provider on either wire. The OpenAI wire sends idem-1 alone and the native wire sends no
        // key, which also shows that the header is matched without regard to case.
        rung.headers = {{"authorization", "Bearer up"}, {"IDEMPOTENCY-KEY", "from the rung's headers"}};
        rung.idempotency_key = "idem-1";
        rung.timeout_seconds = 30;
        // The fraction in 1.0 has to survive to the wire; the sent body is compared as text, so 1
        // would fail.
        rung.upstream_payload = json::parse_json_value(R"({"model":"m","n":1.0})").value();
        admission.route.push_back(std::move(rung));
        admission.maximum_total_attempts = 2;
        admission.maximum_same_deployment_attempts = 1;

        settlement::SettlementLink link;
        link.control_plane = plane;
        // Zero waits keep settlement retries from slowing the tests.
        link.retry_waits = {0ms, 0ms, 0ms, 0ms};
        link.metrics = &registry;
        guard.emplace(settlement::open_request_guard(link, in_flight, "req-1", std::chrono::steady_clock::now(),
                                                     runtime.context().get_executor()));
        // One attempt, a1 at depth 0, is granted; the exhausted answer ends the ladder after it,
        // so a failing attempt surfaces as all_routes_failed with a single settlement.
        plane->script("start_attempt", {text(R"({"attempt_id":"a1","route_depth":0})")});
        plane->answer("start_attempt", text(R"({"exhausted":true})"));
    }
    // The dispatch is built here and not in the constructor, so changes a test makes to deadline
    // or admission beforehand take effect. It works on the harness's own guard, which the test can
    // inspect afterwards.
    std::expected<direct::DirectDispatchResult, PublicError> run() {
        const direct::DirectDispatch dispatch{deadline, runtime.client(), "key-1", *guard};
        return runtime.run(dispatch_decisions(dispatch, admission));
    }
};

TEST(DecisionExchange, EachWireSendsThePreparedRequestMarkedItsOwnWay) {
    const std::string limits = "x-ratelimit-remaining-requests: 9\r\ncontent-type: application/json\r\n";
    for (const auto wire : {records::DecisionsDialect::halvorn, records::DecisionsDialect::openai}) {
        // The flag picks the reply that fits the wire and the expectations that differ: a rebuilt
        // public reply on one, the provider's objects on the other.
        const bool native = wire == records::DecisionsDialect::halvorn;
        TestServer server(answering(test_support::response(200, native ? kNativeReply : kOpenaiReply, limits)));
        Harness h(wire, server.url("/decide"));
        auto got = h.run();
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->route_depth, 0u);
        if (native) {
            EXPECT_EQ(member(json::serialize_json_value(got->body), "usage"), R"({"input_tokens":7,"output_tokens":1})");
        } else {
            // The provider's answers and usage pass through whole.
            EXPECT_EQ(json::serialize_json_value(got->body),
                      R"({"model":"judge","answers":[{"type":"predicate","probability":0.5,"extra":1}],"usage":{"input_tokens":7,"output_tokens":1,"input_tokens_details":{"cached_tokens":2}}})");
            EXPECT_EQ(got->usage.cached_input_tokens, 2u);
        }

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].body, R"({"model":"m","n":1.0})");
        // Comparing the whole list of values also catches a header sent twice, which a lookup of
        // the first value would miss.
        EXPECT_EQ(requests[0].values("authorization"), std::vector<std::string>{"Bearer up"});
        EXPECT_EQ(requests[0].values("idempotency-key"),
                  native ? std::vector<std::string>{} : std::vector<std::string>{"idem-1"});

        // The answering attempt: named, marked as answered, its rate limits and usage kept for
        // the handler's settlement.
        EXPECT_TRUE(h.guard->armed);
        EXPECT_EQ(h.guard->attempt_id, "a1");
        EXPECT_TRUE(h.guard->opened && h.guard->dispatched);
        ASSERT_TRUE(h.guard->rate_limit_headers);
        EXPECT_TRUE(h.guard->rate_limit_headers->contains("x-ratelimit-remaining-requests"));
        ASSERT_TRUE(h.guard->meter->snapshot().usage);
        EXPECT_EQ(h.guard->meter->snapshot().usage->input_tokens, 7u);
        // A successful dispatch returns with nothing settled; the guard, still armed, holds what
        // the settlement needs.
        EXPECT_TRUE(h.plane->texts("settle").empty());
    }
}

// The provider answers 200, but a noul of 2 lies outside zero to one, so the attempt fails after
// the tokens were spent. The caller sees only all_routes_failed, while the settlement carries the
// exact reason and the 7 input tokens.
TEST(DecisionExchange, FailedAnswersStillSettleTheReportedUsage) {
    TestServer server(answering(test_support::response(
        200, R"({"answers":{"q":{"type":"noul","noul":2}},"usage":{"input_tokens":7,"output_tokens":1}})")));
    Harness h(records::DecisionsDialect::halvorn, server.url());
    auto got = h.run();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "all_routes_failed");
    const auto settles = h.plane->texts("settle");
    ASSERT_EQ(settles.size(), 1u);
    EXPECT_EQ(member(member(settles[0], "usage"), "input_tokens"), "7");
    EXPECT_EQ(member(member(settles[0], "failure"), "provider_detail"),
              R"("decision probability or confidence must be finite and between zero and one")");
    EXPECT_EQ(member(settles[0], "opened"), "true");
}

TEST(DecisionExchange, RungsThatCannotServeTheWireAreNeverSent) {
    // expected_class includes the JSON quotes, because member() returns serialized text.
    struct Case {
        const char* name;
        std::string dialect;
        double timeout_seconds;
        bool past_deadline;
        std::string expected_class;
    };
    // The value 1e20 is finite, yet far beyond the roughly 9.2e9 seconds that 64-bit nanoseconds
    // can count, so converting it without a check would overflow. With time left it is an internal
    // failure; with the deadline passed the same value gives timeout, whereas infinity stays
    // internal in both cases.
    const Case cases[] = {
        {"another dialect", "openai_compatible", 30, false, R"("internal")"},
        {"the other wire's dialect", "openai_responses", 30, false, R"("internal")"},
        {"timeout beyond any duration", "typesafe_halvorn", 1e20, false, R"("internal")"},
        {"infinite timeout", "typesafe_halvorn", std::numeric_limits<double>::infinity(), false, R"("internal")"},
        {"timeout not a number", "typesafe_halvorn", std::nan(""), false, R"("internal")"},
        {"deadline already passed", "typesafe_halvorn", 30, true, R"("timeout")"},
        // No time left comes before the limit too large to hold; the rung's dialect and a
        // limit that is no number come first.
        {"deadline passed, timeout beyond any duration", "typesafe_halvorn", 1e20, true, R"("timeout")"},
        {"deadline passed, another dialect", "openai_compatible", 30, true, R"("internal")"},
        {"deadline passed, infinite timeout", "typesafe_halvorn", std::numeric_limits<double>::infinity(), true,
         R"("internal")"},
    };
    for (const Case& c : cases) {
        // The server would give a valid answer, so the failure can only come from the checks made
        // before sending.
        TestServer server(answering(test_support::response(200, kNativeReply)));
        Harness h(records::DecisionsDialect::halvorn, server.url());
        h.admission.route[0].dialect = c.dialect;
        h.admission.route[0].timeout_seconds = c.timeout_seconds;
        if (c.past_deadline) h.deadline = std::chrono::steady_clock::now() - 1s;
        auto got = h.run();
        EXPECT_FALSE(got.has_value()) << c.name;
        EXPECT_TRUE(server.requests().empty()) << c.name;
        const auto settles = h.plane->texts("settle");
        ASSERT_EQ(settles.size(), 1u) << c.name;
        EXPECT_EQ(member(member(settles[0], "failure"), "failure_class"), c.expected_class) << c.name;
        // The attempt was already started at the control plane, so it has to be settled and
        // finalized although nothing was sent; opened stays false to tell it from an attempt the
        // provider answered.
        EXPECT_EQ(member(settles[0], "finalize"), "true") << c.name;
        EXPECT_EQ(member(settles[0], "opened"), "false") << c.name;
    }
}

// Once the request deadline has passed, the reply's read takes no chunk, not even one already
// buffered: it is the timeout at once.
TEST(DecisionExchange, APassedDeadlineTakesNoBufferedChunk) {
    TestServer server(answering(test_support::response(200, kNativeReply)));
    test_support::Runtime runtime;
    records::DeploymentWire rung;
    rung.url = server.url();
    auto response = runtime.run(upstream::build_upstream_request(direct::build_rung_request(rung, 5s, runtime.client())));
    ASSERT_TRUE(response.has_value());
    // Waits up to 500 times 10 ms for the body to arrive. Without bytes in the buffer the read
    // below would time out for lack of data and prove nothing about buffered chunks.
    for (int i = 0; i < 500 && response->body.buffered_bytes() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(response->body.buffered_bytes(), 0u);
    // The deadline is already 1 ms old while the other limit is a generous 30 s, so only the
    // deadline can end the read. The last argument is the word that appears in the message.
    const auto read = runtime.run(
        direct::read_response_body(*response, std::chrono::steady_clock::now() - 1ms, 30s, "decision"));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().failure_class, FailureClass::timeout);
    EXPECT_EQ(read.error().safe_message, "provider did not finish the decision response in time");
}

TEST(DecisionExchange, OnlyARejectionKeepsAFailoverMark) {
    struct Case {
        const char* name;
        bool rejected;
        bool failover;
        std::uint32_t rung_attempts;
        bool customer_managed;
        FailureClass failure_class;
        // expected
        bool retryable;
        bool failover_eligible;
        const char* message;
    };
    // Throttling arrives marked for failover and loses the mark, because the provider did not
    // reject the decision. A rejection keeps the mark even when its rung is spent: attempt 2 of 2
    // only turns off the retry on the same deployment. A credential managed by the customer also
    // replaces the message m with one naming the provider.
    const Case cases[] = {
        {"throttled is not retried", false, true, 1, false, FailureClass::throttled, false, false, "m"},
        {"a rejected credential fails over", true, true, 1, false, FailureClass::provider_authentication, true,
         true, "m"},
        {"a spent rung is not retried", true, true, 2, false, FailureClass::provider_authentication, false, true,
         "m"},
        {"a customer's credential is named", true, true, 1, true, FailureClass::provider_authentication, true, true,
         "your connected judgeco credential was rejected by the provider; update the key on this organization's "
         "judgeco provider connection and resend"},
    };
    for (const Case& c : cases) {
        Failure failure = build_failure(c.failure_class, "m");
        failure.decision_provider_rejected = c.rejected;
        failure.failover_eligible = c.failover;
        // Set on each input, so a false result must come from the adjustment and not from the
        // default.
        failure.retryable_same_deployment = true;
        records::DeploymentWire rung;
        rung.provider = "judgeco";
        rung.billing_customer_managed = c.customer_managed;
        const Failure adjusted = adjust_decision_failure(failure, rung, c.rung_attempts, 2);
        EXPECT_EQ(adjusted.retryable_same_deployment, c.retryable) << c.name;
        EXPECT_EQ(adjusted.failover_eligible, c.failover_eligible) << c.name;
        EXPECT_EQ(adjusted.safe_message, c.message) << c.name;
    }
}

}  // namespace
}  // namespace cvn::decisions
