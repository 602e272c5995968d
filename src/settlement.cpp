// Owns the request guard's release and the detached settlements it starts: each detached
// settlement owns its text and in-flight count until it has delivered or given up.
#include "settlement.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>

#include <exception>
#include <mutex>
#include <utility>

#include "async/spawn.hpp"
#include "diagnostics.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "python/unlock.hpp"
#include "respond.hpp"
#include "runtime.hpp"
#include "server/helpers.hpp"

namespace cvn::settlement {

namespace asio = boost::asio;
using records::Failure;
using records::FailureClass;

namespace {

// Where a delivery stands, so that one cut short can be finished elsewhere without repeating a
// try that may have reached the control plane.
struct DeliveryProgress {
    // Also the index into the link's retry_waits of the wait that precedes the next try. It is
    // raised just before the call, so a delivery taken up again elsewhere goes on with the
    // following try instead of starting over.
    std::size_t next_try = 0;  // tries started so far
    // Stays true when the coroutine is destroyed or throws in the middle of the call, which is how
    // the destructor of the pending settlement tells an unknown result from a delivery cut off
    // between tries.
    bool in_call = false;      // a try was handed over and has not answered
};

// Builds the fields of a diagnostic line from the settlement text itself, so no identity has to be
// carried beside it. Text that does not parse as an object, or lacks a key, yields null for that
// field; an abandonment without an attempt_id member is logged with attempt_id null.
json::Object identity_fields(std::string_view method, std::string_view text) {
    json::Object fields;
    fields.reserve(4);
    fields.insert_new("method", json::Value(method));
    auto parsed = json::parse_json_value(text);
    const json::Object* object = parsed ? parsed->if_object() : nullptr;
    for (std::string_view key : {"request_id", "attempt_id", "outcome"}) {
        const json::Value* v = object ? object->find(key) : nullptr;
        fields.insert_new(std::string(key), v ? *v : json::Value());
    }
    return fields;
}

// Declared ahead of their definitions because deliver() needs them, while the fate they work on
// holds a PendingSettlement, whose own methods call deliver().
LateReply report_fate(std::shared_ptr<SettlementCallFate> fate);
std::shared_ptr<SettlementCallFate> new_fate();

// With `under_way`, each try's call keeps its late reply in a fresh fate there, and a try cut off
// by the caller's cancellation ends the delivery (the guard's release follows that call).
asio::awaitable<bool> deliver(SettlementLink link, std::string_view method, const std::string& text,
                              DeliveryProgress& progress, std::shared_ptr<SettlementCallFate>* under_way = nullptr) {
    const auto executor = co_await asio::this_coro::executor;
    // One try per entry of retry_waits, each preceded by its own wait. With waits of 0, 100 and
    // 400 ms there are three tries, the first at once; with an empty list the loop is skipped and
    // the delivery gives up without a call.
    while (progress.next_try < link.retry_waits.size()) {
        const auto wait = link.retry_waits[progress.next_try];
        if (wait.count() > 0) {
            // next_try has not moved yet, so a delivery cut off during this wait starts the same
            // wait again in full when it is resumed, and loses no try.
            asio::steady_timer timer(executor, wait);
            co_await timer.async_wait(asio::use_awaitable);
            metrics::record_settlement_retry(link.registry());
        }
        // Both marks are set before the call is handed over. Set afterwards, a cut in the middle
        // of the call would look like a try not yet made, and the text could be sent twice.
        ++progress.next_try;
        progress.in_call = true;
        ControlPlaneReply reply;
        // The fate is replaced for each try, so what the guard finds there on release concerns the
        // latest call and not an earlier one that already failed.
        if (under_way != nullptr) {
            *under_way = new_fate();
            reply = co_await link.caller().call_keeping_late_reply(method, text, report_fate(*under_way));
        } else {
            reply = co_await link.caller().call(method, text);
        }
        progress.in_call = false;
        if (reply) co_return true;
        // A failed reply may just mean that the caller was cancelled. Going on would spend the
        // remaining tries on behalf of a caller that has left, so the throw hands the text to the
        // guard's release, which consults the fate first. Deliveries without a fate skip this
        // check and go on to their next try.
        if (under_way != nullptr) {
            const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) {
                throw boost::system::system_error(asio::error::operation_aborted);
            }
        }
    }
    // Reached when the list of waits is used up. The event carries the identity of the text, not
    // the text itself, and the caller sees an ordinary false rather than an exception.
    metrics::record_settlement_give_up(link.registry());
    diagnostics::emit_event("settlement_give_up", identity_fields(method, text));
    co_return false;
}

// Runs the rest of a delivery on a private runtime of this thread. The bridge's workers need
// the interpreter lock, so a caller holding it lets it go meanwhile.
bool deliver_here(const SettlementLink& link, std::string_view method, const std::string& text,
                  DeliveryProgress& progress) {
    // Declared first and therefore destroyed last: the interpreter lock is taken back once the
    // context and all that ran on it are gone.
    const python::UnlockIfHeld unlocked;
    asio::io_context context(1);
    // Keeps run() from returning while the coroutine waits for an answer produced on another
    // thread. The completion handler resets it, and then run() comes to its end.
    auto work = asio::make_work_guard(context);
    bool delivered = false;
    // The handler and the coroutine refer to locals and to the caller's text and progress, which
    // holds because run() below blocks until the delivery has completed. An exception counts as
    // not delivered. Since progress is shared, a delivery that had used one of three tries makes
    // at most two more here.
    asio::co_spawn(context, deliver(link, method, text, progress), [&](std::exception_ptr error, bool result) {
        delivered = !error && result;
        work.reset();
    });
    context.run();
    return delivered;
}

// Whether a task spawned on `executor` now will be run: this thread is running its runtime
// (any thread of it, not only the executor's own strand, or another shard of the same runtime). Executors of other
// kinds count as not running here, which only costs an inline delivery.
bool runtime_runs_here(const asio::any_io_executor& executor) {
    // An empty executor has nowhere to post to, so the text is delivered inline.
    if (!executor) return false;
    // Another shard of this thread's runtime: posted there, never delivered on this shard.
    if (runtime::sibling_shard_running(executor)) return true;
    if (const auto* io = executor.target<asio::io_context::executor_type>()) {
        asio::io_context& context = io->context();
        // A stopped context would keep a posted handler without running it, so being on one of its
        // threads is not enough.
        return !context.stopped() && context.get_executor().running_in_this_thread();
    }
    // A strand has an executor type of its own, so the test above does not match it. The question
    // is passed to the executor it wraps; the strand itself need not be the one running now.
    if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return runtime_runs_here(asio::any_io_executor(s->get_inner_executor()));
    }
    // The wrapped executor is type-erased here and may be of any kind handled in this function,
    // another strand included, hence the recursion.
    if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) {
        return runtime_runs_here(s->get_inner_executor());
    }
    if (const auto* pool = executor.target<asio::thread_pool::executor_type>()) {
        return pool->running_in_this_thread();
    }
    return false;
}

// A settlement owed to the control plane. Whoever holds it last settles the debt: the detached
// task when it runs, otherwise the destructor (inline delivery, or a line when a call was cut off
// with an unknown result), so the in-flight count always comes back down.
class PendingSettlement {
public:
    // The count goes up on construction, before anything is posted or sent, so whoever watches it
    // also sees settlements that are still queued. A null counter is allowed and is not counted.
    PendingSettlement(SettlementLink link, InFlightCounter in_flight, std::string_view method, std::string text)
        : link_(std::move(link)), in_flight_(std::move(in_flight)), method_(method), text_(std::move(text)),
          owed_(true) {
        if (in_flight_) in_flight_->fetch_add(1, std::memory_order_seq_cst);
    }
    // Passes the debt on: the source ends with owed_ false, so its destructor neither sends nor
    // lowers the count, which therefore still stands at one for this settlement. Progress moves
    // along, so tries already used stay used.
    PendingSettlement(PendingSettlement&& other) noexcept
        : link_(std::move(other.link_)), in_flight_(std::move(other.in_flight_)), method_(other.method_),
          text_(std::move(other.text_)), progress_(other.progress_), owed_(std::exchange(other.owed_, false)) {}
    // Assignment would overwrite a settlement that may still be owed. Code that has to replace one
    // uses emplace on an optional instead.
    PendingSettlement& operator=(PendingSettlement&&) = delete;

    // A call already handed over is not repeated, since it may have got through; it leaves a log
    // line. In other cases the remaining tries are made here, which blocks the destroying thread
    // through their waits and calls.
    ~PendingSettlement() {
        if (!owed_) return;
        if (progress_.in_call) {
            diagnostics::emit_event("settlement_interrupted", identity_fields(method_, text_));
        } else {
            deliver_here(link_, method_, text_, progress_);
        }
        finish();
    }

    // The result is dropped because giving up settles the debt as well: deliver() has already
    // logged it. If the coroutine is destroyed or deliver() throws, finish() is not reached and
    // the destructor decides what is left to do.
    asio::awaitable<void> deliver_owed() {
        co_await deliver(link_, method_, text_, progress_);
        finish();
    }

    // Blocks the calling thread until the text is delivered or the tries are used up. The finish()
    // that follows keeps the destructor from delivering again.
    void deliver_now() {
        deliver_here(link_, method_, text_, progress_);
        finish();
    }

    // Another call got the text through: nothing is owed any more.
    void delivered_elsewhere() noexcept { finish(); }

private:
    // May be called repeatedly: the exchange lets the first call through and turns later ones
    // away, so the in-flight count drops exactly once for each time it was raised.
    void finish() noexcept {
        if (!std::exchange(owed_, false)) return;
        if (in_flight_) in_flight_->fetch_sub(1, std::memory_order_seq_cst);
    }

    SettlementLink link_;
    InFlightCounter in_flight_;
    // A view, not a copy: the characters of the method name must outlive the settlement, which may
    // wait in a queue or in a call's fate long after its creator returned.
    std::string_view method_;
    std::string text_;
    DeliveryProgress progress_;
    bool owed_ = false;
};

// Takes the settlement by value so that the coroutine frame owns it. deliver_owed() works on
// `this`, which would dangle otherwise, and destroying the frame runs the destructor that settles
// the debt.
asio::awaitable<void> run_detached_settlement(PendingSettlement pending) { co_await pending.deliver_owed(); }

void send_detached(PendingSettlement pending, const asio::any_io_executor& executor) {
    // Inline delivery blocks, so it is kept for threads that are not running the executor's
    // runtime. There a posted task might wait for a runtime that no longer runs, and nobody would
    // see the text go out.
    if (runtime_runs_here(executor)) {
        // Posted, so that nothing of the call runs inside the releasing code; a handler the
        // runtime destroys unrun still delivers through the pending settlement's destructor.
        asio::post(executor, [pending = std::move(pending), executor]() mutable {
            asio::co_spawn(executor, run_detached_settlement(std::move(pending)), async::report_fault("settlement"));
        });
    } else {
        pending.deliver_now();
    }
}

}  // namespace

// The control plane may still answer a call whose caller stopped waiting (the bridge runs a call
// it has sent to its end): a late reply means the text got through; a report dropped unanswered
// means it did not (never sent, failed, or a control plane whose calls end with their caller). A
// guard released during the call leaves the text here, sent only if the call did not get through.
struct SettlementCallFate {
    // Leaves open once and does not change again. The report of the call and the release of the
    // guard can come in either order; whichever comes second finds what the first left and acts on
    // it.
    enum class State { open, delivered, not_delivered };
    std::mutex mutex;
    State state = State::open;
    // Filled only while the state is open. From then on the settlement belongs to the fate, and
    // its in-flight count stays up until the call reports.
    std::optional<PendingSettlement> follow_up;
    asio::any_io_executor executor;
};

namespace {

// Records the end of a call and deals with a settlement parked for it. With none parked only the
// state is kept, for a guard that is released later.
void resolve_fate(SettlementCallFate& fate, bool delivered) {
    std::optional<PendingSettlement> follow_up;
    asio::any_io_executor executor;
    {
        std::lock_guard lock(fate.mutex);
        if (fate.state != SettlementCallFate::State::open) return;
        fate.state = delivered ? SettlementCallFate::State::delivered : SettlementCallFate::State::not_delivered;
        // Moving out of an optional leaves it engaged with a hollow settlement that owes nothing;
        // the reset on the next line removes that shell. The local is filled with emplace because
        // the type has no move assignment.
        if (fate.follow_up) follow_up.emplace(std::move(*fate.follow_up));
        fate.follow_up.reset();
        executor = std::move(fate.executor);
    }
    // From here on the mutex is free. Delivery may run inline with all its waits, and holding the
    // lock through it would block anyone else who needs this fate.
    if (!follow_up) return;
    if (delivered) {
        follow_up->delivered_elsewhere();
    } else {
        send_detached(std::move(*follow_up), executor);
    }
}

// The late-reply function of one try: reports the try's fate once, by its call or its end.
class FateReport {
public:
    explicit FateReport(std::shared_ptr<SettlementCallFate> fate) noexcept : fate_(std::move(fate)) {}
    // Moving empties the source pointer, so of all the moved copies of a report just the last
    // holder speaks, and the destructors of the others stay silent.
    FateReport(FateReport&& other) noexcept : fate_(std::move(other.fate_)) {}
    FateReport& operator=(FateReport&&) = delete;
    // Destroyed without having been called, the report says the text did not get through, which
    // sends the parked settlement if there is one.
    ~FateReport() {
        if (fate_) resolve_fate(*fate_, false);
    }
    // The content of the reply does not matter, its arrival does. Moving the pointer out first
    // keeps the destructor from reporting a second time.
    void operator()(std::string) {
        if (auto fate = std::move(fate_)) resolve_fate(*fate, true);
    }

private:
    std::shared_ptr<SettlementCallFate> fate_;
};

LateReply report_fate(std::shared_ptr<SettlementCallFate> fate) { return FateReport(std::move(fate)); }

std::shared_ptr<SettlementCallFate> new_fate() { return std::make_shared<SettlementCallFate>(); }

// Sends `pending` once the call under way is known not to have got it through.
void follow_call(SettlementCallFate& fate, PendingSettlement pending, asio::any_io_executor executor) {
    // Three cases: while the call is open the settlement is parked and sent by the report if need
    // be; if the call got through, the count is lowered and nothing is sent; if it failed, the
    // text goes out now. As in resolve_fate, sending happens after the lock is released.
    bool delivered = false;
    {
        std::lock_guard lock(fate.mutex);
        if (fate.state == SettlementCallFate::State::open) {
            fate.follow_up.emplace(std::move(pending));
            fate.executor = std::move(executor);
            return;
        }
        delivered = fate.state == SettlementCallFate::State::delivered;
    }
    if (delivered) {
        pending.delivered_elsewhere();
    } else {
        send_detached(std::move(pending), executor);
    }
}

bool has_class(const std::optional<Failure>& failure, FailureClass c) { return failure && failure->failure_class == c; }

// A usage with one of the two counts missing is not final, even after the terminal event. A count
// reported as 0 is present and does qualify.
bool usage_is_final(const StreamMeterSnapshot& s) {
    return s.terminal && s.usage && s.usage->input_tokens && s.usage->output_tokens;
}

// Keeps an unknown count apart from a zero: null when there is no usage or the member is unset,
// the number otherwise, 0 included.
json::Value optional_count(const std::optional<events::TokenUsage>& usage,
                           std::optional<std::uint64_t> events::TokenUsage::* member) {
    if (!usage || !((*usage).*member)) return json::Value();
    return json::Value(*((*usage).*member));
}

// Headers recorded on the guard win over those carried by the failure. The pointer leads into one
// of the two arguments, so both must outlive its use.
const json::Object* headers_of(const RequestGuard& guard, const std::optional<Failure>& failure) {
    if (guard.rate_limit_headers) return &*guard.rate_limit_headers;
    if (failure && failure->rate_limit_headers) return &*failure->rate_limit_headers;
    return nullptr;
}

// Cancellation overrides the settled outcome. The failed case leaves the switch and shares the
// final return, which also covers a value outside the enumeration.
metrics::RequestOutcome outcome_of(SettleOutcome outcome, bool cancelled) {
    if (cancelled) return metrics::RequestOutcome::cancelled;
    switch (outcome) {
        case SettleOutcome::completed: return metrics::RequestOutcome::completed;
        case SettleOutcome::incomplete: return metrics::RequestOutcome::incomplete;
        case SettleOutcome::failed: break;
    }
    return metrics::RequestOutcome::failed;
}

// The flag makes the first outcome the one that counts. Later callers on the same path may report
// again without effect, so each opened request is finished at most once in the metrics.
void count_outcome(RequestGuard& guard, metrics::RequestOutcome outcome) {
    if (std::exchange(guard.metrics_finished, true)) return;
    metrics::record_request_finished(outcome, guard.started_at, guard.bridge.registry());
}

// The settle text of the guard's release: the meter's view of an attempt cut off.
std::string build_release_settlement(const RequestGuard& guard, const std::string& attempt_id,
                                     const StreamMeterSnapshot& snapshot, const SettlementOutcome& outcome) {
    // The fields borrow pointers into the guard, the snapshot and the outcome; all three outlive
    // the write at the end of this function, which is the only use of them.
    SettlementFields fields;
    fields.request_id = guard.request_id;
    fields.attempt_id = attempt_id;
    fields.outcome = outcome.outcome;
    fields.usage = snapshot.usage ? &*snapshot.usage : nullptr;
    fields.tool_names = &snapshot.tool_names;
    fields.failure = outcome.failure ? &*outcome.failure : nullptr;
    fields.finalize = Finality::final;
    fields.opened = guard.opened;
    // A time already noted on the guard wins; the meter's first output is the fallback.
    fields.first_token_at = guard.first_token_at ? guard.first_token_at : snapshot.first_output_at;
    fields.rate_limit_headers = headers_of(guard, outcome.failure);
    fields.upstream_provider = guard.upstream_provider ? &*guard.upstream_provider : nullptr;
    fields.web_search_requests = guard.web_search_requests;
    fields.tool_search_requests = guard.tool_search_requests;
    // The fourth argument is true for an attempt that was dispatched but whose terminal event was
    // not seen. A dispatched attempt with a terminal event passes false, as does one that was not
    // dispatched.
    return write_settlement_json(fields, snapshot.service_tier, guard.dispatched,
                                 guard.dispatched && !snapshot.terminal, snapshot.output);
}

// A prepared text is the request's last word once its guard is released. A final one goes out
// unchanged; a non-final one (an attempt or round whose settlement did not get through) would
// leave the request unfinished and the active gauge raised for good, so it goes out as the final
// settlement of that attempt, with the request counters a final settlement carries, and the
// outcome is counted.
std::string finalize_prepared_settlement(RequestGuard& guard, std::string text) {
    auto parsed = json::parse_json_value(text);
    json::Object* prepared = parsed ? parsed->if_object() : nullptr;
    const json::Value* finalize = prepared ? prepared->find("finalize") : nullptr;
    // Text that is not an object, has no boolean finalize, or is already final is returned byte
    // for byte. drop_request_guard relies on this: it compares the result with its input to learn
    // whether the text was rewritten.
    if (finalize == nullptr || !finalize->is_bool() || finalize->as_bool()) return text;

    const json::Value* outcome = prepared->find("outcome");
    const json::Value* failure = prepared->find("failure");
    const json::Value* failure_class = failure ? failure->find("failure_class") : nullptr;
    const bool cancelled = failure_class && failure_class->is_string() && failure_class->as_string() == "cancelled";
    // Has no effect if an outcome was counted before. A missing or non-string outcome is counted
    // as failed.
    finish_guard_metrics(
        guard, outcome && outcome->is_string() ? read_settle_outcome(outcome->as_string()) : SettleOutcome::failed,
        cancelled);

    // The object is rebuilt member by member to keep the order, with the counters placed right
    // after upstream_provider. With two web searches and no tool searches, finalize false becomes
    // true and web_search_requests 2 follows the provider; the zero counter is left out. Without
    // an upstream_provider member no counter is added.
    json::Object final_form;
    final_form.reserve(prepared->size() + 2);
    for (auto& member : *prepared) {
        // Has to be read before the key is moved into the new object below.
        const bool after_provider = member.key == "upstream_provider";
        if (member.key == "finalize") member.value = json::Value(true);
        final_form.insert_new(std::move(member.key), std::move(member.value));
        if (!after_provider) continue;
        if (guard.web_search_requests != 0)
            final_form.insert("web_search_requests", json::Value(guard.web_search_requests));
        if (guard.tool_search_requests != 0) {
            final_form.insert("tool_search_requests", json::Value(guard.tool_search_requests));
        }
    }
    return json::serialize_json_value(json::Value(std::move(final_form)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Delivery

asio::awaitable<bool> send_settlement_call(SettlementLink link, std::string_view method, std::string text) {
    // text and progress live in this coroutine's frame because deliver() only refers to them. No
    // fate is kept, so a reply that comes after the caller stopped waiting is not followed up
    // here.
    DeliveryProgress progress;
    co_return co_await deliver(std::move(link), method, text, progress);
}

namespace {

// The guard's own delivery of its prepared text, each call's fate kept in the guard meanwhile.
asio::awaitable<bool> deliver_for(RequestGuard& guard, std::string_view method, std::string text) {
    DeliveryProgress progress;
    // deliver() writes to the guard's call_under_way through this pointer, so the guard must stay
    // in place, neither moved nor destroyed, while the coroutine is still running.
    const bool delivered = co_await deliver(guard.bridge, method, text, progress, &guard.call_under_way);
    // Skipped when deliver() throws or the frame is destroyed, and that is intended: the fate then
    // remains in the guard for drop_request_guard to follow.
    guard.call_under_way.reset();
    co_return delivered;
}

}  // namespace

void run_background_settlement(SettlementLink bridge, InFlightCounter in_flight, std::string_view method,
                               std::string text, asio::any_io_executor executor) {
    send_detached(PendingSettlement(std::move(bridge), std::move(in_flight), method, std::move(text)), executor);
}

// ---------------------------------------------------------------------------------------------
// The guard

RequestGuard::RequestGuard(RequestGuard&& other) noexcept { take(other); }

RequestGuard& RequestGuard::operator=(RequestGuard&& other) noexcept {
    // The old request is released first, which may send its last settlement, and only then are the
    // fields taken over. Without the self check the guard would release its own live request.
    if (this != &other) {
        drop_request_guard(*this);
        take(other);
    }
    return *this;
}

RequestGuard::~RequestGuard() { drop_request_guard(*this); }

// Expects a target that owes nothing, as both callers ensure. Optionals are exchanged with nullopt
// because a moved-from optional stays engaged, and the source's release would take it for text
// still to be sent. A field added to the guard must be added here too, or a move loses it.
void RequestGuard::take(RequestGuard& other) noexcept {
    request_id = std::move(other.request_id);
    attempt_id = std::exchange(other.attempt_id, std::nullopt);
    prepared_settlement = std::exchange(other.prepared_settlement, std::nullopt);
    rate_limit_headers = std::exchange(other.rate_limit_headers, std::nullopt);
    upstream_provider = std::exchange(other.upstream_provider, std::nullopt);
    started_at = other.started_at;
    bridge = std::move(other.bridge);
    in_flight = std::move(other.in_flight);
    meter = std::move(other.meter);
    input_guardrail_status = std::move(other.input_guardrail_status);
    first_token_at = std::exchange(other.first_token_at, std::nullopt);
    web_search_requests = std::exchange(other.web_search_requests, 0);
    tool_search_requests = std::exchange(other.tool_search_requests, 0);
    armed = std::exchange(other.armed, false);
    metrics_finished = std::exchange(other.metrics_finished, false);
    opened = std::exchange(other.opened, false);
    dispatched = std::exchange(other.dispatched, false);
    // Must be emptied in the source separately from armed: the release looks at this field first
    // and sends it even for a disarmed guard.
    prepared_abandonment = std::exchange(other.prepared_abandonment, std::nullopt);
    final_settlement_sent = std::exchange(other.final_settlement_sent, false);
    call_under_way = std::move(other.call_under_way);
    executor = std::move(other.executor);
}

// Arms the guard and raises the opened metric, which count_outcome later answers. From here on, a
// guard dropped before an attempt starts sends an abandonment for the request.
RequestGuard open_request_guard(SettlementLink bridge, InFlightCounter in_flight, std::string request_id,
                                MonotonicTime started_at, asio::any_io_executor executor) {
    RequestGuard guard;
    guard.request_id = std::move(request_id);
    guard.started_at = started_at;
    guard.bridge = std::move(bridge);
    guard.in_flight = std::move(in_flight);
    guard.meter = create_stream_meter();
    guard.executor = std::move(executor);
    guard.armed = true;
    metrics::record_request_opened(guard.bridge.registry());
    return guard;
}

// Clears what belongs to one attempt, the meter included, so that output and usage of the previous
// attempt are not reported for the new one. The search counters, the start time and the metrics
// flag belong to the whole request and stay.
void start_guard_attempt(RequestGuard& guard, std::string attempt_id) {
    guard.attempt_id = std::move(attempt_id);
    guard.meter = create_stream_meter();
    guard.opened = false;
    guard.dispatched = false;
    guard.prepared_settlement.reset();
    guard.first_token_at.reset();
    guard.rate_limit_headers.reset();
    guard.upstream_provider.reset();
}

void finish_guard_metrics(RequestGuard& guard, SettleOutcome outcome, bool cancelled) {
    count_outcome(guard, outcome_of(outcome, cancelled));
}

void disarm_request_guard(RequestGuard& guard) {
    // A fallback for a request nobody has counted yet. Callers that know the real outcome must
    // count it before disarming, or it goes down as failed.
    finish_guard_metrics(guard, SettleOutcome::failed, false);
    guard.armed = false;
    guard.attempt_id.reset();
    guard.prepared_settlement.reset();
}

void log_stream_meter_at_cancel(std::string_view request_id, const std::optional<std::string>& attempt_id,
                                const StreamMeterSnapshot& snapshot) {
    json::Object fields;
    fields.reserve(8);
    fields.insert_new("request_id", json::Value(request_id));
    fields.insert_new("attempt_id", attempt_id ? json::Value(*attempt_id) : json::Value());
    fields.insert_new("provider_terminal_observed", json::Value(snapshot.terminal.has_value()));
    fields.insert_new("usage_final", json::Value(usage_is_final(snapshot)));
    fields.insert_new("input_tokens", optional_count(snapshot.usage, &events::TokenUsage::input_tokens));
    fields.insert_new("output_tokens", optional_count(snapshot.usage, &events::TokenUsage::output_tokens));
    // Counts characters, not bytes, and adds those beyond the stored text: 1000 characters kept
    // and 250 in overflow give 1250.
    fields.insert_new("streamed_text_chars",
                      json::Value(count_utf8_chars(snapshot.output.text) + snapshot.output.text_overflow_chars));
    fields.insert_new("streamed_reasoning_chars", json::Value(count_utf8_chars(snapshot.output.reasoning) +
                                                              snapshot.output.reasoning_overflow_chars));
    diagnostics::emit_event("stream_meter_at_cancel", fields);
}

// Chooses the request's last word in order: an abandonment cut off in mid-call, a prepared
// settlement, a settlement built from the meter, or an abandonment when no attempt is open. A
// disarmed guard without an abandonment sends nothing. All fields are cleared at the end, so a
// second call finds nothing to do.
void drop_request_guard(RequestGuard& guard) noexcept {
    std::optional<std::pair<std::string_view, std::string>> call;
    // The text is the one of the call under way, which may still get it through.
    bool under_way = false;
    if (guard.prepared_abandonment) {
        // An abandonment cut off mid-call: the guard is already disarmed and counted.
        call.emplace(kAbandonMethod, std::move(*guard.prepared_abandonment));
        under_way = true;
    } else if (guard.armed) {
        if (guard.prepared_settlement) {
            const std::string prepared = std::move(*guard.prepared_settlement);
            call.emplace(kSettleMethod, finalize_prepared_settlement(guard, prepared));
            // Equal text means the call under way, if it gets through, already says everything. A
            // text rewritten as final differs, and must go out whatever becomes of the non-final
            // one.
            under_way = call->second == prepared;
        } else if (guard.attempt_id) {
            const std::string attempt_id = std::move(*guard.attempt_id);
            const StreamMeterSnapshot snapshot = guard.meter ? guard.meter->snapshot() : StreamMeterSnapshot{};
            log_stream_meter_at_cancel(guard.request_id, attempt_id, snapshot);
            // A terminal event the meter saw decides the outcome even though the handler was cut
            // off. Without one, including when there is no meter, the request is counted as
            // cancelled.
            const SettlementOutcome outcome = derive_settlement_outcome(snapshot.terminal.get());
            finish_guard_metrics(guard, outcome.outcome, !snapshot.terminal);
            server::log_stream_delivery_end(guard.request_id, "handler_cancelled");
            call.emplace(kSettleMethod, build_release_settlement(guard, attempt_id, snapshot, outcome));
        } else {
            count_outcome(guard, metrics::RequestOutcome::cancelled);
            call.emplace(kAbandonMethod,
                         build_abandon_json(guard.request_id, build_failure(FailureClass::cancelled,
                                                                            std::string(kRequestCancelledMessage))));
        }
    }
    guard.armed = false;
    // A null fate means no call is pending, in which case the text is sent straight away even if
    // it is the prepared one.
    const std::shared_ptr<SettlementCallFate> fate = std::move(guard.call_under_way);
    if (call && under_way && fate) {
        follow_call(*fate, PendingSettlement(guard.bridge, guard.in_flight, call->first, std::move(call->second)),
                    guard.executor);
    } else if (call) {
        run_background_settlement(guard.bridge, guard.in_flight, call->first, std::move(call->second), guard.executor);
    }
    // Needed after the moves above, which leave the optionals engaged. Dropping in_flight gives up
    // the guard's reference only; the pending settlement holds its own and keeps the count raised.
    guard.attempt_id.reset();
    guard.prepared_settlement.reset();
    guard.prepared_abandonment.reset();
    guard.rate_limit_headers.reset();
    guard.upstream_provider.reset();
    guard.bridge = SettlementLink{};
    guard.in_flight.reset();
    guard.meter.reset();
    guard.input_guardrail_status.reset();
    guard.executor = asio::any_io_executor{};
}

// ---------------------------------------------------------------------------------------------
// Settlement operations

asio::awaitable<bool> settle_request(RequestGuard& guard, SettleOutcome outcome, std::optional<Failure> failure,
                                     std::optional<events::TokenUsage> usage, std::vector<std::string> tool_names,
                                     Finality finality) {
    // A disarmed guard has nothing left to settle, which is reported as success.
    if (!guard.armed) co_return true;

    std::optional<Failure> gate;
    if (guard.input_guardrail_status) {
        // The await works on a copy in this frame, so it does not depend on the guard's field
        // staying set meanwhile.
        auto status = guard.input_guardrail_status;
        const InputGuardrailVerdict verdict = co_await status->await_final(guard.bridge.control_plane);
        if (const auto* refused = std::get_if<Failure>(&verdict)) {
            gate = *refused;
        } else if (std::holds_alternative<InputGuardrailUnavailable>(verdict)) {
            gate = build_failure(FailureClass::unavailable, std::string(kInspectionUnavailableMessage));
        }
    }
    // A refused or unavailable inspection overrides what the caller asked for: even a non-final
    // settlement of a completed round becomes the request's final failure.
    if (gate) {
        outcome = SettleOutcome::failed;
        finality = Finality::final;
    }
    // Nothing to settle without an attempt. The guard stays armed, so the request still has to be
    // closed by another call or by the release.
    if (!guard.attempt_id) co_return true;

    const std::string attempt_id = *guard.attempt_id;
    const StreamMeterSnapshot snapshot = guard.meter ? guard.meter->snapshot() : StreamMeterSnapshot{};
    // What the meter observed takes precedence; the caller's usage is used when the meter has
    // none.
    if (snapshot.usage) usage = snapshot.usage;
    if (!guard.first_token_at) guard.first_token_at = snapshot.first_output_at;

    std::optional<Failure> settled_failure;
    if (!gate) {
        settled_failure = std::move(failure);
    } else if (snapshot.terminal && snapshot.terminal->kind() == events::EventKind::failed) {
        settled_failure = sanitize_malformed_response_failure(snapshot.terminal->get_if<events::Failed>()->failure);
    } else {
        settled_failure = build_failure(FailureClass::cancelled, std::string(kCancelledBeforeInputApprovalMessage));
    }

    SettlementFields fields;
    fields.request_id = guard.request_id;
    fields.attempt_id = attempt_id;
    fields.outcome = outcome;
    fields.usage = usage ? &*usage : nullptr;
    fields.tool_names = &tool_names;
    fields.failure = settled_failure ? &*settled_failure : nullptr;
    fields.finalize = finality;
    fields.opened = guard.opened;
    fields.first_token_at = guard.first_token_at;
    fields.rate_limit_headers = headers_of(guard, settled_failure);
    fields.upstream_provider = guard.upstream_provider ? &*guard.upstream_provider : nullptr;
    fields.web_search_requests = guard.web_search_requests;
    fields.tool_search_requests = guard.tool_search_requests;
    const bool disconnected =
        guard.dispatched && !snapshot.terminal && has_class(settled_failure, FailureClass::cancelled);
    std::string text = write_settlement_json(fields, snapshot.service_tier, guard.dispatched, disconnected,
                                             snapshot.output);

    const bool final_settlement = finality == Finality::final;
    // Counted and marked before the call, so a release during it does not count again and a later
    // abandon_request sends nothing. The gate's class decides the metric: an unavailable
    // inspection counts as failed although the text may carry a cancelled failure.
    if (final_settlement) {
        // Without a gate failure the settled failure is the caller's.
        finish_guard_metrics(guard, outcome, has_class(gate ? gate : settled_failure, FailureClass::cancelled));
        guard.final_settlement_sent = true;
    }
    // Stored before the await. If this coroutine is cut off during the call, the release finds the
    // text here and the call's fate beside it.
    guard.prepared_settlement = text;
    const bool delivered = co_await deliver_for(guard, kSettleMethod, std::move(text));
    // A final settlement disarms the guard even when delivery gave up, so its release does not
    // start the tries again. A delivered non-final one closes the attempt and leaves the guard
    // armed for the next. An undelivered non-final one stays prepared, and the release sends it as
    // final unless a new attempt clears it.
    if (final_settlement) {
        disarm_request_guard(guard);
    } else if (delivered) {
        guard.prepared_settlement.reset();
        guard.attempt_id.reset();
        guard.opened = false;
    }
    co_return delivered;
}

asio::awaitable<bool> abandon_request(RequestGuard& guard, Failure failure) {
    // A request has one last word: once a final settlement was started, an abandonment is not sent
    // after it and the call reports success.
    if (guard.final_settlement_sent) co_return true;
    count_outcome(guard, failure.failure_class == FailureClass::cancelled ? metrics::RequestOutcome::cancelled
                                                                          : metrics::RequestOutcome::failed);
    // Comes after the count, which would otherwise be recorded as failed for a cancelled request,
    // and before the abandonment is stored, which the release handles on a disarmed guard.
    disarm_request_guard(guard);
    std::string text = build_abandon_json(guard.request_id, failure);
    // Present exactly while the call runs. A release in that time takes this text and follows the
    // call's fate instead of sending it blindly.
    guard.prepared_abandonment = text;
    const bool delivered = co_await deliver_for(guard, kAbandonMethod, std::move(text));
    guard.prepared_abandonment.reset();
    co_return delivered;
}

asio::awaitable<bool> settle_cancelled_request(RequestGuard& guard, std::vector<std::string> fallback_tool_names,
                                               std::optional<events::TokenUsage> fallback_usage) {
    if (!guard.armed) co_return true;
    // No attempt means there is nothing to attach usage or output to, so the request is abandoned
    // as cancelled.
    if (!guard.attempt_id) {
        co_return co_await abandon_request(
            guard, build_failure(FailureClass::cancelled, std::string(kRequestCancelledMessage)));
    }
    StreamMeterSnapshot snapshot = guard.meter ? guard.meter->snapshot() : StreamMeterSnapshot{};
    if (!guard.first_token_at) guard.first_token_at = snapshot.first_output_at;
    // Logged before the usage and tool names are moved out of the snapshot below.
    log_stream_meter_at_cancel(guard, snapshot);
    // A cancellation that comes after the terminal event does not change the result: the attempt
    // is settled with the outcome that event gives.
    SettlementOutcome outcome = derive_settlement_outcome(snapshot.terminal.get());
    // The meter's observations win, and the fallbacks fill in for what it did not see. An empty
    // list of tool names counts as not seen.
    auto usage = snapshot.usage ? std::move(snapshot.usage) : std::move(fallback_usage);
    auto names = snapshot.tool_names.empty() ? std::move(fallback_tool_names) : std::move(snapshot.tool_names);
    co_return co_await settle_request(guard, outcome.outcome, std::move(outcome.failure), std::move(usage),
                                      std::move(names), Finality::final);
}

// The settlement is awaited before the answer is built, so the client's response waits for its
// tries. Whether it got through does not change the answer, which depends on `error` alone.
asio::awaitable<server::Response> settle_failed_request(RequestGuard& guard, Failure failure,
                                                        std::optional<events::TokenUsage> usage,
                                                        std::vector<std::string> tool_names, PublicError error,
                                                        ErrorAnswer answer) {
    (void)co_await settle_request(guard, SettleOutcome::failed, std::move(failure), std::move(usage),
                                  std::move(tool_names), Finality::final);
    co_return answer(error);
}

}  // namespace cvn::settlement
