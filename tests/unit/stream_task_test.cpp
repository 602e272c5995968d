// The live stream tasks of the chat, Messages and Responses routes cut off at each of their await
// points (every read of the provider body, each wait for it, the sealing, remember and settlement
// calls), by a
// cancellation, by the runtime going away, or (while the task waits for the provider) by the
// client leaving: the request still ends exactly once and the task gives back everything it held.
// Also what a handed-over task keeps of the attempt and the admission.
#include "stream_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "chat_stream.hpp"
#include "json/reader.hpp"
#include "messages_stream.hpp"
#include "responses_retention.hpp"
#include "responses_stream.hpp"
#include "route_chat.hpp"
#include "support/await_points.hpp"
#include "support/fake_control_plane.hpp"
#include "support/scripted_body.hpp"

namespace cvn::stream_task {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::AwaitCounter;
using test_support::FakeControlPlane;
using test_support::text;

std::string sse(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

// Reasoning, text and one tool call, then the finish, the usage and the end: a turn that is
// sealed before it is settled.
std::vector<test_support::BodyStep> turn_with_reasoning_and_a_tool_call() {
    return test_support::chunk_steps({
        sse(R"({"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"plan"}}]})"),
        sse(R"({"choices":[{"index":0,"delta":{"content":"Hello"}}]})"),
        sse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
            R"("function":{"name":"lookup","arguments":"{}"}}]}}]})"),
        sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
        sse(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})"),
        sse("[DONE]"),
    });
}

// Route reasoning and text in pieces, then the finish, the usage and the end.
std::vector<test_support::BodyStep> turn_of_reasoning_and_text() {
    return test_support::chunk_steps({
        sse(R"({"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"plan"}}]})"),
        sse(R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})"),
        sse(R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})"),
        sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
        sse(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})"),
        sse("[DONE]"),
    });
}

const records::ReplayKey kKey{"org", "identity", "rev-1", "chat", "op", "body", std::nullopt};

// One admitted request whose attempt has started: its guard, permit, body channel and (keyed)
// replay reservation, on a runtime of its own. Every fake suspension asks one counter.
struct Fixture {
    std::shared_ptr<AwaitCounter> counter = std::make_shared<AwaitCounter>();
    std::shared_ptr<FakeControlPlane> plane = std::make_shared<FakeControlPlane>(counter);
    metrics::GatewayMetrics registry{};
    settlement::InFlightCounter in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    async::FifoSemaphore permits{1};
    replay::ReplayWindow window;
    std::unique_ptr<asio::io_context> ctx = std::make_unique<asio::io_context>(1);
    std::optional<delivery::BodyChannel::Receiver> client;
    test_support::ScriptedBody* body = nullptr;  // owned by the task's relay, until the log says closed
    waterfall::StartedAttempt* attempt = nullptr;  // owned by the task once filled
    // What the attempt already read before the stream began, and the admission's route.
    std::vector<events::ProviderEvent> first_events;
    records::Route route;
    std::shared_ptr<test_support::BodyLog> body_log = std::make_shared<test_support::BodyLog>();
    std::vector<test_support::BodyStep> steps = turn_with_reasoning_and_a_tool_call();
    bool segment_guarded = false;

    Fixture() {
        plane->answer(route_chat::kSealMethod, text(R"({"carrier":"sealed-1"})"));
        plane->answer(responses_retention::kRememberMethod, text("{}"));
        plane->answer("settle", text("{}"));
    }

    // Fills a task as the route hands it over.
    void fill(StreamTask& task) {
        settlement::SettlementLink link;
        link.control_plane = plane;
        link.retry_waits = {0ms, 0ms, 0ms, 0ms};
        link.metrics = &registry;
        auto guard = settlement::open_request_guard(link, in_flight, "req-1", std::chrono::steady_clock::now(),
                                                    ctx->get_executor());
        settlement::start_guard_attempt(guard, "att-1");
        guard.opened = true;
        guard.dispatched = true;

        auto scripted = std::make_unique<test_support::ScriptedBody>(
            std::move(steps),
            test_support::ScriptedBodyOptions{.log = body_log, .counter = counter, .watchable = true});
        body = scripted.get();
        relay::RelayState relay =
            relay::create_relay_state(std::move(scripted), events::ProviderDialect::openai_compatible,
                                      std::chrono::steady_clock::now() + 1h, "route-1", relay::system_relay_clock());
        relay.meter = guard.meter;
        relay.metrics = &registry;
        relay.disarm_on_progress = true;
        auto started = std::make_unique<waterfall::StartedAttempt>(waterfall::StartedAttempt{
            std::move(relay), std::nullopt, std::move(first_events), {}, {}, 0, false, false, false, 60s});
        attempt = started.get();

        records::Admission admission;
        admission.request_id = "req-1";
        admission.alias = "gw-alias";
        admission.alias_revision_id = "rev-1";
        admission.stream = true;
        admission.route = std::move(route);
        auto permit = permits.try_acquire();
        ASSERT_TRUE(permit.has_value());
        auto [sender, receiver] = delivery::BodyChannel::make(64);
        client.emplace(std::move(receiver));
        hand_over(task, {std::move(started), admission, guard, std::chrono::steady_clock::now() + 1h, *permit,
                         std::move(sender), segment_guarded});
    }

    // The key's in-flight entry, for a keyed stream to publish.
    std::optional<replay::ReplayReservation> reserve() {
        auto reserved = replay::reserve_replay_entry(window, kKey);
        if (!reserved || !std::holds_alternative<replay::ReplayReservation>(*reserved)) {
            ADD_FAILURE() << "the key was not free";
            return std::nullopt;
        }
        return std::move(std::get<replay::ReplayReservation>(*reserved));
    }

    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        while (auto frame = client->try_receive()) out.push_back(std::move(*frame));
        return out;
    }
};

struct Surface {
    const char* name;
    bool keyed;
    std::function<asio::awaitable<void>(Fixture&)> task;
    std::string_view last_frame;  // how a delivered end begins
    // What the ending says when the client left during a provider wait.
    std::string_view ending_after_client_left;
    // The control-plane calls of the whole turn, in order.
    std::vector<std::string> calls;
    // The rung's reasoning flags decide whether the reasoning text shows (Responses shows route
    // reasoning only as its sealed item).
    bool shows_reasoning_text;
};

const Surface kSurfaces[] = {
    {"chat, keyed",
     true,
     [](Fixture& fx) {
         chat_stream::ChatStreamTask task(fx.in_flight);
         fx.fill(task);
         task.reservation = fx.reserve();
         return chat_stream::run_chat_stream(std::move(task));
     },
     "data: [DONE]",
     R"("outcome":"completed")",  // it relays on for its replay entry
     {std::string(route_chat::kSealMethod), "settle"},
     true},
    {"messages",
     false,
     [](Fixture& fx) {
         StreamTask task(fx.in_flight);
         fx.fill(task);
         return messages_stream::run_messages_stream(std::move(task));
     },
     "event: message_stop",
     R"("failure_class":"cancelled")",
     {std::string(route_chat::kSealMethod), "settle"},
     true},
    // Its turn of route reasoning and a tool call is sealed, then remembered.
    {"responses",
     false,
     [](Fixture& fx) {
         responses_stream::ResponsesStreamTask task(fx.in_flight);
         fx.fill(task);
         return responses_stream::run_responses_stream(std::move(task));
     },
     "event: response.completed",
     R"("failure_class":"cancelled")",
     {std::string(route_chat::kSealMethod), std::string(responses_retention::kRememberMethod), "settle"},
     false},
};

enum class Cut { none, cancel, drop, client_leaves };

struct CutRun {
    std::vector<std::string> frames;
    int awaits = 0;
    std::string err;  // the lines the run wrote
};

// Runs the task until the await numbered `point` suspends, cuts it there, and lets what the
// cut leaves behind run out. The client leaves only while the task waits for the provider, who
// then goes on; none when the cut landed elsewhere.
std::optional<CutRun> run_cut(Fixture& fx, const Surface& surface, Cut cut, int point) {
    fx.counter->hang_at = cut == Cut::none ? -1 : point;
    asio::cancellation_signal cancel;
    testing::internal::CaptureStderr();  // a cut-off stream writes its lines
    bool ended = false;
    asio::co_spawn(*fx.ctx, surface.task(fx),
                   asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended = true; }));
    while (fx.ctx->poll() > 0) {
    }  // runs until the hang (or the end)
    if (cut != Cut::none) {
        EXPECT_GT(fx.counter->count, point) << "the task ended before the cut";
    }
    fx.counter->hang_at = -1;  // the endings that follow must not hang
    const bool provider_wait = !fx.body_log->closed && fx.body->hung();
    if (cut == Cut::client_leaves && provider_wait) {
        fx.client->close();
        fx.body->resume();
    } else if (cut != Cut::none && cut != Cut::drop) {
        cancel.emit(asio::cancellation_type::terminal);  // for client_leaves, only to clear the run away
    }
    if (cut == Cut::drop) {
        fx.ctx.reset();  // destroys the suspended task, as a shutdown does
    } else {
        fx.ctx->restart();
        fx.ctx->run();
        EXPECT_TRUE(ended);
    }
    std::string err = testing::internal::GetCapturedStderr();
    if (cut == Cut::client_leaves && !provider_wait) return std::nullopt;
    return CutRun{fx.frames(), fx.counter->count, std::move(err)};
}

bool reserves_anew(const replay::ReplayWindow& window) {
    auto lookup = replay::reserve_replay_entry(window, kKey);
    return lookup && std::holds_alternative<replay::ReplayReservation>(*lookup);
}

// Whatever the task did, it holds nothing any more and the request was counted once.
void expect_released(const Fixture& fx) {
    EXPECT_EQ(fx.in_flight->load(), 0u);
    EXPECT_EQ(fx.permits.available(), 1u);
    EXPECT_EQ(fx.registry.active_requests.load(), 0u);
    const auto& r = fx.registry.requests;
    EXPECT_EQ(r.completed.load() + r.incomplete.load() + r.failed.load() + r.cancelled.load(), 1u);
}

TEST(StreamTaskCancellation, EveryCutEndsTheRequestOnceAndReleasesWhatTheTaskHeld) {
    for (const Surface& surface : kSurfaces) {
        SCOPED_TRACE(surface.name);
        // The whole turn first: the awaits to cut at, and the ending they would have reached.
        int total = 0;
        {
            Fixture fx;
            const CutRun run = *run_cut(fx, surface, Cut::none, -1);
            total = run.awaits;
            ASSERT_FALSE(run.frames.empty());
            EXPECT_TRUE(run.frames.back().starts_with(surface.last_frame)) << run.frames.back();
            EXPECT_EQ(fx.plane->methods(), surface.calls);
            const auto endings = fx.plane->ending_texts();
            ASSERT_EQ(endings.size(), 1u);
            EXPECT_NE(endings.begin()->find(R"("outcome":"completed")"), std::string::npos) << *endings.begin();
            expect_released(fx);
            if (surface.keyed) {
                EXPECT_FALSE(reserves_anew(fx.window));  // the stored stream answers its twins
            }
        }
        // Six body reads at least, then the seal and the settlement (and remember).
        ASSERT_GE(total, 8);
        int provider_waits = 0;
        for (const Cut cut : {Cut::cancel, Cut::drop, Cut::client_leaves}) {
            for (int point = 0; point < total; ++point) {
                SCOPED_TRACE(std::string(cut == Cut::cancel ? "cancelled" : cut == Cut::drop ? "dropped" : "left") +
                             " at await " + std::to_string(point));
                Fixture fx;
                const auto run = run_cut(fx, surface, cut, point);
                if (!run) continue;
                const auto endings = fx.plane->ending_texts();
                ASSERT_EQ(endings.size(), 1u);
                expect_released(fx);
                // The client never sees the end of a turn that was cut off.
                for (const auto& frame : run->frames) EXPECT_FALSE(frame.starts_with(surface.last_frame)) << frame;
                if (cut == Cut::client_leaves) {
                    ++provider_waits;
                    EXPECT_NE(endings.begin()->find(surface.ending_after_client_left), std::string::npos)
                        << *endings.begin();
                }
                // A keyed turn cut off leaves no twin waiting for it nor handed a part of it; one
                // the client left is still stored whole.
                if (surface.keyed) {
                    EXPECT_EQ(reserves_anew(fx.window), cut != Cut::client_leaves);
                }
            }
        }
        // The client left during each of the six body reads.
        EXPECT_EQ(provider_waits, 6);
    }
}

// The reasons of the stream_delivery_end lines a run wrote, in order.
std::vector<std::string> ending_reasons(std::string_view err) {
    std::vector<std::string> out;
    constexpr std::string_view kReason = R"("reason":")";
    for (std::size_t at = err.find("stream_delivery_end"); at != std::string_view::npos;
         at = err.find("stream_delivery_end", at + 1)) {
        const std::size_t start = err.find(kReason, at) + kReason.size();
        out.emplace_back(err.substr(start, err.find('"', start) - start));
    }
    return out;
}

// Each route writes the endings of its own stream: chat and Messages the task's, Responses only
// those of its replay entry.
TEST(StreamTaskEndings, EachRouteWritesOnlyItsOwnReasons) {
    using Reasons = std::vector<std::string>;
    struct Ending {
        const char* name;
        void (*arrange)(Fixture&);
        Reasons reasons[std::size(kSurfaces)];  // in the order of kSurfaces
    };
    const Reasons none;
    const Ending endings[] = {
        {"the provider sends what is not JSON",
         [](Fixture& fx) { fx.steps = test_support::chunk_steps({sse("{not json")}); },
         {{"provider_or_encoding_failure"}, {"provider_or_encoding_failure"}, none}},
        {"the settlement is refused",
         [](Fixture& fx) { fx.plane->answer("settle", test_support::internal_error()); },
         {{"settlement_unavailable"}, {"settlement_unavailable"}, none}},
        {"remember is refused",
         [](Fixture& fx) { fx.plane->answer(responses_retention::kRememberMethod, test_support::internal_error()); },
         {none, none, none}},
    };
    for (const Ending& ending : endings) {
        for (std::size_t i = 0; i < std::size(kSurfaces); ++i) {
            SCOPED_TRACE(std::string(kSurfaces[i].name) + ", " + ending.name);
            Fixture fx;
            ending.arrange(fx);
            const CutRun run = *run_cut(fx, kSurfaces[i], Cut::none, -1);
            EXPECT_EQ(ending_reasons(run.err), ending.reasons[i]) << run.err;
            expect_released(fx);
        }
    }
}

// The served rung's reasoning flags still decide what the client sees of the reasoning, on each
// surface, although the running task gives the route up.
TEST(StreamTaskRoute, TheServedRungDecidesWhetherReasoningIsShown) {
    for (const Surface& surface : kSurfaces) {
        if (!surface.shows_reasoning_text) continue;
        for (const bool with_rung : {false, true}) {
            SCOPED_TRACE(std::string(surface.name) + (with_rung ? ", rung shows reasoning" : ", no rung"));
            Fixture fx;
            if (with_rung) {
                records::DeploymentWire rung;
                rung.reasoning_output_exposed = true;
                rung.timeout_seconds = 3600;  // unset, the rung's progress window is a millisecond
                auto payload = json::parse_json_value(R"({"messages":[{"role":"user","content":"hi"}]})");
                ASSERT_TRUE(payload.has_value());
                rung.upstream_payload = std::move(*payload);
                fx.route.push_back(std::move(rung));
            }
            const CutRun run = *run_cut(fx, surface, Cut::none, -1);
            std::string text;
            for (const auto& frame : run.frames) text += frame;
            EXPECT_TRUE(run.frames.back().starts_with(surface.last_frame)) << run.frames.back();
            EXPECT_EQ(text.find("plan") != std::string::npos, with_rung) << text;
            expect_released(fx);
        }
    }
}

// A guarded Responses stream whose client leaves while the last decision is made: the text that
// decision releases is output, so its failed delivery ends the task, settled once by the
// terminal, with nothing remembered and no terminal sent.
TEST(StreamTaskResponses, AClientGoneBeforeTheLastReleaseIsSettledByTheTerminal) {
    Fixture fx;
    fx.steps = turn_of_reasoning_and_text();
    fx.segment_guarded = true;
    const auto allow = [](std::string_view member, std::string_view text) {
        return test_support::text(R"({"action":"allow",")" + std::string(member) + R"(":")" + std::string(text) +
                                  R"("})");
    };
    test_support::Reply last = allow("release", "Hello");
    last.yields = 1000;
    fx.plane->script(guardrails::kEnforceOutputSegmentMethod,
                     {allow("pending", "plan"), allow("release", "plan"), allow("pending", "Hel"),
                      allow("pending", "Hello"), last});
    responses_stream::ResponsesStreamTask task(fx.in_flight);
    fx.fill(task);
    testing::internal::CaptureStderr();
    asio::co_spawn(*fx.ctx, responses_stream::run_responses_stream(std::move(task)), asio::detached);
    while (fx.plane->texts(guardrails::kEnforceOutputSegmentMethod).size() < 5 && fx.ctx->run_one() > 0) {
    }
    fx.client->close();
    fx.ctx->run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // this route writes no ending of its own here
    EXPECT_EQ(fx.plane->methods().back(), "settle");
    EXPECT_TRUE(fx.plane->of(responses_retention::kRememberMethod).empty());
    const auto endings = fx.plane->ending_texts();
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_NE(endings.begin()->find(R"("outcome":"completed")"), std::string::npos) << *endings.begin();
    expect_released(fx);
}

// The events the attempt read before the stream began go out first, in order, and their storage
// is given back once they are taken rather than held to the stream's end.
TEST(StreamTaskFirstEvents, GoOutBeforeTheBodyAndAreNotKept) {
    Fixture fx;
    fx.first_events.emplace_back(events::TextDelta{"early-one"});
    fx.first_events.emplace_back(events::TextDelta{"early-two"});
    fx.counter->hang_at = 0;  // the first body read never finishes
    testing::internal::CaptureStderr();
    asio::cancellation_signal cancel;
    bool ended = false;
    asio::co_spawn(*fx.ctx, kSurfaces[0].task(fx),
                   asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended = true; }));
    while (fx.ctx->poll() > 0) {
    }
    ASSERT_NE(fx.attempt, nullptr);
    EXPECT_EQ(fx.attempt->first_events.capacity(), 0u);
    std::string text;
    for (const auto& frame : fx.frames()) text += frame;
    const auto one = text.find("early-one");
    const auto two = text.find("early-two");
    ASSERT_NE(one, std::string::npos) << text;
    ASSERT_NE(two, std::string::npos) << text;
    EXPECT_LT(one, two);
    EXPECT_EQ(text.find("Hello"), std::string::npos) << "the body was read before the first events went out";
    fx.counter->hang_at = -1;
    cancel.emit(asio::cancellation_type::terminal);
    fx.ctx->restart();
    fx.ctx->run();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    expect_released(fx);
}

}  // namespace
}  // namespace cvn::stream_task
