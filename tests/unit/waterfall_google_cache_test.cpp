// The explicit context cache: its URL, name and time rules, and the step against a scripted
// control plane and a scripted provider.
#include "waterfall/google_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <deque>
#include <functional>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_control_plane.hpp"
#include "support/run_awaitable.hpp"

namespace {

using namespace cvn;
using namespace cvn::waterfall;
using records::DeploymentWire;
using records::Failure;
namespace ts = cvn::test_support;

// Has no query, so a test can append the one it needs; the vertex path below already ends in
// ?alt=sse and takes further parameters with &.
constexpr std::string_view kGemini =
    "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.0-flash:streamGenerateContent";
constexpr std::string_view kVertexPath =
    "/v1/projects/my-proj/locations/us-central1/publishers/google/models/gemini-2.0:streamGenerateContent?alt=sse";

// Whole seconds, so the text and the number stand for the same instant exactly.
double ahead(double seconds) { return std::floor(now_unix_seconds()) + seconds; }

// The cast drops any fraction, so callers pass whole seconds, as ahead() gives. gmtime_r fills the
// caller's tm and keeps the text in UTC whatever the local zone, and the 20 characters of a
// four-digit year fit the buffer with their terminator.
std::string timestamp(double unix_seconds) {
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The text must be valid JSON, because the result is dereferenced without a test; it serves for
// literals and for texts built by the helpers below.
json::Value parse(std::string_view text) { return *json::parse_json_value(text); }

// The cache URL is derived from the streaming URL: the part from the model or publisher on gives
// way to cachedContents, alt is dropped and a key is kept in its original encoding. A URL that
// departs from the expected form gives no endpoint, which means no cache for the deployment.
TEST(GoogleCacheEndpoint, AcceptsOnlyStreamingUrlsOfTheProviderHosts) {
    struct Case {
        std::string url;
        std::optional<std::string> endpoint;  // none: no cache for this deployment
        std::string prefix;
    };
    const std::string vertex_us_central = "projects/my-proj/locations/us-central1/cachedContents";
    // The port 443 is accepted and left out of the result, while 8443 is refused. A model name may
    // have 256 characters but not 257, and ".." is no name. For the aiplatform hosts the location
    // must fit the host: us-central1 needs its own regional host, global the plain one, and us the
    // rep host, so the same path can pass on one host and fail on another. A key parameter is
    // refused there.
    const Case cases[] = {
        {std::string(kGemini) + "?alt=sse", "https://generativelanguage.googleapis.com/v1beta/cachedContents",
         "cachedContents/"},
        {std::string(kGemini) + "?alt=sse&key=K%2B1", "https://generativelanguage.googleapis.com/v1beta/cachedContents?key=K%2B1",
         "cachedContents/"},
        {"https://generativelanguage.googleapis.com:443/v1/models/m:streamGenerateContent",
         "https://generativelanguage.googleapis.com/v1/cachedContents", "cachedContents/"},
        {std::string(kGemini) + "?alt=json", std::nullopt, ""},
        {std::string(kGemini) + "?alt=sse&alt=sse", std::nullopt, ""},
        {std::string(kGemini) + "?key=", std::nullopt, ""},
        {std::string(kGemini) + "?alt=sse&x=1", std::nullopt, ""},
        {std::string(kGemini) + "#", std::nullopt, ""},
        {"http://generativelanguage.googleapis.com/v1beta/models/m:streamGenerateContent", std::nullopt, ""},
        {"https://generativelanguage.googleapis.com:8443/v1beta/models/m:streamGenerateContent", std::nullopt, ""},
        {"https://generativelanguage.googleapis.com/v1beta/models/m:generateContent", std::nullopt, ""},
        {"https://generativelanguage.googleapis.com/v2/models/m:streamGenerateContent", std::nullopt, ""},
        {"https://generativelanguage.googleapis.com/v1beta/models/" + std::string(256, 'a') + ":streamGenerateContent",
         "https://generativelanguage.googleapis.com/v1beta/cachedContents", "cachedContents/"},
        {"https://generativelanguage.googleapis.com/v1beta/models/" + std::string(257, 'a') + ":streamGenerateContent",
         std::nullopt, ""},
        {"https://generativelanguage.googleapis.com/v1beta/models/..:streamGenerateContent", std::nullopt, ""},
        {"https://u@generativelanguage.googleapis.com/v1beta/models/m:streamGenerateContent", std::nullopt, ""},
        {"https://other.example/v1beta/models/m:streamGenerateContent", std::nullopt, ""},
        {"https://us-central1-aiplatform.googleapis.com" + std::string(kVertexPath),
         "https://us-central1-aiplatform.googleapis.com/v1/" + vertex_us_central, vertex_us_central + "/"},
        {"https://aiplatform.googleapis.com" + std::string(kVertexPath), std::nullopt, ""},
        {"https://us-central1-aiplatform.googleapis.com" + std::string(kVertexPath) + "&key=K", std::nullopt, ""},
        {"https://aiplatform.googleapis.com/v1beta1/projects/p/locations/global/publishers/google/models/"
         "m:streamGenerateContent",
         "https://aiplatform.googleapis.com/v1beta1/projects/p/locations/global/cachedContents",
         "projects/p/locations/global/cachedContents/"},
        {"https://us-aiplatform.googleapis.com/v1/projects/p/locations/us/publishers/google/models/m:streamGenerateContent",
         std::nullopt, ""},
        {"https://aiplatform.us.rep.googleapis.com/v1/projects/p/locations/us/publishers/google/models/"
         "m:streamGenerateContent",
         "https://aiplatform.us.rep.googleapis.com/v1/projects/p/locations/us/cachedContents",
         "projects/p/locations/us/cachedContents/"},
        {"https://aiplatform.googleapis.com/v1/projects/p/locations/global/publishers/meta/models/m:streamGenerateContent",
         std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto endpoint = resolve_gemini_cache_endpoint(c.url);
        // Presence is asserted before the values are compared, since a mismatch would otherwise
        // dereference an empty optional; a refused URL has nothing more to check.
        ASSERT_EQ(endpoint.has_value(), c.endpoint.has_value());
        if (!endpoint) continue;
        EXPECT_EQ(endpoint->url.text(), *c.endpoint);
        EXPECT_EQ(endpoint->resource_prefix, c.prefix);
    }
}

// The control plane may name a project by number where the URL names it by text, so the prefix
// cannot simply be compared with the one derived from the URL.
TEST(GoogleCacheEndpoint, AdoptsOnlyThePrefixOfTheSameProjectAndLocation) {
    struct Case {
        std::string project;
        std::string prefix;
        bool adopted;
    };
    // For the textual my-proj a project number such as 123 is adopted, but not the text itself, a
    // leading zero or a number of 21 digits. A URL that already holds a number demands the same
    // number, so 456 refuses 123. The location must agree and the final slash must be there.
    const Case cases[] = {
        {"my-proj", "projects/123/locations/us-central1/cachedContents/", true},
        {"456", "projects/123/locations/us-central1/cachedContents/", false},
        {"456", "projects/456/locations/us-central1/cachedContents/", true},
        {"my-proj", "projects/0123/locations/us-central1/cachedContents/", false},
        {"my-proj", "projects/123/locations/us-central1/cachedContents", false},
        {"my-proj", "projects/123/locations/europe-west1/cachedContents/", false},
        {"my-proj", "projects/my-proj/locations/us-central1/cachedContents/", false},
        {"my-proj", "projects/123456789012345678901/locations/us-central1/cachedContents/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project + " " + c.prefix);
        // The project is the part of the URL that varies; the location stays us-central1, so a
        // prefix for europe-west1 has to be refused.
        auto endpoint = resolve_gemini_cache_endpoint("https://us-central1-aiplatform.googleapis.com/v1/projects/" +
                                                      c.project +
                                                      "/locations/us-central1/publishers/google/models/"
                                                      "m:streamGenerateContent");
        ASSERT_TRUE(endpoint);
        auto adopted = adopt_cache_resource_prefix(*endpoint, c.prefix);
        ASSERT_EQ(adopted.has_value(), c.adopted);
        if (adopted) EXPECT_EQ(adopted->resource_prefix, c.prefix);
        else EXPECT_EQ(adopted.error().safe_message, build_cache_accounting_failure().safe_message);
    }
    // This host's URLs have no project or location, so its own plain prefix is adopted and a
    // project prefix is refused.
    auto gemini = resolve_gemini_cache_endpoint(kGemini);
    ASSERT_TRUE(gemini);
    EXPECT_TRUE(adopt_cache_resource_prefix(*gemini, "cachedContents/"));
    EXPECT_FALSE(adopt_cache_resource_prefix(*gemini, "projects/1/locations/l/cachedContents/"));
}

// Accepted texts have an uppercase T, an optional fraction of one to nine digits, and either Z or
// +00:00. Other offsets are refused, even -00:00, and so are instants before 1970.
TEST(GoogleCacheTimestamp, ReadsOnlyUtcTextsOfValidDates) {
    struct Case {
        std::string_view text;
        std::optional<double> seconds;
    };
    // The 29th of February 2024 is 59 days after the first of January: 59 times 86,400 is
    // 5,097,600, and added to 1,704,067,200 that gives 1,709,164,800. The same day in 2023 does
    // not exist and is refused. Fractions of .5 and .25 are exact in binary, so the doubles can be
    // compared for equality.
    const Case cases[] = {
        {"2024-01-01T00:00:00Z", 1704067200.0},
        {"2024-01-01T00:00:00.5Z", 1704067200.5},
        {"2024-01-01T00:00:00+00:00", 1704067200.0},
        {"2024-02-29T00:00:00Z", 1709164800.0},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00.1234567890Z", std::nullopt},
        {"2024-01-01T00:00:00.250000000+00:00", 1704067200.25},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01T00:00:60Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"2024-01-01t00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00z", std::nullopt},
        {"2024-01-01T00:00:00-00:00", std::nullopt},
        {"2024-01-01T00:00:00+01:00", std::nullopt},
        {"2024-01-01T00:00:00.Z", std::nullopt},
        {"2000-03-01T12:30:15Z", 951913815.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_utc_timestamp(c.text), c.seconds);
    }
}

TEST(GoogleCachePlan, MatchesOnlyThisEndpointWithinTheExpiryWindow) {
    // The key holds an encoded space, which lets the cases tell a comparison of decoded keys from
    // one of raw text: a+b and a%20b both mean "a b".
    const auto endpoint = resolve_gemini_cache_endpoint(std::string(kGemini) + "?alt=sse&key=a%20b");
    ASSERT_TRUE(endpoint);
    const std::string url = "https://generativelanguage.googleapis.com/v1beta/cachedContents?key=a%20b";
    // Writes the expiry into the payload as text; the check gets the same instant as a number, and
    // the two must agree.
    const auto payload_for = [](double at) {
        json::Object o;
        o.insert_new("model", json::Value("models/m"));
        o.insert_new("expireTime", json::Value(timestamp(at)));
        return json::Value(std::move(o));
    };
    struct Case {
        std::string name;
        std::string url;
        double expires_in;
        std::function<void(json::Value&)> edit;
        bool accepted;
    };
    // An expiry 299 s ahead passes while 4 s and 360 s do not, so the window is bounded on both
    // sides. A ttl is refused even beside a correct expireTime, and a text one second off the
    // number is refused although both lie inside the window. The bytes C2 A0 are a no-break space,
    // so whitespace beyond ASCII counts as well.
    const Case cases[] = {
        {"matching", url, 120, nullptr, true},
        {"299 s ahead", url, 299, nullptr, true},
        {"4 s ahead", url, 4, nullptr, false},
        {"360 s ahead", url, 360, nullptr, false},
        {"another encoding of the same key", "https://generativelanguage.googleapis.com/v1beta/cachedContents?key=a+b",
         120, nullptr, true},
        {"another key", "https://generativelanguage.googleapis.com/v1beta/cachedContents?key=c", 120, nullptr, false},
        {"another path", "https://generativelanguage.googleapis.com/v1/cachedContents?key=a%20b", 120, nullptr, false},
        {"a fragment", url + "#", 120, nullptr, false},
        {"whitespace", url + "\xC2\xA0", 120, nullptr, false},
        {"ttl beside expireTime", url, 120, [](json::Value& p) { p.as_object().insert_new("ttl", json::Value("60s")); },
         false},
        {"expireTime another instant", url, 120,
         [](json::Value& p) { p.as_object().insert("expireTime", json::Value(timestamp(ahead(121)))); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each case, so that time spent on earlier cases does not move an expiry
        // across the edge of the window.
        const double at = ahead(c.expires_in);
        json::Value payload = payload_for(at);
        if (c.edit) c.edit(payload);
        EXPECT_EQ(check_cache_create_plan(endpoint->url, c.url, payload, at), c.accepted);
    }
}

TEST(GoogleCacheAttach, BindsOnlyAPayloadNamingTheResource) {
    // The rung starts with a payload of its own, so a bound result that serializes to the case's
    // payload shows that it was replaced.
    DeploymentWire rung;
    rung.url = std::string(kGemini);
    rung.upstream_payload = parse(R"({"contents":[]})");
    struct Case {
        std::string name;
        std::string payload;
        double expires_in;
        // This is the index of the alternative held by AttachedCache, so reordering that variant
        // would change what these numbers mean.
        int expected;  // 0 bound, 1 expiring, 2 accounting failure
    };
    // The payload must name the same cache as the resource, as a string, and the resource must lie
    // under the prefix with a usable last segment: "cachedContents/.." fails although both names
    // agree. A cache with 4 s left is reported as expiring and not as an accounting failure, so a
    // caller can tell the two apart.
    const Case cases[] = {
        {"cachedContents/abc", R"({"cachedContent":"cachedContents/abc","contents":[]})", 60, 0},
        {"cachedContents/abc", R"({"cachedContent":"cachedContents/abc"})", 4, 1},
        {"cachedContents/abc", R"({"cachedContent":"cachedContents/abd"})", 60, 2},
        {"cachedContents/abc", R"({"contents":[]})", 60, 2},
        {"cachedContents/abc", R"({"cachedContent":7})", 60, 2},
        {"cachedContents/..", R"({"cachedContent":"cachedContents/.."})", 60, 2},
        {"other/abc", R"({"cachedContent":"other/abc"})", 60, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.payload);
        AttachedCache attached =
            attach_cached_content(rung, parse(c.payload), c.name, "cachedContents/", ahead(c.expires_in));
        ASSERT_EQ(static_cast<int>(attached.index()), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(json::serialize_json_value(std::get<DeploymentWire>(attached).upstream_payload), c.payload);
        }
    }
    // Comparisons with NaN are false, so an expiry test alone could let it through as bound or
    // take it for expiring; it has to come out as an accounting failure.
    EXPECT_EQ(attach_cached_content(rung, parse(R"({"cachedContent":"cachedContents/a"})"), "cachedContents/a",
                                    "cachedContents/", std::nan(""))
                  .index(),
              2u);
}

// The names are matched without regard to case: three differently written headers are dropped and
// the credential header stays. The caller can then set its own content type without sending two.
TEST(GoogleCacheHeaders, LeavesOutTheBodyAndIdempotencyHeaders) {
    records::StringMap headers;
    headers.emplace("Content-Type", "text/plain");
    headers.emplace("CONTENT-LENGTH", "9");
    headers.emplace("Idempotency-Key", "k");
    headers.emplace("x-goog-api-key", "secret");
    const auto copied = copy_cache_request_headers(headers);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0].name, "x-goog-api-key");
}

// ---------------------------------------------------------------------------------------------
// The step

class ScriptedCacheTransport final : public CacheTransport {
public:
    using Answer = std::expected<CacheHttpAnswer, CacheSendError>;
    // Handed out from the front, one for each request, so a case lists its answers in the order in
    // which the step asks.
    std::deque<Answer> answers;
    std::vector<CacheHttpRequest> sent;

    // The request is recorded before an answer is looked for, so one that gets no answer still
    // shows up in sent. With the queue empty the step sees no_answer, and an unplanned request
    // fails instead of waiting. The deadline has no part in the script.
    boost::asio::awaitable<Answer> send(CacheHttpRequest request, CacheInstant) override {
        sent.push_back(std::move(request));
        if (answers.empty()) co_return std::unexpected(CacheSendError::no_answer);
        // Moved out before pop_front, which destroys the front element.
        Answer a = std::move(answers.front());
        answers.pop_front();
        co_return a;
    }
};

// An empty body leaves json at its default, for an answer that has a status and no JSON; any other
// body must be valid JSON.
ScriptedCacheTransport::Answer answer(std::uint16_t status, std::string body = "") {
    CacheHttpAnswer a;
    a.status = status;
    if (!body.empty()) a.json = parse(body);
    return a;
}

// A rung that meets the conditions for an explicit cache, so a test can spoil a single field. The
// key stands both in the URL and in a header, because the derived URLs keep the one and the
// provider requests copy the other.
DeploymentWire gemini_rung(bool automatic = false) {
    DeploymentWire rung;
    rung.deployment_id = "dep-1";
    rung.dialect = "gemini_generate_content";
    rung.url = std::string(kGemini) + "?alt=sse&key=K";
    rung.explicit_cache = true;
    rung.automatic_cache = automatic;
    rung.timeout_seconds = 30;
    rung.headers.emplace("x-goog-api-key", "K");
    rung.upstream_payload = parse(R"({"contents":[{"role":"user"}],"systemInstruction":{"parts":[]}})");
    return rung;
}

// Keeps what the step returned together with both conversations, so a test can check the result
// against the calls that led to it, after the fakes are gone.
struct StepRun {
    CacheStepResult result;
    std::vector<ts::Call> calls;
    std::vector<CacheHttpRequest> sent;
};

// Runs one step to its end against fresh fakes. Each listed method gets a single reply, and the
// default deadline is a minute away, so time does not matter unless a test passes an earlier one.
StepRun run_step(const DeploymentWire& rung, std::vector<std::pair<std::string_view, ts::Reply>> replies,
                 std::deque<ScriptedCacheTransport::Answer> answers = {},
                 CacheInstant deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60)) {
    auto control_plane = std::make_shared<ts::FakeControlPlane>();
    for (auto& [method, reply] : replies) control_plane->script(method, {reply});
    ScriptedCacheTransport transport;
    transport.answers = std::move(answers);
    const CacheStepInput input{deadline, "req-1", &rung, false};
    // The members of a braced list are evaluated from left to right, so calls() is read after the
    // step has finished. The input, the control plane and the transport are locals that the
    // coroutine uses, so it has to complete inside this statement.
    StepRun out{ts::run(run_explicit_cache_step(input, *control_plane, transport)), control_plane->calls(), {}};
    out.sent = std::move(transport.sent);
    return out;
}

// The payload names cachedContents/abc whatever name is passed, so another name produces a reply
// that contradicts itself. The renew argument is inserted as raw JSON, usually from grant().
std::string ready_reply(double expires_at, std::string_view name = "cachedContents/abc",
                        std::optional<std::string> renew = std::nullopt) {
    std::string text = R"({"state":"ready","resource_name":")" + std::string(name) +
                       R"(","resource_prefix":"cachedContents/","payload":{"cachedContent":"cachedContents/abc"},)"
                       R"("expires_at":)" +
                       std::to_string(static_cast<long long>(expires_at));
    if (renew) text += R"(,"renew":)" + *renew;
    return text + "}";
}

// The number and the text are made from the same value, so the grant agrees with itself.
std::string grant(double expires_at) {
    return R"({"operation_id":"op-r","expires_at":)" + std::to_string(static_cast<long long>(expires_at)) +
           R"(,"expire_time":")" + timestamp(expires_at) + R"("})";
}

// Builds the instruction to create a cache. The payload's expireTime and expires_at come from one
// value, as the plan check requires. With valid false the URL uses v1 where the rung uses v1beta,
// which is enough to make the plan belong to another endpoint.
std::string create_reply(double expires_at, bool measure, std::uint64_t minimum, bool valid = true) {
    const std::string url = valid ? "https://generativelanguage.googleapis.com/v1beta/cachedContents?key=K"
                                  : "https://generativelanguage.googleapis.com/v1/cachedContents?key=K";
    return R"({"state":"create","operation_id":"op-c","resource_prefix":"cachedContents/","url":")" + url +
           R"(","payload":{"model":"models/m","contents":[{"role":"user"}],"expireTime":")" + timestamp(expires_at) +
           R"("},"expires_at":)" + std::to_string(static_cast<long long>(expires_at)) +
           R"(,"measure_tokens":)" + (measure ? "true" : "false") + R"(,"minimum_tokens":)" +
           std::to_string(minimum) + "}";
}

// The provider's answer to a create request. The creation time lies a second back, and the default
// of 2048 tokens is the number the tests look for on the bound rung and in the report.
std::string created_answer(double expires_at, std::uint64_t tokens = 2048) {
    return R"({"name":"cachedContents/new1","expireTime":")" + timestamp(expires_at) +
           R"(","createTime":")" + timestamp(ahead(-1)) + R"(","usageMetadata":{"totalTokenCount":)" +
           std::to_string(tokens) + "}}";
}

// Names the same cache as created_answer(), so the two belong together in a script.
std::string completion_ready(double expires_at) {
    return R"({"state":"ready","payload":{"cachedContent":"cachedContents/new1"},"expires_at":)" +
           std::to_string(static_cast<long long>(expires_at)) + "}";
}

std::vector<std::string> methods(const StepRun& run) {
    std::vector<std::string> out;
    for (const ts::Call& c : run.calls) out.push_back(c.method);
    return out;
}

// Needs a run with at least one call, since back() on an empty vector is undefined.
json::Value last_call(const StepRun& run) { return parse(run.calls.back().text); }

const std::string kAccounting = "explicit cache accounting could not be confirmed; contact the gateway operator";

// Each rung differs from the usable one in a single field: the dialect, a body already fixed as
// text, or a URL that does not stream. The step must return before it asks the control plane, so
// no reply is scripted.
TEST(GoogleCacheStep, MakesNoCallForARungThatCannotUseACache) {
    DeploymentWire compatible = gemini_rung();
    compatible.dialect = "openai_compatible";
    DeploymentWire raw = gemini_rung();
    raw.upstream_body = "{}";
    DeploymentWire non_streaming = gemini_rung();
    non_streaming.url = "https://generativelanguage.googleapis.com/v1beta/models/m:generateContent";
    for (const DeploymentWire* rung : {&compatible, &raw, &non_streaming}) {
        const StepRun run = run_step(*rung, {});
        EXPECT_TRUE(std::holds_alternative<CacheNoChange>(run.result));
        EXPECT_TRUE(run.calls.empty());
    }
}

TEST(GoogleCacheStep, PreparesWithTheRequestAndDeployment) {
    // A disabled state is a normal answer: the step makes no change and reports nothing further.
    const StepRun run = run_step(gemini_rung(), {{"prepare_explicit_cache", ts::text(R"({"state":"disabled"})")}});
    EXPECT_TRUE(std::holds_alternative<CacheNoChange>(run.result));
    ASSERT_EQ(methods(run), std::vector<std::string>{"prepare_explicit_cache"});
    EXPECT_EQ(run.calls[0].text, R"({"request_id":"req-1","deployment_id":"dep-1"})");

    // A failed call, an unknown state and text after the object all end in the same accounting
    // failure, so a reply that cannot be understood is not taken for "disabled".
    for (const ts::Reply& bad : {ts::internal_error(), ts::text(R"({"state":"maybe"})"), ts::text("{} x")}) {
        const StepRun failed = run_step(gemini_rung(), {{"prepare_explicit_cache", bad}});
        ASSERT_TRUE(std::holds_alternative<Failure>(failed.result));
        EXPECT_EQ(std::get<Failure>(failed.result).safe_message, kAccounting);
    }

    // With the deadline already past the step fails as a timeout before its first call, which the
    // empty call list confirms.
    const StepRun late = run_step(gemini_rung(), {}, {}, std::chrono::steady_clock::now() - std::chrono::seconds(1));
    ASSERT_TRUE(std::holds_alternative<Failure>(late.result));
    EXPECT_EQ(std::get<Failure>(late.result).failure_class, records::FailureClass::timeout);
    EXPECT_TRUE(late.calls.empty());
}

// A ready cache is bound whether or not its renewal succeeds; the grant affects only what is
// reported back. A grant is answered with a renew_explicit_cache call even when no request went to
// the provider.
TEST(GoogleCacheStep, ReadyCachesAreBoundAndRenewedUnderTheGrant) {
    const double old_expiry = ahead(60);
    const double granted = ahead(600);
    struct Case {
        std::string name;
        std::string reply;
        std::deque<ScriptedCacheTransport::Answer> provider;
        int expected;  // 0 no cache, 1 accounting failure, 2 bound
        std::optional<std::string> renew_outcome;
        bool renew_expire_time = false;
    };
    // A 404 is a definite refusal and reported as "failed". After a 503, or a 200 that repeats the
    // old expiry, the provider's state is not settled, so the outcome is "unknown". A grant 3700 s
    // ahead is more than the 3600 s of an hour and fails without a request, as does one for a
    // cache with 4 s left; the first is still bound, the second is not.
    const std::vector<Case> cases = {
        {"bound", ready_reply(old_expiry), {}, 2, std::nullopt},
        {"payload names another cache", ready_reply(old_expiry, "cachedContents/abd"), {}, 1, std::nullopt},
        {"expiring", ready_reply(ahead(4)), {}, 0, std::nullopt},
        {"expiring with a grant", ready_reply(ahead(4), "cachedContents/abc", grant(granted)), {}, 0, "failed"},
        {"renewed",
         ready_reply(old_expiry, "cachedContents/abc", grant(granted)),
         {answer(200, R"({"expireTime":")" + timestamp(granted) + "\"}")},
         2,
         "renewed",
         true},
        {"renewal refused",
         ready_reply(old_expiry, "cachedContents/abc", grant(granted)),
         {answer(404)},
         2,
         "failed"},
        {"renewal unavailable",
         ready_reply(old_expiry, "cachedContents/abc", grant(granted)),
         {answer(503)},
         2,
         "unknown"},
        {"renewal answers the old expiry",
         ready_reply(old_expiry, "cachedContents/abc", grant(granted)),
         {answer(200, R"({"expireTime":")" + timestamp(old_expiry) + "\"}")},
         2,
         "unknown"},
        {"grant beyond an hour", ready_reply(old_expiry, "cachedContents/abc", grant(ahead(3700))), {}, 2, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The answers are passed by value, so the case keeps its own queue and its size can be
        // compared with the number of requests below.
        const StepRun run = run_step(gemini_rung(), {{"prepare_explicit_cache", ts::text(c.reply)}}, c.provider);
        ASSERT_EQ(static_cast<int>(run.result.index()), c.expected);
        if (c.expected == 2) {
            EXPECT_EQ(json::serialize_json_value(std::get<DeploymentWire>(run.result).upstream_payload),
                      R"({"cachedContent":"cachedContents/abc"})");
        }
        // Without a grant, preparing is the whole exchange: no report and no provider request.
        if (!c.renew_outcome) {
            EXPECT_EQ(methods(run), std::vector<std::string>{"prepare_explicit_cache"});
            EXPECT_TRUE(run.sent.empty());
            continue;
        }
        ASSERT_EQ(methods(run), (std::vector<std::string>{"prepare_explicit_cache", "renew_explicit_cache"}));
        const json::Value report = last_call(run);
        EXPECT_EQ(report.find("operation_id")->as_string(), "op-r");
        EXPECT_EQ(report.find("outcome")->as_string(), *c.renew_outcome);
        // The new expiry is reported for a confirmed renewal and left out of the other outcomes.
        EXPECT_EQ(report.find("expire_time") != nullptr, c.renew_expire_time);
        EXPECT_EQ(run.sent.size(), c.provider.size());
        if (!run.sent.empty()) {
            EXPECT_EQ(run.sent[0].method, "PATCH");
            // The resource name extends the cache path, the key from the rung's URL is carried
            // over, and the update mask limits the change to the expiry.
            EXPECT_EQ(run.sent[0].url,
                      "https://generativelanguage.googleapis.com/v1beta/cachedContents/abc?key=K&updateMask=expireTime");
            EXPECT_EQ(run.sent[0].body, R"({"expireTime":")" + timestamp(granted) + "\"}");
        }
    }
}

// Once the control plane has asked for a create, each path ends in one finish_explicit_cache call,
// including those that stop before any provider request.
TEST(GoogleCacheStep, CreatesCountsAndReportsEveryOutcome) {
    const double expiry = ahead(240);
    struct Case {
        std::string name;
        std::string reply;
        std::deque<ScriptedCacheTransport::Answer> provider;
        std::vector<std::string> sent;  // the paths asked, in order
        std::string outcome;
        // The status of the create request alone: a count answered with 200 but below the minimum
        // leaves it unset.
        std::optional<std::uint64_t> http_status;
        int expected;  // 0 no cache, 1 accounting failure, 2 bound
    };
    const std::string create_path = "https://generativelanguage.googleapis.com/v1beta/cachedContents?key=K";
    // The count goes to the rung's own model and has no key in its query, unlike the create URL.
    const std::string count_path = "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.0-flash:countTokens";
    // A count of 1024 meets a minimum of 1024 and 1023 does not. A count of 12.0 is refused
    // although 12 exceeds 10, because it is not written as an integer. Stopping at the count gives
    // "not_created"; a create that was sent but refused, counted no tokens or expires one second
    // after the plan gives "unknown", since its effect is not confirmed.
    const std::vector<Case> cases = {
        {"created without counting", create_reply(expiry, false, 0), {answer(200, created_answer(expiry))},
         {create_path}, "ready", 200, 2},
        {"invalid instruction", create_reply(expiry, false, 0, false), {}, {}, "unknown", std::nullopt, 1},
        {"measuring with no minimum", create_reply(expiry, true, 0), {}, {}, "not_created", std::nullopt, 1},
        {"count equal to the minimum", create_reply(expiry, true, 1024),
         {answer(200, R"({"totalTokens":1024})"), answer(200, created_answer(expiry))}, {count_path, create_path},
         "ready", 200, 2},
        {"count below the minimum", create_reply(expiry, true, 1024), {answer(200, R"({"totalTokens":1023})")},
         {count_path}, "not_created", std::nullopt, 1},
        {"count written with a fraction", create_reply(expiry, true, 10), {answer(200, R"({"totalTokens":12.0})")},
         {count_path}, "not_created", std::nullopt, 1},
        {"create refused", create_reply(expiry, false, 0), {answer(400, "")}, {create_path}, "unknown", 400, 1},
        {"create counts no tokens", create_reply(expiry, false, 0), {answer(200, created_answer(expiry, 0))},
         {create_path}, "unknown", 200, 1},
        {"create expires after the plan", create_reply(expiry, false, 0),
         {answer(200, created_answer(expiry + 1))}, {create_path}, "unknown", 200, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The completion is scripted as ready in every case, so an accounting failure below comes
        // from the step's own findings and not from the control plane. The rung has
        // automatic_cache set, which the token check on the bound rung depends on.
        const StepRun run = run_step(gemini_rung(true),
                                     {{"prepare_explicit_cache", ts::text(c.reply)},
                                      {"finish_explicit_cache", ts::text(completion_ready(expiry))}},
                                     c.provider);
        std::vector<std::string> sent;
        for (const CacheHttpRequest& r : run.sent) sent.push_back(r.url);
        EXPECT_EQ(sent, c.sent);
        ASSERT_EQ(methods(run), (std::vector<std::string>{"prepare_explicit_cache", "finish_explicit_cache"}));
        const json::Value report = last_call(run);
        EXPECT_EQ(report.find("operation_id")->as_string(), "op-c");
        EXPECT_EQ(report.find("outcome")->as_string(), c.outcome);
        const json::Value* status = report.find("http_status");
        EXPECT_EQ(status ? std::optional<std::uint64_t>(status->as_u64()) : std::nullopt, c.http_status);
        // The cache is named in the report only when the outcome is "ready"; a name from a
        // doubtful answer, such as one with zero tokens, is held back.
        EXPECT_EQ(report.find("name") != nullptr, c.outcome == "ready");
        ASSERT_EQ(static_cast<int>(run.result.index()), c.expected);
        if (c.expected == 2) {
            const auto& bound = std::get<DeploymentWire>(run.result);
            // The number comes from the create answer, whose default is 2048, even in the case
            // where counting gave 1024.
            EXPECT_EQ(bound.explicit_cache_tokens, 2048u);
            EXPECT_EQ(json::serialize_json_value(bound.upstream_payload), R"({"cachedContent":"cachedContents/new1"})");
        }
    }
}

TEST(GoogleCacheStep, ProviderRequestsCarryTheRungHeadersAndTheCountedPrefix) {
    const double expiry = ahead(240);
    const StepRun run = run_step(gemini_rung(),
                                 {{"prepare_explicit_cache", ts::text(create_reply(expiry, true, 1))},
                                  {"finish_explicit_cache", ts::text(completion_ready(expiry))}},
                                 {answer(200, R"({"totalTokens":5})"), answer(200, created_answer(expiry))});
    ASSERT_EQ(run.sent.size(), 2u);
    // The count body is the plan's payload without model and expireTime, whereas the create body
    // below sends that payload as it was given.
    EXPECT_EQ(run.sent[0].body, R"({"contents":[{"role":"user"}]})");
    EXPECT_EQ(run.sent[1].body,
              R"({"model":"models/m","contents":[{"role":"user"}],"expireTime":")" + timestamp(expiry) + "\"}");
    for (const CacheHttpRequest& r : run.sent) {
        EXPECT_EQ(r.method, "POST");
        // One header copied from the rung plus the content type added by the step; the copied one
        // comes first.
        ASSERT_EQ(r.headers.size(), 2u);
        EXPECT_EQ(r.headers[0].name, "x-goog-api-key");
        EXPECT_EQ(r.headers[1].name, "content-type");
        EXPECT_EQ(r.headers[1].value, "application/json");
    }
    const json::Value report = last_call(run);
    // The two positions agree when expire_time directly follows name, which fixes the order of
    // these members in the report.
    EXPECT_EQ(json::serialize_json_value(report).find(R"("name":"cachedContents/new1","expire_time":")"),
              json::serialize_json_value(report).find(R"("name")"));
    // The create answer's total is reported, not the 5 from the count request.
    EXPECT_EQ(report.find("total_tokens")->as_u64(), 2048u);
    EXPECT_TRUE(report.find("create_time"));
    // Without automatic_cache the count is not handed to the relay.
    EXPECT_FALSE(std::get<DeploymentWire>(run.result).explicit_cache_tokens);
}

// An "unavailable" completion and a failed one differ: the first lets the attempt go on with the
// rung as it was, although the provider did create a cache, while the second leaves the accounting
// open and fails the step.
TEST(GoogleCacheStep, AnUnavailableCompletionLeavesTheRungUnchanged) {
    const double expiry = ahead(240);
    const StepRun run = run_step(gemini_rung(),
                                 {{"prepare_explicit_cache", ts::text(create_reply(expiry, false, 0))},
                                  {"finish_explicit_cache", ts::text(R"({"state":"unavailable"})")}},
                                 {answer(200, created_answer(expiry))});
    EXPECT_TRUE(std::holds_alternative<CacheNoChange>(run.result));
    // The provider's answer is the same as above, so the changed result is due to the completion
    // call alone.
    const StepRun refused = run_step(gemini_rung(),
                                     {{"prepare_explicit_cache", ts::text(create_reply(expiry, false, 0))},
                                      {"finish_explicit_cache", ts::internal_error()}},
                                     {answer(200, created_answer(expiry))});
    ASSERT_TRUE(std::holds_alternative<Failure>(refused.result));
    EXPECT_EQ(std::get<Failure>(refused.result).safe_message, kAccounting);
}

}  // namespace
