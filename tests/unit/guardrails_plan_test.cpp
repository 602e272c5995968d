// The output guardrail plan: the native checks with real detectors (their decision lines, the
// order of redactions, budgets, missing adapters, the size limit, images and tool calls), the
// enforce_output path when no plan is given, and the hosted results riding in front.
#include "guardrails/plan.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "guardrails/detector.hpp"
#include "support/fake_control_plane.hpp"
#include "support/run_awaitable.hpp"

namespace cvn::guardrails {
namespace {

using events::ProviderEvent;
using records::FailureClass;
using records::OutputGuardrailMode;
using records::OutputPlan;
using records::PlanCheck;
using test_support::FakeControlPlane;

// Builds a real regex detector from a single pattern; in a modifying check its replacement takes
// the place of the matched text.
DetectorHandle detector(std::string pattern, std::string replacement) {
    auto built = build_regex_detector({{std::move(pattern)}, {}, std::move(replacement)});
    EXPECT_TRUE(built.has_value());
    return *built;
}

// The helper takes id, adapter, action, while PlanCheck is filled in the order action, adapter,
// id. The capability is fixed because error_line() expects it, and the 60 second default keeps the
// budget out of tests that are not about it.
PlanCheck check(std::string id, std::string adapter, std::string action, std::uint64_t timeout_ms = 60'000) {
    return PlanCheck{std::move(action), std::move(adapter), std::move(id), "pii", timeout_ms};
}

// The full stderr line for a check that could not be carried out. The policy, organization and
// identity values must match those set in Plan's constructor. With a null id the line speaks for
// the plan as a whole, as for an image or an oversized output, and then the capability is null
// too.
std::string error_line(const char* check_id) {
    const std::string check = check_id ? std::string("\"") + check_id + "\"" : "null";
    const std::string capability = check_id ? "\"pii\"" : "null";
    return R"(cvn-gateway-native: {"event":"guardrail_decision","policy_id":"pol","organization_id":"org",)"
           R"("identity_id":"idn","check_id":)" +
           check + R"(,"capability":)" + capability + R"(,"action":"error","latency_ms":0.0})" + "\n";
}

// An admission with a plan, two detectors and the decision lines seen so far. The detectors are
// named for what a check's adapter must say to find them: "digits" matches "secret" followed by
// digits, "names" matches "alice".
struct Plan {
    std::shared_ptr<FakeControlPlane> plane = std::make_shared<FakeControlPlane>();
    DetectorMap detectors{{"digits", detector(R"(secret\d+)", "[S]")},
                                         {"names", detector("alice", "[N]")}};
    records::Admission admission;
    std::vector<std::string> lines;

    Plan() {
        admission.request_id = "req-1";
        // The starting plan is unprotected, has no checks and allows 1 << 20 = 1048576 bytes, so a
        // test changes only the part it is about.
        admission.guardrail_output_plan = OutputPlan{false, 1 << 20, "pol", "org", "idn", {}};
    }
    // Valid only while the admission still has its plan; tests that reset the plan do not call it.
    OutputPlan& plan() { return *admission.guardrail_output_plan; }

    // Runs the plan to its end and collects what it wrote to stderr. The lines are appended to
    // those of earlier runs on the same object, so tests that compare them use a new Plan for each
    // run.
    GuardedEvents run(std::vector<ProviderEvent> events,
                      waterfall::Instant deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1)) {
        const PlanContext context{admission, &detectors, *plane, deadline, waterfall::HostedResultForm::blocks};
        // The capture must surround the run, because the decision lines go to stderr and are not
        // part of the returned value.
        testing::internal::CaptureStderr();
        GuardedEvents out = test_support::run(run_output_guardrail_plan(std::move(events), context));
        std::string captured = testing::internal::GetCapturedStderr();
        // Splits the capture into lines and keeps each newline, so they compare equal to
        // error_line(). For "ab\ncd\n" the first newline is at 2, giving "ab\n", and the next
        // search starts at 3.
        for (std::size_t at = 0; at < captured.size();) {
            const std::size_t end = captured.find('\n', at);
            lines.push_back(captured.substr(at, end - at + 1));
            at = end + 1;
        }
        return out;
    }
    // The lines' actions, in order.
    std::vector<std::string> actions() const {
        // Reduces each line to its action, so a test can check which checks ran and in what order
        // without depending on the measured latency.
        std::vector<std::string> out;
        const std::regex action(R"re("action":"([^"]*)")re");
        for (const std::string& line : lines) {
            std::smatch m;
            if (std::regex_search(line, m, action)) out.push_back(m[1]);
        }
        return out;
    }
};

// Both detectors match this text, so the outcome in a test depends on the checks it lists and not
// on the input.
const std::vector<ProviderEvent> kText = {events::TextDelta{"alice has secret42"}, events::Completed{}};

// With no plan and the mode left at its default, the events come back as they were, with no line
// written and no call made.
TEST(OutputPlan, WithoutAGuardrailNothingRuns) {
    Plan p;
    p.admission.guardrail_output_plan.reset();
    EXPECT_EQ(p.run(kText), GuardedEvents(kText));
    EXPECT_TRUE(p.lines.empty());
    EXPECT_TRUE(p.plane->calls().empty());
}

// Buffer mode without a plan hands the decision to the control plane in one call. No decision line
// is written, as those belong to the native checks.
TEST(OutputPlan, WithoutAPlanTheControlPlaneDecides) {
    Plan p;
    p.admission.guardrail_output_plan.reset();
    p.admission.output_guardrail = OutputGuardrailMode::buffer;
    p.plane->answer(kEnforceOutputMethod, R"({"action":"modify","replacement_text":"R"})");
    EXPECT_EQ(p.run(kText), GuardedEvents(std::vector<ProviderEvent>{events::TextDelta{"R"}, events::Completed{}}));
    EXPECT_EQ(p.plane->texts(kEnforceOutputMethod),
              std::vector<std::string>{build_enforce_output_payload("req-1", kText)});
    EXPECT_TRUE(p.lines.empty());
}

// Each check works on the result of the one before: c1 makes "alice has [S]", and c2 turns that
// into "[N] has [S]". Had c2 started from the original text, the first redaction would be lost.
TEST(OutputPlan, ModifyingChecksRedactInTurnWithoutACall) {
    Plan p;
    p.admission.output_guardrail = OutputGuardrailMode::buffer;  // a plan is run natively whatever the mode
    p.plan().checks = {check("c1", "digits", "modify"), check("c2", "names", "modify")};
    EXPECT_EQ(p.run(kText),
              GuardedEvents(std::vector<ProviderEvent>{events::TextDelta{"[N] has [S]"}, events::Completed{}}));
    EXPECT_EQ(p.actions(), (std::vector<std::string>{"modify", "modify"}));
    EXPECT_TRUE(p.plane->calls().empty());
}

TEST(OutputPlan, DecisionTable) {
    const GuardedEvents blocked = std::unexpected(build_guardrail_blocked_failure());
    const GuardedEvents incomplete = std::unexpected(build_guardrail_incomplete_failure());
    const GuardedEvents unavailable =
        std::unexpected(build_failure(FailureClass::unavailable, "Content inspection is unavailable. Retry later."));
    // The text "ok" matches nothing and only the arguments hold "alice", so the row using this
    // turn shows that arguments are inspected as well.
    events::CompletedToolCall call;
    call.call_id = "call-1";
    call.name = "send";
    call.raw_arguments = R"({"to":"alice"})";
    const std::vector<ProviderEvent> tool = {events::TextDelta{"ok"}, events::ToolCallCompleted{0, call},
                                             events::Completed{}};
    struct Case {
        const char* name;
        std::vector<PlanCheck> checks;
        bool protected_;
        std::vector<ProviderEvent> events;
        GuardedEvents result;
        std::vector<std::string> actions;
    };
    // The actions column shows how far each plan got. After a block, or an action it does not know
    // such as flag, the plan stops, so c2 leaves no line. A check that cannot run, because its
    // adapter is missing or its budget is 0, writes an error line; an unprotected plan then goes
    // on to the next check, while a protected one ends there as unavailable.
    const Case cases[] = {
        {"nothing matches",
         {check("c1", "names", "block")},
         false,
         {events::TextDelta{"bob"}},
         std::vector<ProviderEvent>{events::TextDelta{"bob"}},
         {"allow"}},
        {"a matching allow changes nothing", {check("c1", "names", "allow")}, false, kText, kText, {"allow"}},
        {"block", {check("c1", "names", "block"), check("c2", "digits", "modify")}, false, kText, blocked, {"block"}},
        {"another action", {check("c1", "names", "flag")}, false, kText, incomplete, {"flag"}},
        {"modify over a tool call's arguments", {check("c1", "names", "modify")}, false, tool, blocked, {"modify"}},
        {"an unknown adapter is skipped",
         {check("c1", "missing", "block"), check("c2", "digits", "allow")},
         false,
         kText,
         kText,
         {"error", "allow"}},
        {"an unknown adapter fails a protected plan",
         {check("c1", "missing", "block"), check("c2", "digits", "allow")},
         true,
         kText,
         unavailable,
         {"error"}},
        {"no budget", {check("c1", "names", "block", 0)}, false, kText, kText, {"error"}},
    };
    for (const Case& c : cases) {
        Plan p;
        p.plan().checks = c.checks;
        p.plan().protected_ = c.protected_;
        EXPECT_EQ(p.run(c.events), c.result) << c.name;
        EXPECT_EQ(p.actions(), c.actions) << c.name;
        // Checked for each row because a listed plan is decided here even when it fails: an error
        // is not handed on to the control plane.
        EXPECT_TRUE(p.plane->calls().empty()) << c.name;
    }
}

TEST(OutputPlan, ErrorLinesAreExact) {
    Plan p;
    p.plan().checks = {check("c1", "missing", "block"), check("c2", "names", "block")};
    // Past the deadline every check has no budget.
    EXPECT_EQ(p.run(kText, std::chrono::steady_clock::now() - std::chrono::seconds(1)), GuardedEvents(kText));
    EXPECT_EQ(p.lines, (std::vector<std::string>{error_line("c1"), error_line("c2")}));

    Plan image;
    image.plan().checks = {check("c1", "names", "block")};
    const std::vector<ProviderEvent> picture = {events::Image{"data:image/png;base64,AA=="}, events::Completed{}};
    // An image cannot be inspected, so with a check present the output is refused before that
    // check runs: there is one line, without a check id, and none for c1.
    EXPECT_EQ(image.run(picture), GuardedEvents(std::unexpected(build_guardrail_incomplete_failure())));
    EXPECT_EQ(image.lines, std::vector<std::string>{error_line(nullptr)});

    // With no checks an image passes.
    Plan unchecked;
    EXPECT_EQ(unchecked.run(picture), GuardedEvents(picture));
    EXPECT_TRUE(unchecked.lines.empty());
}

// The limit applies even though this plan has no checks, and it is inclusive.
TEST(OutputPlan, TheSizeLimitCountsTheRenderedOutput) {
    const std::vector<ProviderEvent> events = {events::TextDelta{"abc"}};
    // The size is that of the inspected output without the request id. This rendering has 59
    // bytes: a limit of 59 passes and 58 is refused, although the text itself is only 3 bytes
    // long.
    const std::size_t size = std::string(R"({"text":"abc","refusal":false,"tool_calls":[],"content":[]})").size();
    Plan exact;
    exact.plan().max_response_bytes = size;
    EXPECT_EQ(exact.run(events), GuardedEvents(events));
    Plan over;
    over.plan().max_response_bytes = size - 1;
    EXPECT_EQ(over.run(events), GuardedEvents(std::unexpected(build_guardrail_incomplete_failure())));
    EXPECT_EQ(over.lines, std::vector<std::string>{error_line(nullptr)});
}

TEST(OutputPlan, HostedResultsRideInFrontAndMustComeBackUnchanged) {
    records::WebSearchAdmission search;
    search.query = "weather";
    search.results = {{"https://example.com/alice", "alice's page"}};
    {
        // A rewrite drops the hosted result events: blocked.
        Plan p;
        p.admission.web_search = search;
        // The digits check matches the answer's "secret42", so it is the answer that causes the
        // rewrite, but the hosted result in front is lost along with it.
        p.plan().checks = {check("c1", "digits", "modify")};
        EXPECT_EQ(p.run(kText), GuardedEvents(std::unexpected(build_guardrail_blocked_failure())));
    }
    {
        // Allowed: the hosted results are inspected, then taken off again.
        Plan p;
        p.admission.web_search = search;
        p.admission.output_guardrail = OutputGuardrailMode::buffer;
        // Taking the plan away while the mode is buffer sends the output to the control plane,
        // whose recorded payload then shows what was inspected.
        p.admission.guardrail_output_plan.reset();
        p.plane->answer(kEnforceOutputMethod, R"({"action":"allow"})");
        EXPECT_EQ(p.run(kText), GuardedEvents(kText));
        const auto sent = p.plane->texts(kEnforceOutputMethod);
        // This one is an ASSERT because the following lines index sent[0].
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].find("web_search_tool_result"), std::string::npos) << sent[0];
        EXPECT_NE(sent[0].find(R"("text":"alice has secret42")"), std::string::npos) << sent[0];
    }
}

}  // namespace
}  // namespace cvn::guardrails
