/*
 * Drives the collector core from the start of a capture to its delivery, and the worker that hands
 * finished records to a destination. In the collector tests a capture is begun under an id, fed
 * events or log probabilities, and then finished, settled or abandoned; draining the core waits
 * until the worker is done, after which records and counters can be read. The worker tests replace
 * the record sink with a scripted destination whose log is shared with the test, so that they can
 * hold a delivery, refuse a form and see how records were grouped. Draining also closes the core
 * to new captures, so it comes last.
 */
#include "capture/collector.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/capture_config.hpp"
#include "support/record_sink_collector.hpp"

namespace cvn::capture {
namespace {

using namespace std::string_literals;

// Small limits shared by the tests, which override only what they are about. Settlement is off, so
// ending the relay is enough to deliver a record. Tests that turn it on must call settle
// themselves.
records::Configuration configuration() {
    records::Configuration c;
    c.delivery = {4, 6 * (1 << 20) + 256, 1 << 20};
    c.maximum_pending_records = 8;
    c.maximum_pending_bytes = 1 << 20;
    c.maximum_request_bytes = 1 << 16;
    c.maximum_response_bytes = 1 << 16;
    c.ttl_seconds = 60;
    c.settlement_required = false;
    c.capture_hidden_reasoning = true;
    c.capture_logprobs = true;
    return c;
}

// Each test constructs its own fixture, so counters and delivered records start empty.
struct Fixture : test_support::RecordSinkCollector {
    explicit Fixture(const records::Configuration& c = configuration()) : RecordSinkCollector(c) {}

    // Hands over an event-stream response; settlement is not required, so this delivers.
    json::Value finish(std::string_view id, std::string raw) {
        RelayCapture relay;
        relay.raw = std::move(raw);
        relay.event_stream = true;
        relay.status = 200;
        relay.prepared_limit = 1 << 16;
        EXPECT_TRUE(core->finish_pending_relay(id, std::nullopt, std::move(relay), "dep", false));
        // Waits for the worker, because the record is read right below. The core accepts no
        // further capture after this, so finish is meant for one use per fixture.
        EXPECT_TRUE(core->drain(Clock::now() + std::chrono::seconds(10)));
        std::lock_guard lock(delivered->mutex);
        // Checks with EXPECT because this function returns a value. If nothing was delivered, the
        // caller gets a default value rather than a read from an empty list.
        EXPECT_EQ(delivered->records.size(), 1u);
        return delivered->records.empty() ? json::Value() : delivered->records.back();
    }
};

// Only the id and status vary, so two calls in a record can differ in nothing else. The arguments
// stay raw text and therefore show up with escaped quotes in the expected JSON.
events::ProviderEvent tool_call(std::string id, std::optional<events::ProviderItemStatus> status) {
    events::CompletedToolCall call;
    call.call_id = std::move(id);
    call.name = "f";
    call.raw_arguments = R"({"a":1})";
    call.status = status;
    return events::ToolCallCompleted{0, std::move(call)};
}

// The switches passed along with an event decide whether its reasoning text is kept, so one
// capture can mix settings. The pieces that pass are joined in order of arrival: "think ", "more"
// and "!" give "think more!".
TEST(CaptureCollector, RelayEventsFillTheResponseSide) {
    Fixture f;
    f.begin("r1");
    const ReasoningSwitches hidden{false, true, true};
    f.core->observe_event("r1", tool_call("c1", events::ProviderItemStatus::completed), hidden);
    f.core->observe_event("r1", tool_call("c2", std::nullopt), hidden);
    f.core->observe_event("r1", events::ReasoningSummaryDelta{0, 0, "i", "think "}, hidden);
    f.core->observe_event("r1", events::ThinkingDelta{0, "excluded"}, hidden);
    f.core->observe_event("r1", events::ReasoningTextDelta{"more"}, hidden);
    // With just the first switch set this delta is kept, while the thinking delta above was left
    // out with that switch off. The next call, with no switch set, adds nothing.
    f.core->observe_event("r1", events::ReasoningContentDelta{"sha", "!"}, ReasoningSwitches{true, false, false});
    f.core->observe_event("r1", events::ReasoningTextDelta{"hidden off"}, ReasoningSwitches{});
    f.core->observe_event("r1", events::GeminiThoughtPart{std::make_shared<const json::Value>(json::Object{{"t", 1}})},
                          hidden);
    // An id that has no capture must be tolerated and must not disturb r1.
    f.core->append_provider_reasoning("unknown", "");
    const json::Value record = f.finish("r1", "data: {\"x\":1}\n\n");
    // The tool calls are stored as a string of JSON text, unlike the thought parts below, which
    // are a JSON array. A call without a status gets null, not a default status.
    EXPECT_EQ(
        record.find("provider_tool_calls_json")->as_string(),
        R"([{"call_id":"c1","name":"f","raw_arguments":"{\"a\":1}","namespace":null,"caller":null,"custom":false,)"
        R"("provider_item_id":null,"provider_status":"completed"},{"call_id":"c2","name":"f","raw_arguments":)"
        R"("{\"a\":1}","namespace":null,"caller":null,"custom":false,"provider_item_id":null,"provider_status":null}])");
    EXPECT_EQ(record.find("provider_reasoning")->as_string(), "think more!");
    EXPECT_EQ(json::serialize_json_value(*record.find("gemini_thought_parts")), R"([{"t":1}])");
    EXPECT_EQ(record.find("deployment_id")->as_string(), "dep");
    EXPECT_EQ(
        json::serialize_json_value(*record.find("response")),
        R"({"kind":"sse","status":200,"frames":[{"x":1}],"truncated":false,"client_disconnected":false,"source_json":null})");
}

// Log probabilities seen before the relay is attached with injection on are dropped, so the token
// "no" must not appear in the record.
TEST(CaptureCollector, LogprobsAreKeptOnlyForAnInjectedAccumulator) {
    Fixture f;
    f.begin("r1");
    f.core->observe_frames("r1", {LogprobsPayload{std::vector<records::TokenLogprob>{{"no", -1.0, {}, {}}}, {}}},
                           false);
    EXPECT_TRUE(f.core->attach_relay("r1", true));
    // The s suffix keeps the NUL, since a plain literal would end the token at "a". In the record
    // the NUL becomes U+FFFD and nul_replaced is added, while the separate byte list is unchanged.
    records::TokenLogprob token{"a\0"s, -0.5, std::vector<std::uint8_t>{97}, {}};
    f.core->observe_frames("r1", {LogprobsPayload{}, LogprobsPayload{std::vector{token}, std::nullopt}}, false);
    const json::Value record = f.finish("r1", "");
    EXPECT_EQ(
        json::serialize_json_value(*record.find("provider_logprobs")),
        "{\"logprobs_injected\":true,\"truncated\":false,\"content\":[{\"token\":\"a\xEF\xBF\xBD\",\"logprob\":-0.5,"
        "\"bytes\":[97],\"top_logprobs\":[]}],\"refusal\":[],\"nul_replaced\":true}");
}

// By the estimate, 8 bytes of text cost 208 and fit everywhere. 90000 bytes cost 540160, over half
// of a 1 MiB record (524288). 12000 bytes cost 72160, over the response limit of 65536.
TEST(CaptureCollector, TheLogprobsBudgetLeavesRoomBesideAResponseThatMayFillTheRecord) {
    struct Case {
        const char* name;
        std::uint64_t maximum_response_bytes;
        std::size_t token_bytes;
        bool truncated;
    };
    // Records of 1 MiB; a token's estimate is 160 + 6 bytes per byte of its text.
    const Case cases[] = {
        {"responses as large as a record, a small token", 1 << 20, 8, false},
        {"responses as large as a record, a token over half the room", 1 << 20, 90'000, true},
        {"responses within half the room, a small token", 1 << 16, 8, false},
        {"responses within half the room, a token over the response limit", 1 << 16, 12'000, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        records::Configuration c = configuration();
        c.maximum_response_bytes = k.maximum_response_bytes;
        Fixture f(c);
        f.begin("r1");
        ASSERT_TRUE(f.core->attach_relay("r1", true));
        f.core->observe_frames(
            "r1", {LogprobsPayload{std::vector<records::TokenLogprob>{{std::string(k.token_bytes, 't'), -1.0, {}, {}}}, {}}},
            false);
        const json::Value record = f.finish("r1", "");
        const json::Value* logprobs = record.find("provider_logprobs");
        ASSERT_NE(logprobs, nullptr);
        EXPECT_EQ(logprobs->find("truncated")->as_bool(), k.truncated);
        // A token over the budget is left out whole, never shortened, so the list is empty and the
        // truncated flag is the sign that something is missing.
        EXPECT_EQ(logprobs->find("content")->as_array().size(), k.truncated ? 0u : 1u);
    }
}

// Log probabilities are the part given up when a record is too large. The first run measures the
// full record, and the second repeats it with a record limit between the sizes with and without
// the member.
TEST(CaptureCollector, ARecordThatFitsOnlyWithoutLogprobsIsDeliveredWithoutThem) {
    // The one small token fits the budget at both sizes, so both runs carry the same member.
    auto run = [](std::uint64_t record_bytes) {
        records::Configuration c = configuration();
        c.delivery = {4, 5 * record_bytes + 256 + 65536, record_bytes};
        Fixture f(c);
        f.begin("r1");
        // The lambda returns a value, so ASSERT cannot be used in it.
        EXPECT_TRUE(f.core->attach_relay("r1", true));
        f.core->observe_frames("r1", {LogprobsPayload{std::vector<records::TokenLogprob>{{"t", -1.0, {}, {}}}, {}}},
                               false);
        return f.finish("r1", "data: {\"x\":1}\n\n");
    };
    const json::Value with = run(65536);
    ASSERT_NE(with.find("provider_logprobs"), nullptr);
    // Halfway through the member: the capture time's digits move the size by a few bytes.
    const std::size_t member = json::serialize_json_value(*with.find("provider_logprobs")).size() + 21;
    // The 21 added to the member's size are its name (17), two quotes, a colon and a comma. Taking
    // half of the total off leaves the full record too large by that half and the reduced one
    // below the limit by about as much.
    const json::Value without = run(json::serialize_json_value(with).size() - member / 2);
    EXPECT_EQ(without.find("provider_logprobs"), nullptr);
    EXPECT_NE(without.find("response"), nullptr);
}

// The limit is inclusive: 16 bytes of reasoning are accepted and the seventeenth ends the capture.
TEST(CaptureCollector, ReasoningOverTheResponseLimitDiscardsTheCapture) {
    records::Configuration c = configuration();
    c.maximum_response_bytes = 16;
    c.maximum_pending_bytes = 1 << 20;
    Fixture f(c);
    f.begin("r1");
    f.core->append_provider_reasoning("r1", std::string(16, 'x'));
    EXPECT_EQ(f.core->counts().skips, 0u);
    f.core->append_provider_reasoning("r1", "y");
    EXPECT_EQ(f.core->counts().skips, 1u);
    // The capture no longer exists, so there is nothing to finish and the overflow is counted once
    // as a skip.
    EXPECT_FALSE(f.core->finish_pending_relay("r1", std::nullopt, std::nullopt, std::nullopt, false));
}

// The deadline of the first drain has already passed and r1 is still live, so it returns false. It
// closes the core all the same, and a later drain can still succeed once the live capture ends.
TEST(CaptureCollector, DrainWaitsForLiveCapturesAndThenForTheWorker) {
    Fixture f;
    f.begin("r1");
    EXPECT_FALSE(f.core->drain(Clock::now()));
    EXPECT_FALSE(f.core->begin("{}"));  // closing: refused and counted
    // Ends the last live capture from another thread while the drain below may already be waiting.
    // Abandoning the claim still delivers the record here, which is why one success is counted.
    std::thread late([&] { f.core->abandon_relay_claim("r1"); });
    EXPECT_TRUE(f.core->drain(Clock::now() + std::chrono::seconds(10)));
    late.join();
    // With nothing left to wait for, even an expired deadline gives true.
    EXPECT_TRUE(f.core->drain(Clock::now()));
    const CaptureCounts counts = f.core->counts();
    EXPECT_EQ(counts.successes, 1u);
    EXPECT_EQ(counts.skips, 1u);
    EXPECT_EQ(counts.pending, 0u);
}

// Deliveries are limited to one record at a time while 32 captures are settled from four threads.
// None may be lost or counted twice. The pending limit is raised to 64 because all of them are
// open at once.
TEST(CaptureCollector, ManyThreadsSettleWithinTheRecordLimit) {
    records::Configuration c = configuration();
    c.delivery.maximum_records = 1;
    c.settlement_required = true;
    c.maximum_pending_records = 64;
    Fixture f(c);
    for (int i = 0; i < 32; ++i) f.begin("r" + std::to_string(i));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Steps of four give each thread its own ids, for example r1, r5 and so on up to r29
            // for the second thread, so no capture is settled twice.
            for (int i = t; i < 32; i += 4) f.core->settle("r" + std::to_string(i), true, false);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(f.core->drain(Clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(f.core->counts().successes, 32u);
    std::lock_guard lock(f.delivered->mutex);
    EXPECT_EQ(f.delivered->records.size(), 32u);
}

// A destination of the one worker loop: forms of 1000 bytes named by request id; the first
// delivery holds the worker until the test opens the gate; `refusals` answers false for the
// first offers of the named ids.
class ScriptedDestination final : public Destination {
public:
    // Shared between the test and the destination, which the core owns once it is opened. Its
    // mutex guards every field, and the condition variable signals both that a delivery has
    // started and that the gate has opened.
    struct Log {
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;
        bool open = false;
        std::vector<std::vector<std::string>> calls;
        // Kept only to compare addresses and tell whether a form was offered again. The pointers
        // are not to be followed, as the log does not own the forms.
        std::vector<std::vector<const Form*>> forms;
        std::map<std::string, int> makes;
        std::map<std::string, int> refusals;
    };
    ScriptedDestination(std::shared_ptr<Log> log, Grouping grouping, bool answers_first)
        : log_(std::move(log)), grouping_(grouping), answers_first_(answers_first) {}
    [[nodiscard]] Grouping grouping() const noexcept override { return grouping_; }
    [[nodiscard]] bool answers_first_offer() const noexcept override { return answers_first_; }
    // Every form gets a size of 1000 whatever the capture contains, so the byte limits in the
    // tests translate directly into numbers of records.
    Made make(PendingCapture& c, std::unique_ptr<Form>& form) override {
        auto named = std::make_unique<Named>();
        named->id = c.request.request_id;
        named->size = 1000;
        std::lock_guard lock(log_->mutex);
        ++log_->makes[named->id];
        form = std::move(named);
        return Made::ready;
    }
    std::optional<std::vector<bool>> deliver(std::span<Form* const> group, std::uint64_t&) override {
        std::unique_lock lock(log_->mutex);
        log_->entered = true;
        log_->cv.notify_all();
        // Waiting releases the mutex, which lets the test take it to open the gate. The predicate
        // covers spurious wake-ups and a gate that is already open.
        log_->cv.wait(lock, [&] { return log_->open; });
        std::vector<bool> answers;
        auto& ids = log_->calls.emplace_back();
        auto& forms = log_->forms.emplace_back();
        for (Form* f : group) {
            // The cast holds because make creates no other kind of form.
            const std::string& id = static_cast<Named*>(f)->id;
            ids.push_back(id);
            forms.push_back(f);
            // The count is tested before it is lowered. With one refusal, 1 gives false and leaves
            // 0, so the next offer is accepted. An id not in the map starts at 0 and is accepted
            // at once.
            answers.push_back(log_->refusals[id]-- <= 0);
        }
        return answers;
    }

private:
    struct Named final : Form {
        std::string id;
    };
    std::shared_ptr<Log> log_;
    Grouping grouping_;
    bool answers_first_;
};

// The id is plain text here and is placed between quotes, so it must not contain characters that
// JSON would escape.
std::string request_text(std::string_view id) {
    return R"({"request_id":")" + std::string(id) +
           R"(","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},)"
           R"("protocol":"chat_completions","context":{"schema_version":1,"request":{}}})";
}

// The first record is taken alone and held at the gate while four more queue up, which makes the
// later groups predictable. A limit of three records gives 3 and then 1. At 2000 bytes two forms
// of 1000 fit exactly, so the limit is inclusive and the groups are 2 and 2.
TEST(DeliveryWorker, GroupsStopAtTheDestinationsRecordsOrBytes) {
    struct Case {
        const char* name;
        std::size_t records;
        std::uint64_t bytes;
        std::vector<std::size_t> sizes;  // of the calls, the first taken alone while the rest wait
    };
    const Case cases[] = {
        {"one record per delivery", 1, std::numeric_limits<std::uint64_t>::max(), {1, 1, 1, 1, 1}},
        {"three records", 3, std::numeric_limits<std::uint64_t>::max(), {1, 3, 1}},
        {"two thousand bytes", 64, 2000, {1, 2, 2}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        records::Configuration c = configuration();
        c.settlement_required = true;
        c.asynchronous_delivery = true;
        auto log = std::make_shared<ScriptedDestination::Log>();
        auto core = *CollectorCore::open_destination(
            c, 256, std::make_unique<ScriptedDestination>(log, Destination::Grouping{k.records, k.bytes, {}}, true));
        ASSERT_TRUE(core->begin(request_text("r0")));
        // Has to return while the gate is still shut, since this same thread opens it later.
        core->settle("r0", true, false);
        {
            std::unique_lock lock(log->mutex);
            // Without this wait, r1 could be queued before the worker takes r0, and the first
            // group might hold more than one record. The lock is released before the next captures
            // because make needs the same mutex.
            log->cv.wait(lock, [&] { return log->entered; });
        }
        for (const char* id : {"r1", "r2", "r3", "r4"}) {
            ASSERT_TRUE(core->begin(request_text(id)));
            core->settle(id, true, false);
        }
        {
            std::lock_guard lock(log->mutex);
            log->open = true;
        }
        log->cv.notify_all();
        ASSERT_TRUE(core->drain(Clock::now() + std::chrono::seconds(30)));
        std::vector<std::size_t> sizes;
        for (const auto& call : log->calls) sizes.push_back(call.size());
        EXPECT_EQ(sizes, k.sizes);
        EXPECT_EQ(core->counts().successes, 5u);
    }
}

// A refused form goes back to the destination unchanged, and it is not made a second time. What
// differs is when the waiting caller hears: at the first refusal, with false, or only after the
// form is accepted, with true.
TEST(DeliveryWorker, ARefusedFormIsOfferedAgainAsMadeAndItsWaiterHearsByTheDestinationsRule) {
    for (const bool answers_first : {true, false}) {
        SCOPED_TRACE(answers_first ? "answered at the first refusal" : "answered once accepted");
        records::Configuration c = configuration();
        c.settlement_required = true;
        auto log = std::make_shared<ScriptedDestination::Log>();
        // The gate is open from the start because this test needs no queue to build up, only the
        // single refusal set on the next line.
        log->open = true;
        log->refusals["r1"] = 1;
        auto core = *CollectorCore::open_destination(
            c, 256, std::make_unique<ScriptedDestination>(log, Destination::Grouping{}, answers_first));
        ASSERT_TRUE(core->begin(request_text("r1")));
        core->settle("r1", true, true);
        // A waiting hand-off: the worker's answer for the record.
        EXPECT_EQ(core->finish_pending_relay("r1", std::nullopt, std::nullopt, std::nullopt, true), !answers_first);
        ASSERT_TRUE(core->drain(Clock::now() + std::chrono::seconds(30)));
        std::lock_guard lock(log->mutex);
        ASSERT_EQ(log->calls.size(), 2u);
        EXPECT_EQ(log->forms[0][0], log->forms[1][0]) << "the same form is offered again";
        EXPECT_EQ(log->makes["r1"], 1);
        // The counts do not depend on the answering rule. The refusal is one failure and the later
        // acceptance one success, both for the same record.
        const CaptureCounts n = core->counts();
        EXPECT_EQ(n.successes, 1u);
        EXPECT_EQ(n.failures, 1u);
    }
}

}  // namespace
}  // namespace cvn::capture
