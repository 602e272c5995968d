// The capture collector's shared core: the pending map of captures between intake and delivery
// with its record and byte budgets, the host's settlement, the relay's hand-over of the
// response, the delivery hand-off (queued or waiting for the worker's answer), the prompt
// checkpoint, the delivery worker thread "cvn-capture" (one loop for every destination) and the
// drain.
//
// Owns: the pending map under one mutex (with the map bytes and the closing flag), the
// delivery queue under its own lock, the delivery channel to the worker under its lock, the
// in-flight admission with its capacity generation, the worker thread, and the counters of
// counts(). No operation holds two of these locks at once; the hand-off runs after the pending
// map's lock is released. Python-free: the sink is a callable the binding hands in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async/one_shot.hpp"
#include "capture/bounds.hpp"
#include "capture/response_memory.hpp"
#include "capture/spill.hpp"
#include "events.hpp"
#include "json/value.hpp"
#include "records/capture_config.hpp"
#include "records/capture_writers.hpp"
#include "records/shared_fields.hpp"

namespace cvn::capture {

using Clock = std::chrono::steady_clock;

// The caller-facing relay metadata that the host hands to finish_relay.
struct RelayMetadata {
    std::optional<json::Value> wire_request;
    records::StringPairs headers;
    json::Value timing;
    bool relay_completed = false;
    bool client_disconnected = false;
};

struct RelayOutcome {
    RelayMetadata metadata;
    std::string body;
};

// The route side's copy of one relayed response, as its bytes went to the client.
struct RelayCapture {
    std::string raw;
    // Set when the body went on to a spill file: `raw` is then empty.
    std::shared_ptr<SpillPart> spilled;
    std::optional<RelayOutcome> outcome;
    std::uint64_t prepared_limit = 0;
    std::uint16_t status = 0;
    bool event_stream = false;
    bool truncated = false;
    bool client_disconnected = false;
    // The collector's response memory that the kept bytes still hold, given back with the relay.
    MemoryReservation memory;
};

// Retained provider logprobs with their charged size.
struct LogprobsAccumulator {
    records::ProviderLogprobs logprobs;
    std::uint64_t retained_bytes = 0;
};

// One retained logprobs payload of the relay: either list may be absent.
struct LogprobsPayload {
    std::optional<std::vector<records::TokenLogprob>> content;
    std::optional<std::vector<records::TokenLogprob>> refusal;
};

// Reads the request's stream meter at the moment the response is recorded.
using MetricsSource = std::function<std::optional<records::CaptureMetrics>()>;

struct CaptureCounters {
    std::atomic<std::uint64_t> pending_records{0};
    std::atomic<std::uint64_t> pending_bytes{0};
};

// One per capture, shared by its entry and whoever holds it later; its release gives back the
// record and the transferred bytes.
class PendingBudget {
public:
    explicit PendingBudget(std::shared_ptr<CaptureCounters> counters) noexcept : counters_(std::move(counters)) {}
    ~PendingBudget();
    PendingBudget(const PendingBudget&) = delete;
    PendingBudget& operator=(const PendingBudget&) = delete;
    [[nodiscard]] std::uint64_t transferred() const noexcept { return transferred_.load(); }
    // Raises the transferred bytes to at least `charged`; the counter grows by the raise.
    void transfer(std::uint64_t charged) noexcept;

private:
    std::shared_ptr<CaptureCounters> counters_;
    std::atomic<std::uint64_t> transferred_{0};
};

// The request's messages written to a part file ahead of the split by a part writer: the job
// publishes its part here (none after a failure) and wakes the split that waits for it.
struct MessagesPartSlot {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::shared_ptr<SpillPart> part;
    void publish(std::shared_ptr<SpillPart> written) {
        {
            std::lock_guard lock(mutex);
            part = std::move(written);
            done = true;
        }
        done_cv.notify_all();
    }
};

struct PendingCapture {
    std::uint32_t schema_version = 1;
    CaptureRequest request;
    double captured_at = 0.0;
    std::optional<records::Response> response;
    std::optional<json::Value> transport;
    // The wire request's body as the relay handed it over, when it is long enough to reach the
    // record only through a split (which parses it with its long strings in parts).
    std::optional<std::string> wire_request_text;
    std::optional<std::string> deployment_id;
    std::optional<std::string> provider_reasoning;
    std::optional<std::string> provider_reasoning_source_json;
    std::optional<std::string> provider_tool_calls_json;
    std::vector<std::shared_ptr<const json::Value>> gemini_thought_parts;
    std::uint64_t thought_part_bytes = 0;
    std::optional<std::string> gemini_thought_parts_source_json;
    std::optional<LogprobsAccumulator> logprobs;
    std::optional<records::CaptureMetrics> metrics;
    std::optional<RelayCapture> relay;
    std::optional<RelayOutcome> relay_outcome;
    MetricsSource meter;
    std::shared_ptr<std::atomic<bool>> discard = std::make_shared<std::atomic<bool>>(false);
    Clock::time_point deadline{};
    std::shared_ptr<PendingBudget> budget;
    std::shared_ptr<MessagesPartSlot> messages_part;
    std::uint64_t request_size = 0;
    std::uint64_t charged = 0;
    bool relay_claimed = false;
    bool relay_metadata = false;
    bool response_recorded = false;
    bool held = false;
    bool relay_abandoned = false;
    bool settled = false;
    bool response_tee = false;
    // Its prompt went ahead as a checkpoint record (once per capture): a batched collector with
    // completion references then writes its final record as one.
    bool checkpointed = false;
};

// The validity test every capture passes before it is stored or written.
[[nodiscard]] bool is_valid_capture_record(const PendingCapture& capture) noexcept;
// The charge estimate of an entry.
[[nodiscard]] std::uint64_t retained_capture_size(const PendingCapture& capture) noexcept;
// Exact compact size of a capture response as the record writes it.
[[nodiscard]] std::uint64_t serialized_response_size(const records::Response& response) noexcept;

// The six content-free counters of counts(), in order.
struct CaptureCounts {
    std::uint64_t pending = 0;
    std::uint64_t bytes = 0;
    std::uint64_t successes = 0;
    std::uint64_t failures = 0;
    std::uint64_t overloads = 0;
    std::uint64_t skips = 0;
};

// Which reasoning texts the relay's events add to a capture.
struct ReasoningSwitches {
    bool reasoning_content = false;
    bool hidden_reasoning = false;
    bool thinking_excluded = false;
};

// What the response tee learns when it claims a capture: how much of a body it keeps in memory,
// and the limit of the response prepared from it (none with a spill directory, where a record
// too large to travel whole is split).
struct TeeClaim {
    std::shared_ptr<std::atomic<bool>> discard;
    std::uint64_t memory_limit = 0;
    std::uint64_t prepared_limit = 0;
};

// The delivery and collector bounds every collector checks, with the spill settings' own bounds
// between them when `spill_bounds`: the first refusal's message.
[[nodiscard]] std::optional<std::string_view> check_collector_bounds(const records::Configuration& configuration,
                                                                     bool spill_bounds = false) noexcept;

// Where the worker thread "cvn-capture" takes settled captures: the host's per-record callable,
// the local store, or the batched sink. The worker makes each capture's form once and hands
// forms on in groups of the destination's size; a refused form is offered again, unchanged,
// after a back-off of 25 ms doubling to 1 s.
class Destination {
public:
    enum class Made : std::uint8_t { ready, nothing, failed };
    // One capture's form as make() left it, kept until it is accepted or given up.
    struct Form {
        virtual ~Form() = default;
        std::uint64_t size = 0;  // counts against a group's bytes
    };
    // At most `records` forms and `bytes` bytes per delivery; the worker waits up to `window`
    // after the first capture for more to fill the group.
    struct Grouping {
        std::size_t records = 1;
        std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max();
        Clock::duration window{0};
    };
    virtual ~Destination() = default;
    [[nodiscard]] virtual Grouping grouping() const noexcept { return {}; }
    // From a prepared capture; nothing: there is nothing to hand on (a success); failed: this
    // capture's form cannot be made, it counts one failure and is dropped.
    virtual Made make(PendingCapture& capture, std::unique_ptr<Form>& form) = 0;
    // Hands a group on: one answer per form (true: accepted), or nothing when the call gave no
    // usable answer. Maintenance failures are added to the count.
    virtual std::optional<std::vector<bool>> deliver(std::span<Form* const> group,
                                                     std::uint64_t& maintenance_failures) = 0;
    // True: a waiting hand-off hears a refusal at once, while the form is offered again; false:
    // it waits until the form is accepted or given up.
    [[nodiscard]] virtual bool answers_first_offer() const noexcept { return true; }
    // About once a second on the worker thread, also while idle.
    virtual void maintain(std::uint64_t& maintenance_failures) { (void)maintenance_failures; }
};

// What a batched sink receives for one capture: the record text, or the split's main record
// with its marker key and parts. The binding keeps its own object for the update in `object`,
// made on the first offer and passed again unchanged on every later one.
struct SinkUpdate {
    std::string text;
    bool split = false;
    std::string marker_key;
    std::vector<SplitPart> parts;
    std::uint64_t size = 0;
    std::shared_ptr<void> object;
};

class CollectorCore {
public:
    // Delivers one schema-1 record text; true when the destination accepted it. Called on the
    // worker thread, again with the same text after a refusal.
    using Sink = std::function<bool(const std::string& record)>;
    // The per-record destination as a binding gives it, called on the worker thread: `make` gives
    // a record's update (its text) the object the sink is handed (false: it can have none, and
    // the record fails); `offer` hands that object over, true when accepted. A refused update is
    // offered again, its object unchanged.
    struct RecordSinkCalls {
        std::function<bool(SinkUpdate& update)> make;
        std::function<bool(SinkUpdate& update)> offer;
    };

    // The per-record sink collector: checks the bounds (fixed messages), starts the worker.
    static std::expected<std::shared_ptr<CollectorCore>, std::string> open_record_sink(
        const records::Configuration& configuration, RecordSinkCalls sink);
    static std::expected<std::shared_ptr<CollectorCore>, std::string> open_record_sink(
        const records::Configuration& configuration, Sink sink);
    // A collector whose worker hands captures to the destination; reserve is the worker's
    // preparation reservation. The caller has checked the bounds.
    static std::expected<std::shared_ptr<CollectorCore>, std::string> open_destination(
        const records::Configuration& configuration, std::uint64_t reserve, std::unique_ptr<Destination> destination,
        std::shared_ptr<PartStore> part_store = nullptr);

    // The batched destination, called on the worker thread: `make` gives an update its object
    // (false: it has none and is dropped); `offer` hands a group over and answers once per update
    // (true: committed), or nothing when the call gave no usable acknowledgement.
    struct BatchSink {
        std::function<bool(SinkUpdate& update)> make;
        std::function<std::optional<std::vector<bool>>(std::span<SinkUpdate* const> updates)> offer;
    };
    struct BatchOptions {
        bool completion_references = false;
    };
    // The batched collector: the per-record bounds plus the spill directory and writers when the
    // configuration has spill settings.
    static std::expected<std::shared_ptr<CollectorCore>, std::string> open_batched(
        const records::Configuration& configuration, BatchSink sink, BatchOptions options);

    ~CollectorCore();
    CollectorCore(const CollectorCore&) = delete;
    CollectorCore& operator=(const CollectorCore&) = delete;

    [[nodiscard]] const records::Configuration& configuration() const noexcept { return config_; }

    // Intake: true when a pending capture now exists for the request id.
    bool begin(std::string_view request_text);
    void select_model(std::string_view request_id, std::string_view model_id);
    void settle(std::string_view request_id, bool keep_prompt, bool keep_response);
    bool claim_relay(std::string_view request_id);
    bool finish_relay(std::string_view request_id, std::string_view metadata_json, std::string body);
    // The route side's hand-over; may_block false keeps the hand-off from waiting (runtime threads).
    bool finish_pending_relay(std::string_view request_id, std::optional<records::Response> response,
                              std::optional<RelayCapture> relay, std::optional<std::string> deployment_id,
                              bool may_block);
    // A route gave up its claim: the capture is handed on with nothing of the response.
    void abandon_relay_claim(std::string_view request_id);

    // The prompt of a pending capture sent ahead of its response (a response that may start only
    // once the destination has it): the worker's one answer, true when the destination took the
    // record. The capture is held (it does not expire) until the record leaves the worker.
    enum class CheckpointRefusal : std::uint8_t { nothing_pending, refused };
    std::expected<async::OneShot<bool>::Receiver, CheckpointRefusal> checkpoint(std::string_view request_id);

    // Relay side.
    void append_provider_reasoning(std::string_view request_id, std::string_view text);
    bool mark_capture_entry(std::string_view request_id);
    void observe_event(std::string_view request_id, const events::ProviderEvent& event, ReasoningSwitches switches);
    void observe_frames(std::string_view request_id, std::vector<LogprobsPayload> payloads, bool overflowed);
    // The route's relay hook found the capture; logprobs the client asked for are kept in it.
    bool attach_relay(std::string_view request_id, bool logprobs_requested);
    // Response tee: claims the capture's response collection once. An answer without a request id
    // (an error) gets no caller-facing metadata from the host, so its capture stops waiting for it.
    std::optional<TeeClaim> claim_response_tee(std::string_view request_id, bool without_request_id);
    // The request's stream meter, read when the response is recorded.
    void attach_meter(std::string_view request_id, MetricsSource meter);

    // Closes intake, waits for live captures and the worker until the deadline.
    bool drain(Clock::time_point deadline);
    [[nodiscard]] CaptureCounts counts();
    [[nodiscard]] std::uint64_t maintenance_failures() const noexcept { return maintenance_failures_.load(); }
    [[nodiscard]] const std::shared_ptr<PartStore>& part_store() const noexcept { return part_store_; }
    // The bytes and permits of teed bodies, bounded by maximum_pending_bytes.
    [[nodiscard]] const std::shared_ptr<ResponseMemory>& response_memory() const noexcept { return response_memory_; }

private:
    struct Reply {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<bool> answer;
        void give(bool value) {
            {
                std::lock_guard lock(mutex);
                answer = value;
            }
            cv.notify_all();
        }
    };
    // Keeps a checkpointed capture from expiring until its checkpoint record is gone.
    struct CaptureHold {
        CollectorCore* core = nullptr;
        std::string request_id;
        std::weak_ptr<PendingBudget> budget;  // the capture's identity
        CaptureHold(CollectorCore* owner, std::string id, std::weak_ptr<PendingBudget> identity)
            : core(owner), request_id(std::move(id)), budget(std::move(identity)) {}
        CaptureHold(const CaptureHold&) = delete;
        CaptureHold& operator=(const CaptureHold&) = delete;
        ~CaptureHold() { core->release_capture_hold(request_id, budget); }
    };
    struct Item {
        std::unique_ptr<PendingCapture> capture;
        std::uint64_t size = 0;
        // A checkpoint record: answered once (a dropped sender answers nothing), never offered
        // again after a refusal, since its request has failed by then.
        async::OneShot<bool>::Sender acknowledgement;
        std::unique_ptr<CaptureHold> hold;
        [[nodiscard]] bool is_checkpoint() const noexcept { return hold != nullptr; }
    };
    struct Message {
        std::unique_ptr<Item> item;  // none: a wake-up
        std::shared_ptr<Reply> reply;
    };
    using Map = std::map<std::string, std::unique_ptr<PendingCapture>, std::less<>>;

    CollectorCore(const records::Configuration& configuration, std::uint64_t reserve,
                  std::unique_ptr<Destination> destination);
    // The delivery and collector bounds; the preparation reservation (5 records + preparation).
    static std::expected<std::uint64_t, std::string> check_bounds(const records::Configuration& configuration,
                                                                  std::uint64_t preparation);

    void release_capture_hold(std::string_view request_id, const std::weak_ptr<PendingBudget>& budget);

    // Under the map lock.
    void expire_locked(Clock::time_point now);
    std::unique_ptr<PendingCapture> take_locked(std::string_view request_id);
    void put_back_locked(std::unique_ptr<PendingCapture> capture);
    // Puts back a capture that still fits the pending bytes, or discards it with one skip.
    bool keep_locked(std::unique_ptr<PendingCapture> capture);
    [[nodiscard]] bool within_budget_locked(const PendingCapture& capture, std::uint64_t extra) const noexcept;
    [[nodiscard]] std::uint64_t response_limit() const noexcept;
    void skip() noexcept { skips_.fetch_add(1); }
    bool insert(CaptureRequest request, std::uint64_t size, std::shared_ptr<MessagesPartSlot> messages_part);
    // With a spill directory, a large request's messages go to a part file from the start: the
    // request keeps its context without them (and is charged for that alone); its size stays
    // the one measured with them. Nothing when the part writers cannot take the job.
    std::shared_ptr<MessagesPartSlot> offer_messages_part(CaptureRequest& request, std::uint64_t size);
    void observe_thought_part(std::string_view request_id, const std::shared_ptr<const json::Value>& part);
    void observe_tool_call(std::string_view request_id, const std::string& call);
    // Completes a capture taken out of the map: transfers its bytes and hands it off.
    bool complete(std::unique_ptr<PendingCapture> capture, bool may_block);

    bool hand_off(std::unique_ptr<PendingCapture> capture, bool may_block);
    bool hand_off_queued(std::unique_ptr<Item> item);
    bool hand_off_waiting(std::unique_ptr<Item> item);
    void release_in_flight(std::uint64_t size);
    [[nodiscard]] Clock::time_point wait_limit() const noexcept;

    // The worker: one loop for every destination.
    struct Element;
    enum class Wait : std::uint8_t { message, timeout, disconnected };
    void run_worker();
    std::unique_ptr<Item> take_queued();
    // Waits until `until` for a wake-up or a direct capture; an idle worker gives its
    // preparation reserve back first.
    Wait wait_message(Clock::time_point until, bool idle, std::unique_ptr<Item>& item, std::shared_ptr<Reply>& reply);
    // The element's form from its prepared capture; Made::failed also for a fault in this one
    // capture.
    Destination::Made make(Element& element);
    // Offers the made forms of the group; nothing for a call that gave no usable answer.
    std::optional<std::vector<bool>> deliver(std::span<const std::unique_ptr<Element>> group,
                                             std::uint64_t& maintenance);
    // The reserve goes when nothing is held or waiting.
    void release_reserve_when_idle();
    // The record's response and transport from the relay's bytes; with a part store, a wire
    // body past its part threshold is kept aside as text for the split.
    static void prepare_record(PendingCapture& capture, const PartStore* part_store);
    void disconnect();

    records::Configuration config_;
    std::uint64_t reserve_ = 0;
    std::uint64_t delivery_budget_ = 0;
    std::unique_ptr<Destination> destination_;
    std::shared_ptr<PartStore> part_store_;
    std::shared_ptr<ResponseMemory> response_memory_;

    std::mutex map_mutex_;
    Map map_;
    std::uint64_t map_bytes_ = 0;
    bool closing_ = false;

    std::shared_ptr<CaptureCounters> counters_ = std::make_shared<CaptureCounters>();
    std::atomic<std::uint64_t> skips_{0};

    std::mutex queue_mutex_;
    std::deque<std::unique_ptr<Item>> queue_;

    std::mutex channel_mutex_;
    std::condition_variable channel_cv_;
    std::deque<Message> channel_;
    bool connected_ = true;

    std::mutex flight_mutex_;
    std::condition_variable flight_cv_;
    std::uint32_t generation_ = 0;
    std::atomic<std::uint64_t> in_flight_bytes_{0};
    std::atomic<std::uint64_t> in_flight_records_{0};
    std::atomic<std::uint64_t> reserved_bytes_{0};
    std::atomic<std::uint64_t> overloads_{0};
    std::atomic<std::uint64_t> successes_{0};
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<std::uint64_t> maintenance_failures_{0};
    // A drain's deadline also bounds every waiting hand-off (max while none runs).
    std::atomic<Clock::rep> drain_deadline_{Clock::time_point::max().time_since_epoch().count()};

    std::mutex worker_mutex_;
    std::thread worker_;
    std::atomic<bool> worker_done_{false};
};

}  // namespace cvn::capture
