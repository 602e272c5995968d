// The relay on a scripted clock and body: the deadline rules and their failures, the consumer
// credit, the held terminal, body faults, time to first byte, stop sequences and the stream end
// through the relay, collection for buffered answers, and closing (dropping or cancelling).
#include "relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "encode.hpp"
#include "relay/stage.hpp"
#include "support/run_awaitable.hpp"
#include "support/scripted_body.hpp"

namespace cvn::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using events::ProviderDialect;
using records::FailureClass;
using std::chrono::nanoseconds;

using test_support::BodyLog;
using test_support::Cancel;
using test_support::Chunk;
using test_support::FakeClock;
using test_support::Fault;
using test_support::Pause;
using test_support::ScriptedBody;
using Step = test_support::BodyStep;

std::string sse(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }
// The text is pasted into the JSON without escaping, so callers must not pass quotes, backslashes
// or control characters.
std::string text_frame(std::string_view text) {
    return sse(std::string(R"({"choices":[{"index":0,"delta":{"content":")") + std::string(text) + R"("}}]})");
}
const std::string kDone = sse("[DONE]");
const std::string kUsageFrame = sse(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})");

using cvn::test_support::run;

// One relay on a fake clock with the default poll inputs: request deadline after 100 s,
// first-token deadline after 10 s, a 5 s progress window.
struct Harness {
    // Members are initialised in declaration order and request_deadline reads the clock, so the
    // clock has to come first.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<BodyLog> log = std::make_shared<BodyLog>();
    metrics::GatewayMetrics metrics{};
    Instant request_deadline = clock->start() + 100s;
    nanoseconds window = 5s;
    // Declared last so that it is destroyed first: the relay holds a pointer to metrics and may
    // still use it while closing.
    std::optional<RelayState> state;

    explicit Harness(std::vector<Step> steps, ProviderDialect dialect = ProviderDialect::openai_compatible,
                     nanoseconds first_token_after = 10s) {
        // The body shares the clock, so a scripted pause moves the same time that the deadlines
        // are measured against. It also shares the log, which outlives the body and can be read
        // after the relay has closed it.
        auto body = std::make_unique<ScriptedBody>(std::move(steps), ScriptedBody::Options{.clock = clock, .log = log});
        state.emplace(
            create_relay_state(std::move(body), dialect, clock->start() + first_token_after, std::nullopt, clock));
        state->metrics = &metrics;
    }

    // The last argument is the time at which the request was sent, from which the time to first
    // byte is counted.
    RelayOutcome poll() { return run(poll_relay_event(*state, request_deadline, window, clock->start())); }
    // Polls until a failure or the end; the events handed out before it.
    std::vector<ProviderEvent> drain(RelayOutcome& last) {
        // Any outcome other than an event stops the loop, including NotReady, so callers check the
        // last outcome to learn why it stopped.
        std::vector<ProviderEvent> out;
        for (;;) {
            last = poll();
            auto* event = std::get_if<ProviderEvent>(&last);
            if (!event) return out;
            out.push_back(*event);
        }
    }
    nanoseconds elapsed() const { return clock->now() - clock->start(); }
};

const Failure* as_failure(const RelayOutcome& outcome) { return std::get_if<Failure>(&outcome); }

struct ExpectedFailure {
    std::string_view message;
    FailureClass failure_class;
    bool retryable_same_deployment;
    bool failover_eligible;
};

void expect_failure(const RelayOutcome& outcome, const ExpectedFailure& expected) {
    // The fatal check leaves this helper only, not the calling test; it guards the dereferences
    // below.
    const Failure* failure = as_failure(outcome);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->safe_message, expected.message);
    EXPECT_EQ(failure->failure_class, expected.failure_class);
    EXPECT_EQ(failure->retryable_same_deployment, expected.retryable_same_deployment);
    EXPECT_EQ(failure->failover_eligible, expected.failover_eligible);
}

// The four failures differ in what may follow. After the request deadline nothing is tried again;
// a missing first token or stalled progress allows another deployment; a transport failure also
// allows the same deployment once more.
const ExpectedFailure kDeadline{kRequestDeadlineMessage, FailureClass::timeout, false, false};
const ExpectedFailure kFirstToken{kFirstTokenMessage, FailureClass::timeout, false, true};
const ExpectedFailure kNoProgress{kNoProgressMessage, FailureClass::transport, false, true};
const ExpectedFailure kTransport{kTransportMessage, FailureClass::transport, true, true};

events::TokenUsage usage_of(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output) {
    events::TokenUsage usage;
    usage.input_tokens = input;
    usage.output_tokens = output;
    return usage;
}

// Text deltas appear as their text and other events as their kind in angle brackets, so one list
// of strings can check both the order and the content.
std::vector<std::string> texts_of(const std::vector<ProviderEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        if (const auto* text = event.get_if<events::TextDelta>()) {
            out.push_back(text->text);
        } else {
            out.push_back("<" + std::string(events::event_kind_name(event.kind())) + ">");
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Deadlines

TEST(RelayDeadlines, EachSilenceEndsWithItsFailureAtItsInstant) {
    // Each row scripts a silence that is longer than the rule under test, so the fake time at the
    // end shows which rule woke the relay.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        nanoseconds request_after;
        std::function<void(RelayState&)> setup;
        std::size_t events_first;  // events handed out before the silence
        ExpectedFailure failure;
        nanoseconds at;
    };
    auto disarm = [](RelayState& s) { s.disarm_on_progress = true; };
    // The event goes in through the pending queue instead of the open-tool set. The first poll
    // hands it out, and the stage marks the tool as open on the way.
    auto hosted = [](RelayState& s) {
        s.pending_events.emplace_back(events::HostedToolItemStarted{0, "ws_1", "web_search_call", "{}"});
    };
    auto server_tool = [](RelayState& s) {
        s.pending_events.emplace_back(events::ServerToolUseStarted{0, "srv_1", "web_search"});
    };
    // The earliest limit wins: the 4 s request deadline comes before the 10 s first-token
    // deadline. Text at 1 s disarms the first-token rule and starts the 5 s progress window, so
    // the failure comes at 6 s. An open server tool sets the token rules aside, but not the 3 s
    // request deadline.
    const Case cases[] = {
        {"first token", {Pause{60s}}, 100s, nullptr, 0, kFirstToken, 10s},
        {"request deadline before the first-token deadline", {Pause{60s}}, 4s, nullptr, 0, kDeadline, 4s},
        {"progress window after the first text",
         {Pause{1s}, Chunk{text_frame("hi")}, Pause{60s}},
         100s,
         disarm,
         1,
         kNoProgress,
         6s},
        // Rule 6.2 wakes after one window; no deadline rule applies while a hosted tool runs.
        {"open hosted tool with the first token armed", {Pause{60s}}, 100s, hosted, 1, kTransport, 5s},
        {"open server tool still bounded by the request deadline", {Pause{60s}}, 3s, server_tool, 1, kDeadline, 3s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.steps);
        h.request_deadline = h.clock->start() + c.request_after;
        if (c.setup) c.setup(*h.state);
        RelayOutcome last;
        auto events = h.drain(last);
        EXPECT_EQ(events.size(), c.events_first);
        expect_failure(last, c.failure);
        EXPECT_EQ(h.elapsed(), c.at);
    }
}

// Arguments of an Anthropic tool call can take long to arrive, so while one is open the 5 s window
// counts as 50 s. The 120 s pause and the 1000 s request deadline lie beyond that, which leaves
// the stretched window as the limit that is hit.
TEST(RelayDeadlines, AnOpenAnthropicToolCallStretchesTheWindowTenfold) {
    Harness h({Pause{120s}}, ProviderDialect::anthropic_messages);
    h.request_deadline = h.clock->start() + 1000s;
    // With the first-token deadline disarmed and a progress time set, the progress rule applies
    // from the start.
    h.state->first_token_armed = false;
    h.state->last_progress = h.clock->now();
    events::ToolCallStarted started;
    started.index = 3;
    started.call_id = "toolu_1";
    started.name = "lookup";
    h.state->pending_events.emplace_back(started);
    RelayOutcome last;
    auto events = h.drain(last);
    ASSERT_EQ(events.size(), 1u);
    expect_failure(last, kNoProgress);
    EXPECT_EQ(h.elapsed(), 50s);
}

// Calls the deadline check directly, without a body read, to pin the exact edge: 4 s of a 5 s
// window is still fine, 5 s is not.
TEST(RelayDeadlines, ProgressWindowBoundaryCountsAsPassed) {
    Harness h({});
    h.state->first_token_armed = false;
    h.state->last_progress = h.clock->now();
    h.clock->advance(4s);
    EXPECT_EQ(check_stream_deadlines(*h.state, h.request_deadline, 5s), std::nullopt);
    h.clock->advance(1s);
    auto failure = check_stream_deadlines(*h.state, h.request_deadline, 5s);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->safe_message, kNoProgressMessage);
    // The request deadline wins over every other rule once it has passed.
    h.state->stage_tables().open_hosted_tool_items.insert("ws");
    // The same 5 s that failed a moment ago now pass, because an open hosted tool suspends the
    // progress rule.
    EXPECT_EQ(check_stream_deadlines(*h.state, h.request_deadline, 5s), std::nullopt);
    // The clock now stands at 105 s, past the request deadline at 100 s, which no open tool can
    // hold back.
    h.clock->advance(100s);
    EXPECT_EQ(check_stream_deadlines(*h.state, h.request_deadline, 5s)->safe_message, kRequestDeadlineMessage);
}

// The window measures the provider's silence, not the consumer's. After 30 s of consumer delay the
// body pauses for 4 s, which fits the 5 s window only because the delay is credited back.
TEST(RelayDeadlines, AConsumerPauseDoesNotCountAgainstTheProgressWindow) {
    Harness h({Chunk{text_frame("a")}, Pause{4s}, Chunk{text_frame("b")}, Chunk{kDone}});
    h.state->disarm_on_progress = true;
    auto first = h.poll();
    ASSERT_TRUE(std::holds_alternative<ProviderEvent>(first));
    h.clock->advance(30s);  // the consumer is busy for six windows
    RelayOutcome last;
    auto rest = h.drain(last);
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(last));
    EXPECT_EQ(texts_of(rest), (std::vector<std::string>{"b", "<completed>"}));
}

// ---------------------------------------------------------------------------------------------
// Body faults and the end of the body

TEST(RelayBody, FaultsEndTheStreamWithTheirFailures) {
    upstream::TransportError reset{upstream::TransportErrorKind::body, false, false, "Connection reset by peer"};
    // The byte 0xff cannot occur in UTF-8, so the decoder refuses the frame.
    const std::string refused_bytes = "data: \xff\n\n";
    // A second decoder is fed the same bytes to obtain the expected message, which keeps the test
    // free of its exact wording.
    framing::StreamDecoder decoder = framing::make_stream_decoder(ProviderDialect::openai_compatible);
    const std::string decoder_message = framing::decode_stream_bytes(decoder, refused_bytes).error();
    struct Case {
        const char* name;
        std::vector<Step> steps;
        ExpectedFailure failure;
        std::optional<std::string> detail;
    };
    // Losing the connection may be retried on the same deployment, while a stream that cannot be
    // decoded or understood may only move to another one. Provider detail is expected for the
    // transport error alone.
    const Case cases[] = {
        {"transport error",
         {Chunk{text_frame("a")}, Fault{reset}},
         kTransport,
         upstream::describe_transport_error("stream", reset)},
        {"bytes the decoder refuses",
         {Chunk{refused_bytes}},
         {decoder_message, FailureClass::malformed_response, false, true},
         std::nullopt},
        {"a frame the normalizer refuses",
         {Chunk{sse(R"({"choices":[{"delta":5}]})")}},
         {"", FailureClass::malformed_response, false, true},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.steps);
        RelayOutcome last;
        h.drain(last);
        const Failure* failure = as_failure(last);
        ASSERT_NE(failure, nullptr);
        // An empty expected message means that the wording is not fixed; the message must then
        // merely be present.
        if (!c.failure.message.empty()) {
            EXPECT_EQ(failure->safe_message, c.failure.message);
        }
        EXPECT_FALSE(failure->safe_message.empty());
        EXPECT_EQ(failure->failure_class, c.failure.failure_class);
        EXPECT_EQ(failure->retryable_same_deployment, c.failure.retryable_same_deployment);
        EXPECT_EQ(failure->failover_eligible, c.failure.failover_eligible);
        EXPECT_EQ(failure->provider_detail, c.detail);
        // After any of these faults the relay has to stop reading and close the body, so that no
        // connection stays open behind a failed stream.
        EXPECT_TRUE(h.state->body_ended);
        EXPECT_TRUE(h.log->closed);
    }
}

TEST(RelayBody, TimeToFirstByteIsRecordedOnceAtTheFirstChunk) {
    // The first chunk holds no complete frame; it still counts, 1.5 ms after the request.
    Harness h({Pause{1500us}, Chunk{"data: {\"choices\":[{\"index\":0,"}, Pause{3s},
               Chunk{"\"delta\":{\"content\":\"a\"}}]}\n\n"}, Chunk{kDone}});
    RelayOutcome last;
    h.drain(last);
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(last));
    // Three chunks arrived, yet there is one sample: the flag for it is raised by the first bytes
    // and not by the first event.
    EXPECT_EQ(h.metrics.time_to_first_byte_ms.count.load(), 1u);
    EXPECT_EQ(h.metrics.time_to_first_byte_ms.counts[1].load(), 1u);  // 2 ms, rounded up
    EXPECT_EQ(h.metrics.time_to_first_byte_ms.sum_us.load(), 1500u);

    // A body that ends without a chunk has no first byte, so nothing is recorded, not even a zero.
    Harness empty({});
    empty.drain(last);
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(last));
    EXPECT_EQ(empty.metrics.time_to_first_byte_ms.count.load(), 0u);
}

// The body ends without a terminal event, and the relay has to close the stream itself. What it
// adds depends on what the client has already been given.
TEST(RelayBody, StreamEndsWithoutTerminal) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> events;
    };
    // The empty arguments string still makes an arguments event, which is why one appears after
    // the start in both tool rows.
    const std::string tool_start = sse(
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":""}}]}}]})");
    const std::string tool_args =
        sse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":1}"}}]}}]})");
    // Usage alone is not output, so in the first row the stream ends with no events at all and the
    // usage event is not handed out. Once text or a tool call has gone out, the stream closes with
    // an incomplete event, preceded by the usage if there was any.
    const Case cases[] = {
        {"before any output: nothing, then the end", {Chunk{kUsageFrame}}, {}},
        {"after text: usage and incomplete", {Chunk{text_frame("a") + kUsageFrame}}, {"a", "<usage>", "<incomplete>"}},
        // A call that never got argument text disappears; one with arguments is completed.
        {"dangling call without arguments",
         {Chunk{text_frame("a") + tool_start}},
         {"a", "<tool_call_started>", "<tool_arguments_delta>", "<incomplete>"}},
        {"dangling call with arguments",
         {Chunk{tool_start + tool_args}},
         {"<tool_call_started>", "<tool_arguments_delta>", "<tool_arguments_delta>", "<tool_call_completed>",
          "<incomplete>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.steps);
        RelayOutcome last;
        auto events = h.drain(last);
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(last));
        EXPECT_EQ(texts_of(events), c.events);
    }
}

TEST(RelayBody, TheTableEntryLimitFailsTheStreamWithTheOutputLimit) {
    std::string chunk;
    // The bound is inclusive, so 4097 calls with distinct indexes are sent, all in one chunk. Each
    // call needs its own entry in the normalizer's tables, and the failure forbids both a retry
    // and another deployment.
    for (int i = 0; i <= 4096; ++i) {
        chunk += sse(std::string(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)") + std::to_string(i) +
                     R"(,"id":"c)" + std::to_string(i) + R"(","function":{"name":"f","arguments":"{}"}}]}}]})");
    }
    Harness h({Chunk{chunk}});
    RelayOutcome last;
    h.drain(last);
    expect_failure(last, {dialects::kOutputLimitMessage, FailureClass::provider_internal, false, false});
}

// The E at the end of the first text could begin END, so "Hello " goes out and the E is held back.
// N and D complete the match across three chunks; the match and the text after it are dropped, and
// the later [DONE] adds no second terminal.
TEST(RelayBody, StopSequencesCutTheTextAndEndTheResponse) {
    Harness h({Chunk{text_frame("Hello E")}, Chunk{text_frame("N")}, Chunk{text_frame("D more")}, Chunk{kDone}});
    const std::vector<std::string> sequences{"END"};
    h.state->stage_tables().stop_matcher = build_stop_matcher(sequences);
    RelayOutcome last;
    auto events = h.drain(last);
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(last));
    ASSERT_EQ(texts_of(events), (std::vector<std::string>{"Hello ", "<completed_at_stop_sequence>"}));
    EXPECT_EQ(events[1].get_if<events::CompletedAtStopSequence>()->matched_stop_sequence, "END");
}

// ---------------------------------------------------------------------------------------------
// Held terminal

TEST(RelayHeldTerminal, IsReleasedWithTheUsageFirstWithoutFurtherBytes) {
    // Gemini may send usage after its finish, so the terminal is held for one window. These rows
    // place the hold by hand and let the body stay silent.
    struct Case {
        const char* name;
        nanoseconds request_after;
        nanoseconds released_at;
    };
    // A passed request deadline releases the terminal instead of turning a finished answer into a
    // timeout.
    const Case cases[] = {
        {"after the grace window", 100s, 5s},
        {"at once when the request deadline has passed", 0s, 0s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({Pause{60s}}, ProviderDialect::gemini_generate_content);
        h.request_deadline = h.clock->start() + c.request_after;
        h.state->meter = settlement::create_stream_meter();
        h.state->stream.held_terminal = ProviderEvent(events::Completed{});
        h.state->stream.held_at = h.clock->now();
        // The usage was reported but not yet handed out, so it has to go before the terminal,
        // after which a client may stop reading.
        h.state->stream.reported_usage = usage_of(3, 4);
        RelayOutcome last;
        auto events = h.drain(last);
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(last));
        ASSERT_EQ(texts_of(events), (std::vector<std::string>{"<usage>", "<completed>"}));
        EXPECT_EQ(h.elapsed(), c.released_at);
        EXPECT_TRUE(h.log->closed);
        // The close showed both events to the meter before releasing it.
        EXPECT_EQ(h.state->meter, nullptr);
    }
}

// The hold counts from the arrival of the frame that made it, not from the start of the poll
// that waited for it: a finish that came 3 s into a wait is released one grace window later.
TEST(RelayHeldTerminal, CountsFromTheArrivalOfItsFrame) {
    // The finish arrives at 3 s and the grace is 5 s, which gives 8 s. Counting from the start of
    // the poll would release it at 5 s.
    Harness h({Pause{3s},
               Chunk{sse(R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}]})")},
               Pause{60s}},
              ProviderDialect::gemini_generate_content);
    RelayOutcome last;
    auto events = h.drain(last);
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(last));
    EXPECT_EQ(texts_of(events), (std::vector<std::string>{"a", "<completed>"}));
    EXPECT_EQ(h.elapsed(), 8s);
}

// A poll whose consumer is cancelled at the hold's yield (the attempt's client gone while its first
// events are read) answers nothing and loses nothing: the next poll hands out the text, and the
// hold ends one grace window after its frame.
TEST(RelayHeldTerminal, APollCancelledAtItsYieldLeavesTheRelayAsItWas) {
    Harness h({Chunk{sse(R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}]})")},
               Pause{60s}},
              ProviderDialect::gemini_generate_content);
    // This test drives its own context instead of using run(), because it has to emit a
    // cancellation at a chosen moment between two handlers.
    boost::asio::io_context ctx;
    boost::asio::cancellation_signal signal;
    std::optional<RelayOutcome> cancelled;
    // The consumer is cancelled while it waits once, then polls without letting the cancellation
    // throw: the body's read comes at once and the cancellation is seen at the yield.
    auto consumer = [&]() -> boost::asio::awaitable<RelayOutcome> {
        // Without this, the next co_await after the cancellation would throw and the poll would
        // not be reached.
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        // Gives up the thread once. The emission posted below runs in that gap, so the coroutine
        // resumes already cancelled and enters the poll in that state.
        co_await boost::asio::post(ctx, boost::asio::use_awaitable);
        co_return co_await poll_relay_event(*h.state, h.request_deadline, h.window, h.clock->start());
    };
    boost::asio::co_spawn(ctx, consumer(),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr e, RelayOutcome outcome) {
                                  if (!e) cancelled = std::move(outcome);
                              }));
    // Queued before the context runs but behind the start of the coroutine, so the signal reaches
    // a consumer that is already waiting.
    boost::asio::post(ctx, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
    ctx.run();
    // The completion handler stores the outcome only when there was no exception, so a value here
    // also shows that the poll did not throw.
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(std::holds_alternative<NotReady>(*cancelled));
    RelayOutcome last;
    auto events = h.drain(last);
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(last));
    EXPECT_EQ(texts_of(events), (std::vector<std::string>{"a", "<completed>"}));
    // The cancelled poll took no fake time and did not restart the hold, so the total is one 5 s
    // window.
    EXPECT_EQ(h.elapsed(), 5s);
}

// The answer was already complete when the connection broke, so the fault is swallowed and the
// client sees a normal end.
TEST(RelayHeldTerminal, AFailureWhileHoldingEndsWithTheHeldTerminal) {
    Harness h({Fault{{}}}, ProviderDialect::gemini_generate_content);
    h.state->stream.held_terminal = ProviderEvent(events::Completed{});
    h.state->stream.held_at = h.clock->now();
    RelayOutcome last;
    auto events = h.drain(last);
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(last));
    EXPECT_EQ(texts_of(events), (std::vector<std::string>{"<completed>"}));
}

// ---------------------------------------------------------------------------------------------
// Collection

TEST(RelayBuffered, AnswersWhatIsReceivedAndNeverReadsTheBody) {
    Harness h({Chunk{text_frame("a") + text_frame("b")}, Pause{2s}, Chunk{text_frame("c")}});
    // A plain call, not a coroutine: it returns an empty optional when an answer would need a
    // read, and the caller then has to use the waiting poll.
    auto buffered = [&] { return poll_relay_event_buffered(*h.state, h.request_deadline, h.window, h.clock->start()); };
    auto text_of = [](const std::optional<RelayOutcome>& outcome) -> std::string {
        if (!outcome) return "<wait>";
        const auto* event = std::get_if<ProviderEvent>(&*outcome);
        const auto* text = event ? event->get_if<events::TextDelta>() : nullptr;
        return text ? text->text : "<other>";
    };
    // The chunk is ready in the script, but nothing has been read yet, so the buffered poll
    // reports that it would have to wait and leaves the body alone.
    EXPECT_EQ(text_of(buffered()), "<wait>");
    EXPECT_TRUE(h.log->waits.empty());
    EXPECT_EQ(text_of(h.poll()), "a");
    // One read brought both a and b. The waiting poll handed out a, and b can be answered from
    // what was received.
    EXPECT_EQ(text_of(buffered()), "b");
    EXPECT_EQ(text_of(buffered()), "<wait>");
    EXPECT_EQ(h.log->waits.size(), 1U);
    EXPECT_EQ(text_of(h.poll()), "c");
    EXPECT_EQ(h.elapsed(), 2s);
    // A deadline already passed is answered without a read.
    h.clock->advance(200s);
    std::optional<RelayOutcome> late = buffered();
    ASSERT_TRUE(late.has_value());
    expect_failure(*late, kDeadline);
    // The count is still two, one for each waiting poll above, so the deadline was judged without
    // touching the body.
    EXPECT_EQ(h.log->waits.size(), 2U);
}

// Moves the relay into an attempt and empties the harness, which must not be polled afterwards.
// The harness has to outlive the attempt, because the moved relay still points to its metrics.
AttemptStream attempt_of(Harness& h) {
    AttemptStream stream{std::move(*h.state), std::nullopt, {}, {}};
    h.state.reset();
    return stream;
}

TEST(RelayCollect, CollectsUpToTheTerminalOrFails) {
    const std::string tool = sse(
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"lookup","arguments":"{}"}}]}}]})");
    // Each row gives what was read before the collection began, what the body still holds, and
    // whether usage has to be known afterwards.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<ProviderEvent> prefetched;
        std::vector<std::string> events;  // empty: the collection fails
        std::optional<std::string> failure;
        bool usage_settled;
    };
    // In the first row the terminal is already prefetched, so the fault in the body is not
    // reached. A failed event from the provider counts as a terminal and is a successful
    // collection; its usage is settled although no usage event is listed. When the collection
    // itself fails, the events are lost but the usage is kept, so the tokens can still be
    // accounted for.
    const Case cases[] = {
        {"prefetched terminal, body never read",
         {Fault{{}}},
         {events::TextDelta{"p"}, events::Completed{}},
         {"p", "<completed>"},
         std::nullopt,
         false},
        {"prefetched then polled",
         {Chunk{text_frame("b") + tool + kUsageFrame + kDone}},
         {events::TextDelta{"a"}},
         {"a", "b", "<tool_call_started>", "<tool_arguments_delta>", "<tool_call_completed>", "<usage>", "<completed>"},
         std::nullopt,
         true},
        {"ends without a terminal", {Chunk{kUsageFrame}}, {}, {}, std::string(kEndedWithoutTerminalMessage), true},
        {"a failed event after the usage",
         {Chunk{text_frame("a") + kUsageFrame + sse(R"({"error":{"message":"boom"}})")}},
         {},
         {"a", "<failed>"},
         std::nullopt,
         true},
        {"a relay failure",
         {Chunk{text_frame("a") + kUsageFrame}, Pause{60s}},
         {},
         {},
         std::string(kNoProgressMessage),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.steps);
        // The first text then switches from the first-token rule to the progress rule, which is
        // the failure that the last row expects.
        h.state->disarm_on_progress = true;
        AttemptStream stream = attempt_of(h);
        stream.prefetched_events = c.prefetched;
        auto result = run(collect_relay_events(stream, h.request_deadline, h.window, h.clock->start()));
        // The prefetched events are taken over in failing rows too, so they cannot be handed out a
        // second time.
        EXPECT_TRUE(stream.prefetched_events.empty());
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().safe_message, *c.failure);
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(texts_of(*result), c.events);
        }
        if (c.usage_settled) {
            ASSERT_TRUE(stream.settled_usage);
            EXPECT_EQ(stream.settled_usage->input_tokens, 3u);
            EXPECT_EQ(stream.settled_usage->output_tokens, 4u);
        } else {
            EXPECT_FALSE(stream.settled_usage);
        }
    }
}

// Nothing was delivered to the client, so the same deployment may be tried again as well as
// another one. The table above checks only the message of this failure.
TEST(RelayCollect, EndedWithoutTerminalIsRetryable) {
    Harness h({});
    AttemptStream stream = attempt_of(h);
    auto result = run(collect_relay_events(stream, h.request_deadline, h.window, h.clock->start()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().failure_class, FailureClass::malformed_response);
    EXPECT_TRUE(result.error().retryable_same_deployment);
    EXPECT_TRUE(result.error().failover_eligible);
}

TEST(RelayCollect, SettledToolNamesComeFromTheCollectedEvents) {
    Harness h({Chunk{
        sse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"lookup","arguments":"{}"}}]}}]})") +
        kDone}});
    AttemptStream stream = attempt_of(h);
    auto result = run(collect_relay_events(stream, h.request_deadline, h.window, h.clock->start()));
    ASSERT_TRUE(result);
    // The names are left on the attempt beside the returned events, so later steps need not search
    // the list again.
    EXPECT_EQ(stream.settled_tool_names, (std::vector<std::string>{"lookup"}));
}

TEST(RelayCollect, TheSixtyFourMebibyteLimitFailsAtTheEventThatPassesIt) {
    ProviderEvent big(events::TextDelta{std::string(1000, 'x')});
    // The size comes from the encoder's own estimate, so the edge below stays exact if that
    // estimate changes.
    const std::uint64_t size = encode::estimate_event_size(big);
    std::vector<ProviderEvent> list;
    // Starts exactly one event short of the limit, which tests the edge without building 64 MiB of
    // events.
    std::uint64_t total = kCollectedEventsLimit - size;
    ASSERT_TRUE(push_collected_event(total, list, big));  // exactly at the limit
    EXPECT_EQ(total, kCollectedEventsLimit);
    auto over = push_collected_event(total, list, ProviderEvent(events::TextDelta{"y"}));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().safe_message, dialects::kOutputLimitMessage);
    EXPECT_EQ(over.error().failure_class, FailureClass::provider_internal);
    // The refused event was not added to the list.
    EXPECT_EQ(list.size(), 1u);
    // Adding to the largest 64-bit value would wrap round to a small total and pass the limit. The
    // sum has to saturate so that the event is still refused.
    std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(push_collected_event(saturated, list, big));
}

TEST(RelayUsage, ResolveAndCloneCopyTheReportedValues) {
    Harness h({});
    const events::TokenUsage fallback = usage_of(9, std::nullopt);
    EXPECT_EQ(resolve_stream_usage(*h.state, fallback), fallback);
    EXPECT_EQ(resolve_stream_usage(*h.state, std::nullopt), std::nullopt);
    h.state->stream.reported_usage = usage_of(std::nullopt, 2);
    // The reported usage replaces the fallback as a whole. Its missing input count stays missing
    // and is not filled with the 9 from the fallback.
    EXPECT_EQ(resolve_stream_usage(*h.state, fallback), h.state->stream.reported_usage);
    EXPECT_EQ(clone_reported_provider(*h.state), std::nullopt);
    h.state->stream.reported_provider = "acme";
    EXPECT_EQ(clone_reported_provider(*h.state), "acme");
}

// ---------------------------------------------------------------------------------------------
// Output time, meter and closing

TEST(RelayMeter, FirstOutputTimeAndTheMeterSeeHandedOutEvents) {
    Harness h({Pause{2s}, Chunk{text_frame("hi")}, Chunk{sse(R"({"choices":[],"service_tier":"fast"})")},
               Chunk{kUsageFrame + kDone}});
    auto meter = settlement::create_stream_meter();
    h.state->meter = meter;
    // Put in front of the scripted chunks, so the first poll hands out an empty text at 0 s and
    // the body is not read for it.
    h.state->pending_events.emplace_back(events::TextDelta{""});
    ASSERT_TRUE(std::holds_alternative<ProviderEvent>(h.poll()));
    EXPECT_FALSE(h.state->first_output_at);
    RelayOutcome last;
    h.drain(last);
    ASSERT_TRUE(std::holds_alternative<StreamEnd>(last));
    // The empty text did not count; the one 2 s later did.
    ASSERT_TRUE(h.state->first_output_at);
    // In the fake clock the wall time has the same count as the instant, so the expected value can
    // be built from start plus 2 s.
    EXPECT_EQ(*h.state->first_output_at, WallTime((h.clock->start() + 2s).time_since_epoch()));
    auto snapshot = meter->snapshot();
    EXPECT_EQ(snapshot.first_output_at, h.state->first_output_at);
    EXPECT_EQ(snapshot.output.text, "hi");
    ASSERT_TRUE(snapshot.terminal);
    EXPECT_EQ(snapshot.terminal->kind(), events::EventKind::completed);
    ASSERT_TRUE(snapshot.usage);
    EXPECT_EQ(snapshot.usage->output_tokens, 4u);
    // The provider reported the tier as fast, and the meter holds it under the name priority.
    EXPECT_EQ(snapshot.service_tier,
              (settlement::ServiceTierResolution{"priority", settlement::TierResolution::confirmed}));
}

// The verdict is given to the meter only when it changes, so a meter put in mid-stream must
// still get the verdict the frames before it made.
TEST(RelayMeter, TheMeterHoldsEachFramesTierVerdictAndAReplacedMeterGetsItToo) {
    auto tier_frame = [](std::string_view text, std::string_view tier) {
        return sse(std::string(R"({"choices":[{"index":0,"delta":{"content":")") + std::string(text) +
                   R"("}}],"service_tier":")" + std::string(tier) + R"("})");
    };
    // One text per frame makes one event per poll, so the verdict can be checked after each frame.
    // Frames a, c and e carry no tier.
    Harness h({Chunk{text_frame("a")}, Chunk{tier_frame("b", "fast")}, Chunk{text_frame("c")},
               Chunk{tier_frame("d", "priority")}, Chunk{text_frame("e")}, Chunk{tier_frame("f", "flex")},
               Chunk{kDone}});
    const settlement::ServiceTierResolution missing{};
    const settlement::ServiceTierResolution priority{"priority", settlement::TierResolution::confirmed};
    const settlement::ServiceTierResolution conflicting{std::nullopt, settlement::TierResolution::conflicting};
    struct Step {
        bool new_meter;  // a fresh meter is put in before the poll
        settlement::ServiceTierResolution after;
    };
    // Nothing is known after a; fast at b gives priority. Frames c and e leave the verdict as it
    // was, yet a fresh meter must receive it there. Priority at d agrees with fast, and flex at f
    // contradicts both, so the verdict turns to conflicting and names no tier.
    const Step steps[] = {{false, missing},  {false, priority}, {true, priority},
                          {false, priority}, {true, priority},  {false, conflicting}};
    auto meter = settlement::create_stream_meter();
    h.state->meter = meter;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].new_meter) h.state->meter = meter = settlement::create_stream_meter();
        ASSERT_TRUE(std::holds_alternative<ProviderEvent>(h.poll()));
        EXPECT_EQ(h.state->stream.service_tier, steps[i].after);
        EXPECT_EQ(meter->snapshot().service_tier, steps[i].after);
    }
}

// Text that was received but not handed out still counts for the meter, since the provider has
// produced it. Closing has to add it once, whether the relay is closed by a call or by its
// destructor.
TEST(RelayClose, DroppingTheRelayClosesTheBodyAndMetersWhatWasReceivedOnce) {
    auto meter = settlement::create_stream_meter();
    std::shared_ptr<BodyLog> log;
    {
        // The inner scope destroys the relay, while the meter and the log are shared and stay
        // readable after it.
        Harness h({Chunk{text_frame("a")}, Chunk{text_frame("b") + text_frame("c")}, Pause{60s}});
        log = h.log;
        h.state->meter = meter;
        ASSERT_TRUE(std::holds_alternative<ProviderEvent>(h.poll()));  // a
        ASSERT_TRUE(std::holds_alternative<ProviderEvent>(h.poll()));  // b; c waits in the ready queue
        EXPECT_FALSE(log->closed);
        // At this point a and b are metered and c is not. The close meters c but leaves it in the
        // ready queue for the next poll.
        close_provider_stream(*h.state);
        EXPECT_TRUE(log->closed);
        // What is left is still handed out, and a second close meters nothing again.
        auto left = h.poll();
        ASSERT_TRUE(std::holds_alternative<ProviderEvent>(left));
        close_provider_stream(*h.state);
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(h.poll()));
    }
    // A third close by the destructor at the end of the scope has not added anything either: each
    // text appears once.
    EXPECT_EQ(meter->snapshot().output.text, "abc");

    Harness dropped({Chunk{text_frame("x") + text_frame("y")}});
    dropped.state->meter = meter = settlement::create_stream_meter();
    ASSERT_TRUE(std::holds_alternative<ProviderEvent>(dropped.poll()));
    // Only x was handed out. Destroying the relay closes the body and meters the waiting y as
    // well.
    dropped.state.reset();
    EXPECT_TRUE(dropped.log->closed);
    EXPECT_EQ(meter->snapshot().output.text, "xy");
}

// A cancelled read answers NotReady without marking the body as ended, so polling again continues
// with the next scripted step and neither a nor b is lost or repeated.
TEST(RelayClose, ACancelledWaitLeavesTheRelayAsItWas) {
    Harness h({Chunk{text_frame("a")}, Cancel{}, Pause{1s}, Chunk{text_frame("b")}, Chunk{kDone}});
    h.state->disarm_on_progress = true;
    ASSERT_TRUE(std::holds_alternative<ProviderEvent>(h.poll()));
    EXPECT_TRUE(std::holds_alternative<NotReady>(h.poll()));
    RelayOutcome last;
    auto rest = h.drain(last);
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(last));
    EXPECT_EQ(texts_of(rest), (std::vector<std::string>{"b", "<completed>"}));
}

TEST(RelayClose, AStageFailureWhileClosingBecomesTheLastFailedEvent) {
    Harness h({});
    auto meter = settlement::create_stream_meter();
    h.state->meter = meter;
    // Marks the tool as custom, so its completed arguments must be JSON with an input field. The
    // text "not json" below then makes the stage fail.
    h.state->stage_tables().native_tool_names["native"] = NativeToolTranslation{"apply_patch", std::nullopt, true};
    events::ToolCallCompleted done;
    done.call.call_id = "c";
    done.call.name = "native";
    done.call.raw_arguments = "not json";
    // The order matters: the text before the bad call must survive the close, and the completed
    // event after it must not, because the failure takes its place as the last event.
    h.state->pending_events.emplace_back(events::TextDelta{"t"});
    h.state->pending_events.emplace_back(done);
    h.state->pending_events.emplace_back(events::Completed{});
    close_provider_stream(*h.state);
    ASSERT_EQ(texts_of({h.state->ready_events.begin(), h.state->ready_events.end()}),
              (std::vector<std::string>{"t", "<failed>"}));
    EXPECT_EQ(h.state->ready_events.back().get_if<events::Failed>()->failure.safe_message,
              kTranslatedCustomToolMessage);
    // The failed event made by the close is handed to the client but not recorded as the terminal
    // in the meter, which holds just the text before it.
    EXPECT_EQ(meter->snapshot().terminal, std::nullopt);
    EXPECT_EQ(meter->snapshot().output.text, "t");
}

// ---------------------------------------------------------------------------------------------
// Retained logprobs and the capture seam

dialects::ChoiceLogprobsRecord logprobs_record(std::size_t token_bytes) {
    // The token's length is the one size that tests vary, and it decides how much a record counts
    // against the limit.
    records::TokenLogprob token;
    token.token = std::string(token_bytes, 't');
    return dialects::ChoiceLogprobsRecord{std::vector<records::TokenLogprob>{token}, std::nullopt, 0};
}

struct RecordingCapture final : CaptureObserver {
    std::vector<events::EventKind> events;
    std::size_t records = 0;
    std::vector<bool> overflow_flags;
    void observe_event(const ProviderEvent& event) override { events.push_back(event.kind()); }
    // Adds up the records but keeps every overflow flag in order, so a test can see when the flag
    // changed.
    void observe_frames(std::vector<dialects::ChoiceLogprobsRecord> batch, bool overflow) override {
        records += batch.size();
        overflow_flags.push_back(overflow);
    }
};

TEST(RelayLogprobs, KeptRecordsStopAtSixtyFourKibibytes) {
    Harness h({});
    // Without this optional set there is no place to retain records; a value in it is what the
    // flush looks at.
    h.state->stream.retained_logprobs.emplace();
    auto& retained = h.state->stream.retained_logprobs->records;
    // About 36 KB each by the encoder's estimate: the second would pass 64 KiB.
    retained.push_back(logprobs_record(6'000));
    retained.push_back(logprobs_record(6'000));
    retained.push_back(logprobs_record(1));  // released as well, though small
    flush_retained_frames(*h.state, {});
    EXPECT_TRUE(retained.empty());
    EXPECT_EQ(h.state->kept_logprobs.records.size(), 1u);
    EXPECT_TRUE(h.state->kept_logprobs.overflow);
    retained.push_back(logprobs_record(1));
    flush_retained_frames(*h.state, {});
    // The overflow lasts: a later flush empties the retained list but keeps nothing more, even
    // though one small record would fit.
    EXPECT_EQ(h.state->kept_logprobs.records.size(), 1u);

    // The retention's own overflow carries over into the kept flag.
    Harness marked({});
    marked.state->stream.retained_logprobs.emplace();
    marked.state->stream.retained_logprobs->overflow = true;
    flush_retained_frames(*marked.state, {});
    EXPECT_TRUE(marked.state->kept_logprobs.overflow);
}

// With a capture attached the records go to it and not into the relay's kept list, so they are not
// stored twice.
TEST(RelayLogprobs, AnAttachedCaptureReceivesRecordsAndHandedOutEvents) {
    Harness h({Chunk{text_frame("a") + kDone}});
    auto capture = std::make_shared<RecordingCapture>();
    h.state->capture = capture;
    h.state->stream.retained_logprobs.emplace();
    h.state->stream.retained_logprobs->records.push_back(logprobs_record(10));
    flush_retained_frames(*h.state, {});
    EXPECT_EQ(capture->records, 1u);
    EXPECT_TRUE(h.state->kept_logprobs.records.empty());
    RelayOutcome last;
    h.drain(last);
    EXPECT_EQ(capture->events,
              (std::vector<events::EventKind>{events::EventKind::text_delta, events::EventKind::completed}));
    // The text frame carried no logprobs, which marks the records incomplete from then on.
    ASSERT_GE(capture->overflow_flags.size(), 2u);
    EXPECT_FALSE(capture->overflow_flags.front());
    EXPECT_TRUE(capture->overflow_flags.back());
}

// ---------------------------------------------------------------------------------------------
// Polls that never wait

// Chunks the test pushes, read without waiting on the fake clock.
struct PushedHarness {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<BodyLog> log = std::make_shared<BodyLog>();
    // Points into the body that the relay owns, so it may be used only while state holds that
    // relay.
    ScriptedBody* body = nullptr;
    metrics::GatewayMetrics metrics{};
    std::optional<RelayState> state;
    PushedHarness() {
        // A watchable body can tell a poll what to wait for instead of making it wait. The Hold
        // step keeps it open and silent, so it has no data beyond what a test pushes.
        const ScriptedBody::Options watched{.clock = clock, .log = log, .watchable = true};
        auto owned = std::make_unique<ScriptedBody>(std::vector<Step>{test_support::Hold{}}, watched);
        body = owned.get();
        state.emplace(create_relay_state(std::move(owned), ProviderDialect::openai_compatible, clock->start() + 10s,
                                         std::nullopt, clock));
        state->metrics = &metrics;
    }
    // Each test on this harness ends with this check: a single wait on the body would mean that a
    // poll blocked its caller.
    ~PushedHarness() { EXPECT_TRUE(log->waits.empty()) << "a poll without waiting waited"; }
    RelayOutcome poll(async::PollWait& wait) {
        // What the caller should wait for is returned through wait: a readiness handle and a time
        // to poll again at the latest.
        return run(poll_relay_event_now(*state, clock->start() + 100s, 5s, clock->start(), wait));
    }
};

// Polled again after every idle second (as keep-alive ticks do), a silent body still fails at
// the instant the first poll that found nothing would have waited to.
TEST(RelayWithoutWaiting, SilenceFailsAtTheInstantOfTheFirstPollThatFoundNothing) {
    struct Case {
        const char* name;
        std::function<void(RelayState&)> setup;
        ExpectedFailure failure;
        nanoseconds at;
    };
    auto hosted = [](RelayState& s) {
        s.pending_events.emplace_back(events::HostedToolItemStarted{0, "ws_1", "web_search_call", "{}"});
    };
    const Case cases[] = {
        {"first token", nullptr, kFirstToken, 10s},
        {"open hosted tool: one window from the first empty poll", hosted, kTransport, 5s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PushedHarness h;
        if (c.setup) c.setup(*h.state);
        // Holds the time promised by the first empty poll. Later polls must repeat it, since a
        // limit counted anew from each poll would move on with every tick and never be reached.
        std::optional<Instant> until;
        RelayOutcome last;
        // The cap ends the test if the failure does not come; the longest row needs eleven polls,
        // at 0 s to 10 s.
        for (int polls = 0; polls < 100; ++polls) {
            async::PollWait wait;
            last = h.poll(wait);
            // The hosted-tool event is handed out first. It does not advance the clock, so the
            // silence still starts at 0 s.
            if (std::holds_alternative<ProviderEvent>(last)) continue;
            if (!std::holds_alternative<NotReady>(last)) break;
            EXPECT_TRUE(wait.ready.has_value());
            ASSERT_TRUE(wait.until.has_value());
            if (!until) until = wait.until;
            EXPECT_EQ(*wait.until, *until);
            h.clock->advance(1s);
        }
        expect_failure(last, c.failure);
        EXPECT_EQ(h.clock->now() - h.clock->start(), c.at);
    }
}

TEST(RelayWithoutWaiting, AFrameInTwoPiecesIsHandedOutOnceItsRestArrives) {
    PushedHarness h;
    const std::string frame = text_frame("hi");
    // The first ten characters end inside the JSON, so the decoder has to keep them and the poll
    // has nothing to hand out. Even so the poll must name something to wait on, or the caller
    // would not learn of the rest.
    h.body->push(frame.substr(0, 10));
    async::PollWait wait;
    EXPECT_TRUE(std::holds_alternative<NotReady>(h.poll(wait)));
    EXPECT_TRUE(wait.ready.has_value());
    h.body->push(frame.substr(10));
    async::PollWait next;
    const RelayOutcome outcome = h.poll(next);
    ASSERT_TRUE(std::holds_alternative<ProviderEvent>(outcome));
    const auto* text = std::get<ProviderEvent>(outcome).get_if<events::TextDelta>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "hi");
}

// A live stream between two pieces holds no room for events: its queue lends the room on once
// emptied, and takes room again for the next piece without losing or repeating an event.
TEST(RelayWithoutWaiting, AStreamHoldsNoQueueOrFrameListRoomBetweenPieces) {
    PushedHarness h;
    // Looks into the decoder directly, because unused room does not show in the events. The
    // dialect of this harness uses the SSE decoder.
    auto frame_list_room = [&] { return std::get<framing::SseDecoder>(h.state->decoder).views_capacity(); };
    auto next_text = [&]() -> std::string {
        async::PollWait wait;
        const RelayOutcome outcome = h.poll(wait);
        if (!std::holds_alternative<ProviderEvent>(outcome)) return "<none>";
        const auto* text = std::get<ProviderEvent>(outcome).get_if<events::TextDelta>();
        return text != nullptr ? text->text : "<other>";
    };
    // Both frames arrive in one piece, so one read fills the queue with two events and the second
    // poll needs no read.
    h.body->push(text_frame("a") + text_frame("b"));
    EXPECT_EQ(next_text(), "a");
    EXPECT_GT(h.state->pending_events.items().capacity(), 0u);  // "b" still queued
    EXPECT_EQ(frame_list_room(), 0u);  // both frames were read when the piece was
    EXPECT_EQ(next_text(), "b");
    // Handing out b emptied the queue, and its room is given up in the same poll and not at the
    // next read.
    EXPECT_EQ(h.state->pending_events.items().capacity(), 0u);
    h.body->push(text_frame("c"));
    EXPECT_EQ(next_text(), "c");
    EXPECT_EQ(h.state->pending_events.items().capacity(), 0u);
    EXPECT_EQ(frame_list_room(), 0u);
    // Nothing is left after c, which shows that reusing the room did not bring back an earlier
    // event.
    EXPECT_EQ(next_text(), "<none>");
}

// ---------------------------------------------------------------------------------------------
// Against the upstream client

// The client's body, with its pause flag in view.
class WatchedBody final : public BodySource {
public:
    // Takes over the client's body and passes reads on unchanged; it exists because the relay's
    // body interface does not show the pause flag.
    explicit WatchedBody(upstream::ResponseBody body) : body_(std::move(body)) {}
    asio::awaitable<std::expected<std::string, upstream::BodyError>> next(Instant wake_at) override {
        co_return co_await body_.next(wake_at);
    }
    bool paused() const { return body_.paused(); }

private:
    upstream::ResponseBody body_;
};

TEST(RelayUpstream, ASlowConsumerPausesTheTransferAndLosesNothing) {
    // The payload is over 8 million bytes against a client buffer of 64 KiB, so the transfer
    // cannot fit in memory unread and has to be paused.
    constexpr int kFrames = 8000;
    const std::string frame = text_frame(std::string(1000, 'x'));
    std::string payload;
    for (int i = 0; i < kFrames; ++i) payload += frame;
    payload += kDone;

    asio::io_context server_ctx;
    // Port 0 lets the system pick a free port, which is read back below, so parallel test runs do
    // not collide.
    asio::ip::tcp::acceptor acceptor(server_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
        // The error code overloads are used all through the server thread, because an exception
        // that leaves a thread would end the whole test program.
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(server_ctx);
        acceptor.accept(socket, ec);
        if (ec) return;
        std::string head;
        asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        const std::string response =
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: " + std::to_string(payload.size()) +
            "\r\n\r\n";
        asio::write(socket, asio::buffer(response), ec);
        asio::write(socket, asio::buffer(payload), ec);
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        std::string rest;
        asio::read(socket, asio::dynamic_buffer(rest), ec);  // until the client closes
    });

    asio::io_context ctx;
    // Keeps the two runner threads inside run() while no work is queued, both before the first
    // coroutine starts and between polls.
    auto work = asio::make_work_guard(ctx);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([&] { ctx.run(); });
    {
        // The client, the body and the relay live in this scope and are gone before the threads
        // are joined. Their end closes the connection, which ends the server's last read.
        upstream::ClientSettings settings;
        settings.body_buffer_limit = 64 * 1024;
        auto client = upstream::UpstreamClient::create(ctx.get_executor(), settings);
        ASSERT_TRUE(client);
        upstream::HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
        request.body = "{}";
        // Two threads run the context, so the exchange and the polls go through one strand and do
        // not touch the connection at the same time.
        auto strand = asio::make_strand(ctx);
        auto head =
            asio::co_spawn(strand, (*client)->exchange(std::move(request), std::nullopt), asio::use_future).get();
        ASSERT_TRUE(head);
        ASSERT_EQ(head->status, 200);
        auto body = std::make_unique<WatchedBody>(std::move(head->body));
        // Stays valid after the move below, because the relay owns the same object for the rest of
        // the scope.
        WatchedBody* watched = body.get();
        const Instant now = std::chrono::steady_clock::now();
        RelayState state = create_relay_state(std::move(body), ProviderDialect::openai_compatible, now + 600s,
                                              std::nullopt, system_relay_clock());
        // Each poll runs on the context's threads while the test thread blocks for its result, so
        // between two calls the relay is idle. The 600 s limits keep every deadline out of this
        // test, which runs on the real clock.
        auto poll = [&] {
            return asio::co_spawn(strand, poll_relay_event(state, now + 600s, 600s, now), asio::use_future).get();
        };
        ASSERT_TRUE(std::holds_alternative<ProviderEvent>(poll()));
        // The relay reads nothing while its consumer does not ask: the client's buffer fills.
        for (int i = 0; i < 4000 && !watched->paused(); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(watched->paused());

        // Starts at one for the event taken before the pause.
        int texts = 1;
        RelayOutcome last;
        for (;;) {
            last = poll();
            auto* event = std::get_if<ProviderEvent>(&last);
            if (!event) break;
            if (event->get_if<events::TextDelta>()) ++texts;
        }
        EXPECT_TRUE(std::holds_alternative<StreamEnd>(last));
        // Each frame gives one text, so an equal count shows that pausing and resuming neither
        // lost nor repeated a frame.
        EXPECT_EQ(texts, kFrames);
    }
    // The guard has to go before the joins, or run() would not return and the joins would block
    // forever.
    work.reset();
    for (auto& runner : runners) runner.join();
    server.join();
}

}  // namespace
}  // namespace cvn::relay
