// Owns the pending map, the settlement and relay hand-overs, the delivery hand-off, the prompt
// checkpoint, the delivery worker (one loop for every destination), the per-record destination
// and the drain of one collector.
#include "capture/collector.hpp"

#include <algorithm>
#include <cmath>

#include "capture/record.hpp"
#include "capture/response.hpp"
#include "json/writer.hpp"
#include "records/reading.hpp"

namespace cvn::capture {

namespace {

// Carries captures from their begin text to the delivery worker. begin() puts one into the map;
// later calls change it under the map lock until its response is recorded, it is settled and any
// relay metadata has arrived, or settle() gives the response up. complete() then moves its charge
// to the shared counters and hands it to run_worker(), through the queue or, for a caller that
// waits, the channel. Where these locks nest, the order is channel, queue, flight. drain() closes
// the map, waits for the pending count to reach zero and stops the worker.
constexpr std::uint64_t kMaxRecords = 4096;
constexpr std::uint64_t kMaxRecordBytes = 16'777'216;
constexpr std::uint64_t kMaxDeliveryBytes = 268'435'456;
constexpr std::uint64_t kMaxRequestBytes = 8'388'608;
constexpr std::uint64_t kMaxSpilledRequestBytes = 134'217'728;
constexpr std::uint64_t kMaxResponseBytes = 4'194'304;
constexpr std::uint64_t kMaxMetadataBytes = 65'536;
constexpr std::uint64_t kMaxRelayBody = 4'194'304;
// The longest single sleep of a waiting hand-off. Waits are cut into such steps because a drain
// may bring the deadline forward while somebody is already waiting.
constexpr auto kWaitStep = std::chrono::milliseconds(50);

double unix_now() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ticks =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(since);
    // A clock set before 1970 gives zero, which still passes the record's test for a non-negative
    // time.
    if (ticks.count() < 0) return 0.0;
    // Whole seconds and the rest are converted apart, since a present-day count of 100 ns ticks is
    // above 2^53 and would be rounded as one double. 15000000002500000 ticks give 1500000000 +
    // 0.25.
    return static_cast<double>(ticks.count() / 10'000'000) + static_cast<double>(ticks.count() % 10'000'000) / 1e7;
}

std::uint64_t pairs_size(const records::StringPairs& pairs) noexcept {
    std::uint64_t n = 0;
    // Capacity is counted rather than length, because the aim is the memory held and not the text
    // written.
    for (const auto& [name, value] : pairs) n = sat_add(n, name.capacity() + value.capacity() + 48);
    return n;
}

std::uint64_t outcome_size(const RelayOutcome& o) noexcept {
    std::uint64_t n = pairs_size(o.metadata.headers);
    if (o.metadata.wire_request) n = sat_add(n, json_value_heap_size(*o.metadata.wire_request));
    n = sat_add(n, json_value_heap_size(o.metadata.timing));
    return sat_add(sat_add(n, o.body.capacity()), 200);
}

// What a relay adds to a capture's charge. hand_off() adds up the same parts when it sizes an
// item, so the two have to change together.
std::uint64_t relay_size(const RelayCapture& r) noexcept {
    return sat_add(sat_add(r.raw.capacity(), r.outcome ? outcome_size(*r.outcome) : 0), 280);
}

std::uint64_t response_charge(const records::Response& response) noexcept {
    if (const auto* sse = std::get_if<records::SseResponse>(&response)) {
        // Counts the slots the vector has reserved, not just the frames in use, then adds what
        // each frame holds outside its slot.
        std::uint64_t n = 72 * sse->frames.capacity();
        for (const json::Value& f : sse->frames) n = sat_add(n, json_value_heap_size(f));
        return sat_add(n, sse->source_json ? sse->source_json->capacity() : 0);
    }
    if (const auto* js = std::get_if<records::JsonResponse>(&response)) {
        return sat_add(json_value_heap_size(js->body), js->source_json ? js->source_json->capacity() : 0);
    }
    return 80;
}

std::uint64_t opt_capacity(const std::optional<std::string>& s) noexcept { return s ? s->capacity() : 0; }

// Decides whether log probabilities may stay with a response. It needs a 2xx status and no frame
// or body that reports an error; a missing response or any other response kind is no success.
bool is_success(const PendingCapture& c) {
    if (!c.response) return false;
    auto errorless = [](const json::Value& v) {
        const json::Value* e = v.find("error");
        const json::Value* t = v.find("type");
        const bool bad_type = t && t->is_string() && (t->as_string() == "response.failed" || t->as_string() == "error");
        // An "error" member set to null counts as no error; the type test catches failures that
        // carry no such member.
        return (e == nullptr || e->is_null()) && !bad_type;
    };
    if (const auto* sse = std::get_if<records::SseResponse>(&*c.response)) {
        // Integer division makes 200 to 299 pass. A stream without frames passes on its status
        // alone, as all_of holds for an empty list.
        return sse->status / 100 == 2 && std::ranges::all_of(sse->frames, errorless);
    }
    if (const auto* js = std::get_if<records::JsonResponse>(&*c.response)) {
        return js->status / 100 == 2 && errorless(js->body);
    }
    return false;
}

records::Result<RelayMetadata> read_metadata(std::string_view text) {
    static constexpr auto kRecord =
        records::record<RelayMetadata>(
            "struct Metadata",
            records::field<&RelayMetadata::wire_request>("wire_request", records::Presence::optional_defaulted_none),
            records::field<&RelayMetadata::headers, &records::read_string_pairs>("headers"),
            records::field<&RelayMetadata::timing>("timing"),
            records::field<&RelayMetadata::relay_completed>("relay_completed"),
            records::field<&RelayMetadata::client_disconnected>("client_disconnected"))
            .refuse_unknown_keys();
    return records::read_text(text, [](records::Input in) { return records::read_record(in, kRecord); });
}

// The host's per-record callable: one schema-1 record per capture, its object made once and
// offered until accepted.
class RecordSink final : public Destination {
public:
    RecordSink(CollectorCore::RecordSinkCalls sink, std::uint64_t limit) : sink_(std::move(sink)), limit_(limit) {}
    Made make(PendingCapture& c, std::unique_ptr<Form>& form) override {
        // The checks run before any text is written, so an invalid capture costs no buffer.
        if (!is_valid_capture_record(c)) return Made::failed;
        RecordBuffer buffer(limit_);
        // The buffer is made with the record limit. A false answer fails this attempt, and
        // CollectorCore::make() may then try again without the log probabilities.
        if (!write_capture_record(c, buffer, false)) return Made::failed;
        auto made = std::make_unique<Update>();
        made->update.text = buffer.release();
        made->size = made->update.size = made->update.text.size();
        // The form is handed out only after the host's make call has agreed, so a refused update
        // is never offered.
        if (!sink_.make(made->update)) return Made::failed;
        form = std::move(made);
        return Made::ready;
    }
    std::optional<std::vector<bool>> deliver(std::span<Form* const> group, std::uint64_t&) override {
        std::vector<bool> answers;
        // One answer per form, in the order of the group: the worker matches them by position and
        // discards an answer list of another length.
        for (Form* form : group) answers.push_back(sink_.offer(static_cast<Update*>(form)->update));
        return answers;
    }

private:
    struct Update final : Form {
        SinkUpdate update;
    };
    CollectorCore::RecordSinkCalls sink_;
    std::uint64_t limit_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Budgets and measures

PendingBudget::~PendingBudget() {
    // Gives back the record and the bytes moved so far. It runs when the last holder lets go,
    // which may be the map, the capture or the worker's element.
    counters_->pending_records.fetch_sub(1);
    counters_->pending_bytes.fetch_sub(transferred_.load());
}

void PendingBudget::transfer(std::uint64_t charged) noexcept {
    std::uint64_t current = transferred_.load();
    // Raises the amount and never lowers it, so a repeated transfer adds just the difference:
    // after 1000, a transfer of 1500 adds 500 and one of 1200 adds nothing. A failed exchange
    // reloads current, so the sum below uses the amount that was really replaced.
    while (current < charged && !transferred_.compare_exchange_weak(current, charged)) {
    }
    if (current < charged) counters_->pending_bytes.fetch_add(charged - current);
}

bool is_valid_capture_record(const PendingCapture& c) noexcept {
    if (c.schema_version != 1) return false;
    if (!std::isfinite(c.captured_at) || c.captured_at < 0) return false;
    const CaptureRequest& r = c.request;
    // All four ids have to be present and not blank, while the model is tested only when there is
    // one.
    if (!is_capture_identifier(r.request_id) || !is_capture_identifier(r.scope.organization_id) ||
        !is_capture_identifier(r.scope.identity_id) || !is_capture_identifier(r.scope.application_id)) {
        return false;
    }
    if (r.model_id && !is_capture_identifier(*r.model_id)) return false;
    if (!r.context || !r.context->is_object()) return false;
    // The context must carry schema_version 1 and an object under "request"; bound_capture_request
    // keeps both when it drops the envelope.
    const json::Value* version = r.context->find("schema_version");
    const json::Value* request = r.context->find("request");
    return version && version->is_u64() && version->as_u64() == 1 && request && request->is_object();
}

// Estimates the memory of a capture without its relay, which hand_off() adds. The amounts for log
// probabilities and thought parts follow those charged while they arrive.
std::uint64_t retained_capture_size(const PendingCapture& c) noexcept {
    const CaptureRequest& r = c.request;
    std::uint64_t n = 89;
    n = sat_add(n, r.request_id.capacity() + r.scope.organization_id.capacity() + r.scope.identity_id.capacity() +
                       r.scope.application_id.capacity() + opt_capacity(r.model_id));
    if (r.context) n = sat_add(n, json_value_heap_size(*r.context));
    if (c.response) n = sat_add(n, response_charge(*c.response));
    if (c.transport) n = sat_add(n, json_value_heap_size(*c.transport));
    if (c.logprobs) n = sat_add(n, sat_add(c.logprobs->retained_bytes, 64));
    n = sat_add(n, opt_capacity(c.provider_reasoning) + opt_capacity(c.provider_reasoning_source_json) +
                       opt_capacity(c.provider_tool_calls_json) + opt_capacity(c.deployment_id) +
                       opt_capacity(c.gemini_thought_parts_source_json));
    for (const auto& part : c.gemini_thought_parts) n = sat_add(n, 8 + json_value_heap_size(*part) + 64);
    return n;
}

std::uint64_t serialized_response_size(const records::Response& response) noexcept {
    // Gives the size of an optional text as a JSON value: escaped and in quotes, or 4 for null.
    auto source = [](const std::optional<std::string>& s) -> std::uint64_t { return s ? escaped_length(*s) + 2 : 4; };
    if (const auto* sse = std::get_if<records::SseResponse>(&response)) {
        std::uint64_t n = 87 + decimal_digits(sse->status);
        for (const json::Value& f : sse->frames) n = sat_add(n, serialized_json_size(f));
        // Commas stand between the frames, so three frames add 2 and an empty list adds none.
        if (!sse->frames.empty()) n = sat_add(n, sse->frames.size() - 1);
        // The words true and false differ by one byte, so each flag adds 4 or 5.
        n = sat_add(n, (sse->truncated ? 4 : 5) + (sse->client_disconnected ? 4 : 5));
        return sat_add(n, source(sse->source_json));
    }
    if (const auto* js = std::get_if<records::JsonResponse>(&response)) {
        return sat_add(sat_add(48 + decimal_digits(js->status), serialized_json_size(js->body)),
                       source(js->source_json));
    }
    return 256;
}

// ---------------------------------------------------------------------------------------------
// Construction

std::optional<std::string_view> check_collector_bounds(const records::Configuration& c, bool spill_bounds) noexcept {
    const bool spill = c.spill.has_value();
    const records::Limits& d = c.delivery;
    // The limits are tested against fixed ceilings first, which also keeps the later sum of five
    // records and the preparation far from overflow.
    if (d.maximum_records < 1 || d.maximum_records > kMaxRecords || d.maximum_record_bytes < 1 ||
        d.maximum_record_bytes > kMaxRecordBytes || d.maximum_bytes < d.maximum_record_bytes ||
        d.maximum_bytes > kMaxDeliveryBytes) {
        return "invalid capture delivery bounds";
    }
    if (spill_bounds && spill && !spill_bounds_hold(*c.spill)) return "invalid capture spill bounds";
    // A spill directory takes large requests out of memory, so their bound is wider.
    if (c.maximum_pending_records < 1 || c.maximum_pending_records > kMaxRecords || c.maximum_request_bytes < 1 ||
        c.maximum_request_bytes > (spill ? kMaxSpilledRequestBytes : kMaxRequestBytes) ||
        c.maximum_response_bytes < 1 || c.maximum_response_bytes > kMaxResponseBytes ||
        c.maximum_pending_bytes > kMaxDeliveryBytes || c.maximum_pending_bytes < c.maximum_response_bytes ||
        (!spill && c.maximum_pending_bytes < c.maximum_request_bytes) || c.ttl_seconds < 1 || c.ttl_seconds > 3600) {
        return "invalid capture collector bounds";
    }
    return std::nullopt;
}

std::expected<std::uint64_t, std::string> CollectorCore::check_bounds(const records::Configuration& c,
                                                                       std::uint64_t preparation) {
    if (auto refused = check_collector_bounds(c)) return std::unexpected(std::string(*refused));
    const records::Limits& d = c.delivery;
    // This share of the delivery bytes is kept for building records and is not open to captures.
    // With records of 1000000 bytes and a preparation of 256 it is 5000256.
    const std::uint64_t reserve = 5 * d.maximum_record_bytes + preparation;
    // What is left must hold one full record, so in that example maximum_bytes has to be at least
    // 6000256. The first test stops the subtraction from wrapping.
    if (d.maximum_bytes < reserve || d.maximum_bytes - reserve < d.maximum_record_bytes) {
        return std::unexpected(std::string("capture byte budget must fit destination preparation and one record"));
    }
    return reserve;
}

std::expected<std::shared_ptr<CollectorCore>, std::string> CollectorCore::open_record_sink(
    const records::Configuration& c, Sink sink) {
    RecordSinkCalls calls;
    // A plain sink has nothing to prepare, so its make step just agrees and the text is passed on
    // when the update is offered.
    calls.make = [](SinkUpdate&) { return true; };
    calls.offer = [sink = std::move(sink)](SinkUpdate& u) { return sink(u.text); };
    return open_record_sink(c, std::move(calls));
}

std::expected<std::shared_ptr<CollectorCore>, std::string> CollectorCore::open_record_sink(
    const records::Configuration& c, RecordSinkCalls sink) {
    // The record sink gets one whole text per capture and has no way to take separate parts, so a
    // spill configuration is refused here.
    if (c.spill) return std::unexpected(std::string("capture spill requires a destination that accepts split records"));
    auto reserve = check_bounds(c, 256);
    if (!reserve) return std::unexpected(std::move(reserve.error()));
    return open_destination(c, *reserve,
                            std::make_unique<RecordSink>(std::move(sink), c.delivery.maximum_record_bytes));
}

std::expected<std::shared_ptr<CollectorCore>, std::string> CollectorCore::open_destination(
    const records::Configuration& c, std::uint64_t reserve, std::unique_ptr<Destination> destination,
    std::shared_ptr<PartStore> part_store) {
    std::shared_ptr<CollectorCore> core(new CollectorCore(c, reserve, std::move(destination)));
    // Set before the thread starts, because the worker reads the pointer without a lock.
    core->part_store_ = std::move(part_store);
    try {
        // The thread gets a bare pointer and no share of the collector. The destructor can
        // therefore run while the worker lives, and it joins the worker before the members go.
        core->worker_ = std::thread([raw = core.get()] { raw->run_worker(); });
    } catch (const std::system_error&) {
        return std::unexpected(std::string("cannot start capture delivery worker"));
    }
    return core;
}

// The reserve must not exceed maximum_bytes, or the delivery budget would wrap to a huge number;
// check_bounds() makes sure of that for the record sink.
CollectorCore::CollectorCore(const records::Configuration& configuration, std::uint64_t reserve,
                             std::unique_ptr<Destination> destination)
    : config_(configuration), reserve_(reserve), delivery_budget_(configuration.delivery.maximum_bytes - reserve),
      destination_(std::move(destination)),
      response_memory_(ResponseMemory::make(configuration.maximum_pending_bytes)) {}

CollectorCore::~CollectorCore() {
    // Nobody waits on this collector any more: a worker still holding refused records gives
    // them up instead of offering them forever.
    drain_deadline_.store(Clock::now().time_since_epoch().count());
    // Comes before the join, because the worker leaves its loop only after it has seen the
    // disconnect.
    disconnect();
    std::lock_guard lock(worker_mutex_);
    if (worker_.joinable()) worker_.join();
}

// ---------------------------------------------------------------------------------------------
// The pending map

// A spill directory takes what memory cannot hold, so only the pending bytes bound a response.
std::uint64_t CollectorCore::response_limit() const noexcept {
    return part_store_ ? config_.maximum_pending_bytes : config_.maximum_response_bytes;
}

// Drops captures whose time has run out and counts each as a skip. Held ones stay whatever their
// deadline, since a checkpoint of them is still on its way. The caller holds the map lock.
void CollectorCore::expire_locked(Clock::time_point now) {
    for (auto it = map_.begin(); it != map_.end();) {
        PendingCapture& c = *it->second;
        if (!c.held && c.deadline <= now) {
            // Only the part not yet transferred is in map_bytes_; the transferred part goes back
            // when the budget is destroyed. Subtracting the full charge would count it twice.
            map_bytes_ -= std::min(map_bytes_, sat_sub(c.charged, c.budget->transferred()));
            skip();
            it = map_.erase(it);
        } else {
            ++it;
        }
    }
}

// Takes the capture and its bytes out of the map. The caller then owns it and must put it back,
// complete it or let it drop; a path that returns without doing so ends the capture.
std::unique_ptr<PendingCapture> CollectorCore::take_locked(std::string_view request_id) {
    auto it = map_.find(request_id);
    if (it == map_.end()) return nullptr;
    std::unique_ptr<PendingCapture> c = std::move(it->second);
    map_.erase(it);
    map_bytes_ -= std::min(map_bytes_, sat_sub(c->charged, c->budget->transferred()));
    return c;
}

void CollectorCore::put_back_locked(std::unique_ptr<PendingCapture> c) {
    // Adds the charge as it stands now, so whatever was added to or taken from it while the
    // capture was out enters the map total here.
    map_bytes_ = sat_add(map_bytes_, sat_sub(c->charged, c->budget->transferred()));
    // The key is copied first, as the capture that holds the text is moved into the map on the
    // next line.
    std::string key = c->request.request_id;
    map_.emplace(std::move(key), std::move(c));
}

// For calls that raised the charge while the capture was out. If it no longer fits, it is dropped
// as a whole and counted as a skip, and the caller reports false.
bool CollectorCore::keep_locked(std::unique_ptr<PendingCapture> c) {
    if (!within_budget_locked(*c, 0)) {
        skip();
        return false;
    }
    put_back_locked(std::move(c));
    return true;
}

bool CollectorCore::within_budget_locked(const PendingCapture& c, std::uint64_t extra) const noexcept {
    // The capture must be out of the map when this is called: its own charge is added on the next
    // line and would otherwise count twice. With 600 pending, 200 in the map, a charge of 100 and
    // 50 extra, the limit has to be at least 950.
    std::uint64_t total = sat_add(counters_->pending_bytes.load(), map_bytes_);
    total = sat_add(total, sat_sub(c.charged, c.budget->transferred()));
    return sat_add(total, extra) <= config_.maximum_pending_bytes;
}

bool CollectorCore::begin(std::string_view text) {
    // Without truncation a text over the limit is refused before it is parsed. With truncation it
    // is read in full, since the cuts need the parsed value.
    if (!config_.truncate_request && text.size() > config_.maximum_request_bytes) {
        skip();
        return false;
    }
    auto request = read_capture_request(text);
    if (!request) {
        skip();
        return false;
    }
    std::uint64_t size = serialized_request_size(*request);
    // The cut returns the new size but may stay above the limit when the context lacks the
    // expected shape; insert() makes the final test.
    if (config_.truncate_request) size = bound_capture_request(*request, config_.maximum_request_bytes);
    std::shared_ptr<MessagesPartSlot> messages_part;
    // Runs after the cut, on the request as it will be kept, and takes the size along.
    if (part_store_) messages_part = offer_messages_part(*request, size);
    return insert(std::move(*request), size, std::move(messages_part));
}

bool CollectorCore::insert(CaptureRequest request, std::uint64_t size,
                           std::shared_ptr<MessagesPartSlot> messages_part) {
    auto c = std::make_unique<PendingCapture>();
    c->request = std::move(request);
    c->messages_part = std::move(messages_part);
    c->captured_at = unix_now();
    c->deadline = Clock::now() + std::chrono::seconds(config_.ttl_seconds);
    c->request_size = size;
    c->relay_metadata = config_.relay_metadata;
    // When no settlement is required the capture counts as settled from the start, so the response
    // alone, or the response and its relay metadata, completes it.
    c->settled = !config_.settlement_required;
    // Tested before the map lock is taken, as it concerns this capture alone. No budget exists
    // yet, so dropping it here leaves the counters untouched.
    if (!is_valid_capture_record(*c) || size > config_.maximum_request_bytes) {
        skip();
        return false;
    }
    // The request id is added once more for the copy that serves as the map key.
    c->charged = sat_add(sat_add(retained_capture_size(*c), c->request.request_id.size()), 512);
    std::lock_guard lock(map_mutex_);
    // Expired captures go first, so they neither use up room nor block a request id that is being
    // used again.
    expire_locked(Clock::now());
    // A duplicate id is refused and the earlier capture stays. The limits are read under the map
    // lock, which keeps two inserts from both taking the last place.
    const bool refused =
        closing_ || counters_->pending_records.load() >= config_.maximum_pending_records ||
        sat_add(sat_add(map_bytes_, counters_->pending_bytes.load()), c->charged) > config_.maximum_pending_bytes ||
        map_.contains(c->request.request_id);
    if (refused) {
        skip();
        return false;
    }
    // The budget counts the record from here until its last holder lets go.
    counters_->pending_records.fetch_add(1);
    c->budget = std::make_shared<PendingBudget>(counters_);
    map_bytes_ = sat_add(map_bytes_, c->charged);
    std::string key = c->request.request_id;
    map_.emplace(std::move(key), std::move(c));
    return true;
}

void CollectorCore::select_model(std::string_view request_id, std::string_view model_id) {
    // A model id that the record check would refuse is ignored here, so it cannot spoil a capture
    // that is otherwise valid.
    if (model_id.size() > 512 || is_blank(model_id)) return;
    std::lock_guard lock(map_mutex_);
    expire_locked(Clock::now());
    auto c = take_locked(request_id);
    if (!c) return;
    // The first model stays. Once the response tee is claimed none is taken any more, but the
    // capture still goes back into the map.
    if (!c->request.model_id && !c->response_tee) {
        c->request.model_id = std::string(model_id);
        c->charged = sat_add(c->charged, model_id.size());
        // The quoted id takes the place of null (4 bytes); a one-byte id is shorter than that.
        c->request_size = sat_sub(sat_add(c->request_size, escaped_length(model_id) + 2), 4);
    }
    // The longer id may push the request or the pending bytes over their limit; then the capture
    // is dropped instead of kept with a size it may not have.
    if (within_budget_locked(*c, 0) && c->request_size <= config_.maximum_request_bytes) {
        put_back_locked(std::move(c));
    } else {
        skip();
    }
}

void CollectorCore::settle(std::string_view request_id, bool keep_prompt, bool keep_response) {
    std::unique_ptr<PendingCapture> c;
    {
        std::lock_guard lock(map_mutex_);
        expire_locked(Clock::now());
        c = take_locked(request_id);
        if (!c) return;
        if (!keep_prompt) {
            // The flag is shared with whoever claimed the response tee, so the tee can learn that
            // its bytes are no longer wanted.
            c->discard->store(true);
            return;  // dropped with everything it holds; nothing is counted
        }
        if (!keep_response) {
            c->discard->store(true);
            // The prompt is kept without its answer, so all that came from the response goes, and
            // the capture is completed at once without waiting for a relay.
            c->response.reset();
            c->relay.reset();
            c->metrics.reset();
            c->provider_reasoning.reset();
            c->provider_tool_calls_json.reset();
            c->gemini_thought_parts.clear();
            c->thought_part_bytes = 0;
            if (c->logprobs) {
                // Takes back exactly what the log probabilities added: the bytes counted as they
                // arrived and the 64 for opening them.
                c->charged = sat_sub(c->charged, sat_add(c->logprobs->retained_bytes, 64));
                c->logprobs.reset();
            }
        } else {
            c->settled = true;
            // Settled but not finished: the capture waits in the map, and finish_pending_relay()
            // or finish_relay(), whichever comes last, completes it.
            if (!c->response_recorded || (c->relay_metadata && !c->relay_outcome)) {
                put_back_locked(std::move(c));
                return;
            }
        }
    }
    // Called after the map lock is released, because the hand-off may wait for the destination and
    // would hold up all other requests.
    complete(std::move(c), true);
}

bool CollectorCore::claim_relay(std::string_view request_id) {
    if (!config_.relay_metadata) return false;
    std::lock_guard lock(map_mutex_);
    auto it = map_.find(request_id);
    // The first claim wins. finish_relay() later accepts an outcome only for a claimed capture.
    if (it == map_.end() || it->second->relay_claimed) return false;
    it->second->relay_claimed = true;
    return true;
}

bool CollectorCore::finish_relay(std::string_view request_id, std::string_view metadata_json, std::string body) {
    if (metadata_json.size() > kMaxMetadataBytes || body.size() > kMaxRelayBody) return false;
    // Parsed before the lock is taken, so a long metadata text does not hold up other captures.
    auto metadata = read_metadata(metadata_json);
    if (!metadata) return false;
    std::unique_ptr<PendingCapture> c;
    {
        std::lock_guard lock(map_mutex_);
        c = take_locked(request_id);
        if (!c) return false;
        // Without a claim, or with an outcome already there, the capture goes back unchanged and
        // the call is refused.
        if (!c->relay_claimed || c->relay_outcome) {
            put_back_locked(std::move(c));
            return false;
        }
        RelayOutcome outcome{std::move(*metadata), std::move(body)};
        std::uint64_t size = outcome_size(outcome);
        if (!within_budget_locked(*c, size)) {
            // Assigning a new string gives the memory back, which clear() need not do;
            // outcome_size() counts capacity, so the difference matters.
            outcome.body = std::string();
            if (outcome.metadata.wire_request && outcome.metadata.wire_request->is_object()) {
                json::Object& w = outcome.metadata.wire_request->as_object();
                w.insert("truncated", true);
                w.insert("body_dropped_for_memory", true);
            }
            // Measured again, because the body is gone and the two marks have been added.
            // keep_locked() still drops the capture if even this does not fit.
            size = outcome_size(outcome);
        }
        c->charged = sat_add(c->charged, size);
        c->relay_outcome = std::move(outcome);
        if (!(c->response_recorded && c->settled)) {
            return keep_locked(std::move(c));
        }
    }
    return complete(std::move(c), true);
}

bool CollectorCore::finish_pending_relay(std::string_view request_id, std::optional<records::Response> response,
                                         std::optional<RelayCapture> relay, std::optional<std::string> deployment_id,
                                         bool may_block) {
    // Two measures of one response: the serialized size is tested against the response limit,
    // while the charge is the memory it holds. Both are taken before the lock.
    const std::uint64_t check = response ? serialized_response_size(*response) : 0;
    std::uint64_t charge = response ? response_charge(*response) : 0;
    if (relay) charge = sat_add(charge, relay_size(*relay));
    charge = sat_add(charge, opt_capacity(deployment_id));
    std::unique_ptr<PendingCapture> c;
    {
        std::lock_guard lock(map_mutex_);
        expire_locked(Clock::now());
        c = take_locked(request_id);
        if (!c) return false;
        if (check > config_.maximum_response_bytes) {
            skip();
            return false;
        }
        const bool nothing = !response && !relay;
        // Noted before the move, for the log probability test further down.
        const bool has_relay = relay.has_value();
        c->response = std::move(response);
        c->relay = std::move(relay);
        // With neither response nor relay there is no answer to describe, so the reasoning, tool
        // calls and thought parts gathered so far go too.
        if (nothing) {
            c->provider_reasoning.reset();
            c->provider_tool_calls_json.reset();
            c->gemini_thought_parts.clear();
            c->thought_part_bytes = 0;
        }
        // With a relay the response is not parsed yet and its success is unknown; prepare_record()
        // then makes the same test in the worker.
        if (!has_relay && c->logprobs && !is_success(*c)) {
            c->charged = sat_sub(c->charged, sat_add(c->logprobs->retained_bytes, 64));
            c->logprobs.reset();
        }
        c->deployment_id = std::move(deployment_id);
        c->metrics.reset();
        // The meter is read at the moment the response ends. hand_off() clears it, so nothing it
        // refers to is kept through delivery.
        if (!nothing && c->meter) c->metrics = c->meter();
        c->response_recorded = true;
        c->charged = sat_add(c->charged, charge);
        // Still waiting for settlement or relay metadata, the capture stays in the map with its
        // new charge, and the call that brings the missing piece completes it.
        if (!(c->settled && (!c->relay_metadata || c->relay_outcome))) {
            return keep_locked(std::move(c));
        }
    }
    return complete(std::move(c), may_block);
}

void CollectorCore::abandon_relay_claim(std::string_view request_id) {
    {
        std::lock_guard lock(map_mutex_);
        auto it = map_.find(request_id);
        if (it == map_.end()) return;
        // Makes the later hand-off go through the queue, so nobody waits on behalf of an abandoned
        // relay.
        it->second->relay_abandoned = true;
    }
    // Called outside the block above because it takes the map lock itself. It records an empty
    // response, and the prompt can still be delivered.
    finish_pending_relay(request_id, std::nullopt, std::nullopt, std::nullopt, false);
}

std::expected<async::OneShot<bool>::Receiver, CollectorCore::CheckpointRefusal> CollectorCore::checkpoint(
    std::string_view request_id) {
    auto item = std::make_unique<Item>();
    {
        std::lock_guard lock(map_mutex_);
        expire_locked(Clock::now());
        auto it = map_.find(request_id);
        if (it == map_.end()) return std::unexpected(CheckpointRefusal::nothing_pending);
        PendingCapture& c = *it->second;
        // One checkpoint per capture. The mark stays even when the hand-off below fails, so a
        // second call is refused rather than sent again.
        if (c.checkpointed) return std::unexpected(CheckpointRefusal::refused);
        const CaptureRequest& r = c.request;
        // The record's fixed part and the identity texts it copies (the request id twice).
        std::uint64_t charge = sat_add(2720, sat_add(r.request_id.size(), r.request_id.size()));
        // With a request id of 36 bytes, three ids of 10 and no model, the charge comes to 2720 +
        // 72 + 30 = 2822.
        charge = sat_add(charge, sat_add(r.scope.organization_id.size(), r.scope.identity_id.size()));
        charge = sat_add(charge, sat_add(r.scope.application_id.size(), r.model_id ? r.model_id->size() : 0));
        if (sat_add(sat_add(map_bytes_, counters_->pending_bytes.load()), charge) > config_.maximum_pending_bytes) {
            return std::unexpected(CheckpointRefusal::refused);
        }
        // The capture stays in the map during this call, so its charge and the map total must grow
        // by the same amount.
        c.charged = sat_add(c.charged, charge);
        map_bytes_ = sat_add(map_bytes_, charge);
        // Stops the sweep from dropping the capture while its checkpoint is on the way;
        // release_capture_hold() clears it.
        c.held = true;
        c.checkpointed = true;
        // The prompt side only: the context and the messages part are shared, not copied.
        auto copy = std::make_unique<PendingCapture>();
        copy->request = r;
        copy->captured_at = c.captured_at;
        copy->messages_part = c.messages_part;
        copy->request_size = c.request_size;
        item->capture = std::move(copy);
        item->size = charge;
        // Carries the id and the budget by which release_capture_hold() finds this very capture
        // again.
        item->hold = std::make_unique<CaptureHold>(this, r.request_id, c.budget);
    }
    auto [sender, receiver] = async::OneShot<bool>::make();
    item->acknowledgement = std::move(sender);
    // Never waits: the caller is a request on a runtime thread.
    if (!hand_off_queued(std::move(item))) return std::unexpected(CheckpointRefusal::refused);
    // The caller waits on the receiver for one answer, sent when the worker is done with the
    // element: true if the checkpoint was accepted, false if refused.
    return std::move(receiver);
}

void CollectorCore::release_capture_hold(std::string_view request_id, const std::weak_ptr<PendingBudget>& budget) {
    // A budget that is gone means the capture is gone too, and there is nothing left to release.
    const std::shared_ptr<PendingBudget> identity = budget.lock();
    if (!identity) return;
    std::lock_guard lock(map_mutex_);
    auto it = map_.find(request_id);
    // The budget serves as identity: a later capture under the same request id has another one and
    // must not lose its own hold.
    if (it == map_.end() || it->second->budget != identity) return;
    it->second->held = false;
    // The full time starts anew, so the time spent on the checkpoint is not taken from the wait
    // for the response.
    it->second->deadline = Clock::now() + std::chrono::seconds(config_.ttl_seconds);
}

bool CollectorCore::complete(std::unique_ptr<PendingCapture> c, bool may_block) {
    // From here the bytes count in the shared pending total instead of the map's, and they stay
    // there until the last holder of the budget lets go.
    c->budget->transfer(c->charged);
    return hand_off(std::move(c), may_block);
}

void CollectorCore::append_provider_reasoning(std::string_view request_id, std::string_view text) {
    if (text.empty()) return;
    std::lock_guard lock(map_mutex_);
    expire_locked(Clock::now());
    auto c = take_locked(request_id);
    if (!c) return;
    // The buffer is created empty on the first text, so a capture that never saw reasoning keeps
    // none.
    std::string& buffer = c->provider_reasoning ? *c->provider_reasoning : c->provider_reasoning.emplace();
    // The response limit or the pending budget running out drops the whole capture, as it was
    // taken from the map and is not put back.
    if (sat_add(buffer.size(), text.size()) > response_limit() || !within_budget_locked(*c, text.size())) {
        skip();
        return;
    }
    // Grown by hand to the size needed, not by the string's own growth, so little is charged
    // beyond the text. A buffer of capacity 100 holding 90 takes 10 more bytes for free; 20 more
    // moves it to a capacity of at least 110 and charges the difference.
    if (buffer.capacity() - buffer.size() < text.size()) {
        const std::size_t before = buffer.capacity();
        std::string grown;
        grown.reserve(buffer.size() + text.size());
        grown.append(buffer);
        buffer.swap(grown);
        c->charged = sat_add(c->charged, sat_sub(buffer.capacity(), before));
        // Tested again, because the capacity really reserved may be larger than the size asked
        // for.
        if (!within_budget_locked(*c, 0)) {
            skip();
            return;
        }
    }
    buffer.append(text);
    put_back_locked(std::move(c));
}

bool CollectorCore::mark_capture_entry(std::string_view request_id) {
    std::lock_guard lock(map_mutex_);
    auto it = map_.find(request_id);
    // The switch in the configuration decides first; without it no capture collects log
    // probabilities.
    if (it == map_.end() || !config_.capture_logprobs) return false;
    PendingCapture& c = *it->second;
    if (sat_add(sat_add(map_bytes_, counters_->pending_bytes.load()), 64) <= config_.maximum_pending_bytes) {
        if (!c.logprobs) {
            c.logprobs.emplace();
            // Charged once, when the accumulator is created. The same 64 is taken off again
            // wherever the log probabilities are dropped before completion.
            c.charged = sat_add(c.charged, 64);
            map_bytes_ = sat_add(map_bytes_, 64);
        }
        return true;
    }
    // With the budget used up nothing new is opened, but an accumulator that already exists still
    // counts as open.
    return c.logprobs.has_value();
}

namespace {

// Writes one finished tool call as JSON text. Absent values are written as null, so the keys are
// the same for each call, and raw_arguments stays a string even when it holds JSON.
std::string render_tool_call(const events::CompletedToolCall& call) {
    json::Object o;
    o.insert_new("call_id", call.call_id);
    o.insert_new("name", call.name);
    o.insert_new("raw_arguments", call.raw_arguments);
    o.insert_new("namespace", call.namespace_ ? json::Value(*call.namespace_) : json::Value());
    o.insert_new("caller", call.caller ? *call.caller : json::Value());
    o.insert_new("custom", call.custom);
    o.insert_new("provider_item_id", call.item_id ? json::Value(*call.item_id) : json::Value());
    json::Value status;
    if (call.status) {
        switch (*call.status) {
            case events::ProviderItemStatus::in_progress: status = "in_progress"; break;
            case events::ProviderItemStatus::completed: status = "completed"; break;
            case events::ProviderItemStatus::incomplete: status = "incomplete"; break;
        }
    }
    o.insert_new("provider_status", std::move(status));
    return json::serialize_json_value(json::Value(std::move(o)));
}

}  // namespace

void CollectorCore::observe_event(std::string_view request_id, const events::ProviderEvent& event,
                                  ReasoningSwitches s) {
    if (const auto* e = event.get_if<events::ReasoningSummaryDelta>()) {
        if (s.hidden_reasoning) append_provider_reasoning(request_id, e->text);
    } else if (const auto* e = event.get_if<events::ReasoningTextDelta>()) {
        if (s.hidden_reasoning) append_provider_reasoning(request_id, e->text);
    } else if (const auto* e = event.get_if<events::ThinkingDelta>()) {
        // Thinking needs the general switch and must not be excluded, unlike the two reasoning
        // kinds above, which depend on the general switch alone.
        if (s.hidden_reasoning && !s.thinking_excluded) append_provider_reasoning(request_id, e->text);
    } else if (const auto* e = event.get_if<events::ReasoningContentDelta>()) {
        // Either switch is enough here, so this text can be kept while the other reasoning is not.
        if (s.reasoning_content || s.hidden_reasoning) append_provider_reasoning(request_id, e->text);
    } else if (const auto* e = event.get_if<events::GeminiThoughtPart>()) {
        observe_thought_part(request_id, e->part);
    } else if (const auto* e = event.get_if<events::ToolCallCompleted>()) {
        observe_tool_call(request_id, render_tool_call(e->call));
    }
}

void CollectorCore::observe_thought_part(std::string_view request_id, const std::shared_ptr<const json::Value>& part) {
    if (!part) return;
    {
        std::lock_guard lock(map_mutex_);
        expire_locked(Clock::now());
        auto c = take_locked(request_id);
        if (!c) return;
        const std::uint64_t size = serialized_json_size(*part);
        const std::uint64_t heap = json_value_heap_size(*part);
        // The serialized size is held against the response limit and the heap size against the
        // pending budget. The 128 leaves room for the fixed charge of the part and some slots.
        if (sat_add(c->thought_part_bytes, size) > response_limit() || !within_budget_locked(*c, heap + 128)) {
            skip();
            return;
        }
        const std::size_t slots = c->gemini_thought_parts.capacity();
        // The part is shared with the event and not copied; its memory is charged all the same, as
        // the capture may keep it alive.
        c->gemini_thought_parts.push_back(part);
        c->thought_part_bytes = sat_add(c->thought_part_bytes, size);
        // Slots are charged when the vector grows: going from a capacity of 4 to 8 adds 32 bytes,
        // and the next parts add none until it grows again.
        c->charged = sat_add(c->charged, heap + 64 + 8 * (c->gemini_thought_parts.capacity() - slots));
        keep_locked(std::move(c));
    }
}

void CollectorCore::observe_tool_call(std::string_view request_id, const std::string& call) {
    {
        std::lock_guard lock(map_mutex_);
        expire_locked(Clock::now());
        auto c = take_locked(request_id);
        if (!c) return;
        const bool fresh = !c->provider_tool_calls_json;
        // The text is a complete JSON array at all times, starting from "[]", so no closing step
        // is needed when the capture is handed on.
        std::string& text = fresh ? c->provider_tool_calls_json.emplace("[]") : *c->provider_tool_calls_json;
        if (sat_add(call.size() + 1, text.size()) > response_limit() || !within_budget_locked(*c, call.size() + 3)) {
            skip();
            return;
        }
        // A fresh string has not been charged yet, so its whole capacity counts; later just the
        // growth does.
        const std::size_t before = fresh ? 0 : text.capacity();
        // One more byte than the old text and the call together covers the comma, so the appends
        // below never reallocate and the charge stays true.
        text.reserve(text.size() + call.size() + 1);
        c->charged = sat_add(c->charged, sat_sub(text.capacity(), before));
        if (!within_budget_locked(*c, 0)) {
            skip();
            return;
        }
        // The closing bracket comes off, a comma follows if a call is already there, then the new
        // call and the bracket. "[]" becomes "[{..}]" and then "[{..},{..}]".
        text.pop_back();
        if (text.size() > 1) text.push_back(',');
        text.append(call);
        text.push_back(']');
        put_back_locked(std::move(c));
    }
}

namespace {

std::uint64_t token_size(const records::TokenLogprob& t) noexcept {
    // An estimate made from lengths: a token of 5 bytes with 5 byte values and no alternatives
    // counts 160 + 30 + 20 = 210.
    std::uint64_t n = sat_add(160 + 6 * t.token.size(), t.bytes ? 4 * t.bytes->size() : 0);
    for (const auto& top : t.top_logprobs) {
        n = sat_add(n, sat_add(112 + 6 * top.token.size(), top.bytes ? 4 * top.bytes->size() : 0));
    }
    return n;
}

std::uint64_t payload_size(const LogprobsPayload& p) noexcept {
    std::uint64_t n = 0;
    for (const auto* list : {&p.content, &p.refusal}) {
        // A missing list costs nothing, while an empty one still counts its 112.
        if (!*list) continue;
        n = sat_add(n, 112);
        for (const auto& t : **list) n = sat_add(n, token_size(t));
    }
    return n;
}

bool scrub_token(std::string& token) {
    if (token.find('\0') == std::string::npos) return false;
    token = replace_nul(token);
    return true;
}

void append_tokens(std::optional<std::vector<records::TokenLogprob>>& from, std::vector<records::TokenLogprob>& to,
                   bool& nul_replaced) {
    if (!from) return;
    for (auto& t : *from) {
        // The scrub stands on the left of the "or" so that it runs for each token; the other way
        // round, the first replacement would stop the rest.
        nul_replaced = scrub_token(t.token) || nul_replaced;
        for (auto& top : t.top_logprobs) nul_replaced = scrub_token(top.token) || nul_replaced;
        to.push_back(std::move(t));
    }
}

}  // namespace

void CollectorCore::observe_frames(std::string_view request_id, std::vector<LogprobsPayload> payloads,
                                   bool overflowed) {
    // A call that brings neither payloads nor an overflow changes nothing and does not take the
    // lock.
    if (payloads.empty() && !overflowed) return;
    std::lock_guard lock(map_mutex_);
    expire_locked(Clock::now());
    auto it = map_.find(request_id);
    if (it == map_.end()) return;
    PendingCapture& c = *it->second;
    // Payloads are kept only after attach_relay() has opened the accumulator and set this mark.
    if (!c.logprobs || !c.logprobs->logprobs.logprobs_injected) return;
    LogprobsAccumulator& acc = *c.logprobs;
    // The record's room beside its request keeps a share for the response, but at most half of
    // it: reserving a response that may fill the whole record left log probabilities no room at
    // all. A record that then does not fit is written without them (make()).
    const std::uint64_t room = sat_sub(sat_sub(config_.delivery.maximum_record_bytes, c.request_size), 16'384);
    // With a record limit of 1000000 and a request of 183616, room is 800000. A response limit of
    // 4194304 is then held to half of that, so 400000 bytes remain for the log probabilities.
    const std::uint64_t budget =
        std::min(config_.maximum_response_bytes, room - std::min(config_.maximum_response_bytes, room / 2));
    // The capture stays in the map here, so its own charge is already part of this sum.
    const std::uint64_t base = sat_add(counters_->pending_bytes.load(), map_bytes_);
    std::uint64_t cumulative = 0;
    for (LogprobsPayload& p : payloads) {
        // Once marked truncated the list takes nothing more, so what is kept is an unbroken
        // beginning and not a list with holes.
        if (acc.logprobs.truncated) break;
        const std::uint64_t next = sat_add(cumulative, payload_size(p));
        // The payload that would go over is left out as a whole, and cumulative still covers just
        // those accepted before it.
        if (sat_add(acc.retained_bytes, next) > budget || sat_add(base, next) > config_.maximum_pending_bytes) {
            acc.logprobs.truncated = true;
            break;
        }
        if (!p.content && !p.refusal) continue;
        append_tokens(p.content, acc.logprobs.content, acc.logprobs.nul_replaced);
        append_tokens(p.refusal, acc.logprobs.refusal, acc.logprobs.nul_replaced);
        cumulative = next;
    }
    // The same amount goes to the accumulator, the capture and the map total, so that dropping the
    // log probabilities later takes off what was added.
    acc.retained_bytes = sat_add(acc.retained_bytes, cumulative);
    c.charged = sat_add(c.charged, cumulative);
    map_bytes_ = sat_add(map_bytes_, cumulative);
    if (overflowed) acc.logprobs.truncated = true;
}

bool CollectorCore::attach_relay(std::string_view request_id, bool logprobs_requested) {
    // Called before the lock below, because it takes the map lock itself. The capture may vanish
    // in between, which is why it is looked up again.
    const bool open = logprobs_requested && mark_capture_entry(request_id);
    std::lock_guard lock(map_mutex_);
    auto it = map_.find(request_id);
    if (it == map_.end()) return false;
    if (open && it->second->logprobs) it->second->logprobs->logprobs.logprobs_injected = true;
    // Tells whether the capture exists, not whether log probabilities were opened for it.
    return true;
}

std::optional<TeeClaim> CollectorCore::claim_response_tee(std::string_view request_id, bool without_request_id) {
    std::lock_guard lock(map_mutex_);
    if (without_request_id) {
        // No relay outcome is expected then, so the capture must not wait for metadata to be
        // complete.
        if (auto it = map_.find(request_id); it != map_.end()) it->second->relay_metadata = false;
    }
    // A capture whose time ran out goes now: claimed, it would be swept when its body ends and
    // the client's whole answer cut.
    expire_locked(Clock::now());
    auto it = map_.find(request_id);
    // One tee per capture. The claim also closes the model choice, since select_model() takes no
    // model after it.
    if (it == map_.end() || it->second->response_tee) return std::nullopt;
    it->second->response_tee = true;
    // With a part store the prepared response has no bound of its own; without one the configured
    // response limit holds.
    const std::uint64_t prepared = part_store_ ? UINT64_MAX : config_.maximum_response_bytes;
    return TeeClaim{it->second->discard, config_.maximum_response_bytes, prepared};
}

void CollectorCore::attach_meter(std::string_view request_id, MetricsSource meter) {
    std::lock_guard lock(map_mutex_);
    auto it = map_.find(request_id);
    if (it != map_.end()) it->second->meter = std::move(meter);
}

// ---------------------------------------------------------------------------------------------
// Delivery hand-off

Clock::time_point CollectorCore::wait_limit() const noexcept {
    return Clock::time_point(Clock::duration(drain_deadline_.load()));
}

bool CollectorCore::hand_off(std::unique_ptr<PendingCapture> c, bool may_block) {
    // Joins the two halves that arrived separately, so that the worker finds the raw answer and
    // its metadata in one place.
    if (c->relay && c->relay_outcome) c->relay->outcome = std::move(c->relay_outcome);
    c->relay_outcome.reset();
    c->meter = nullptr;
    // A waiting hand-off is used only when the caller may block and delivery is synchronous. A
    // held or abandoned capture goes to the queue even then.
    const bool queued = !may_block || config_.asynchronous_delivery || c->held || c->relay_abandoned;
    auto item = std::make_unique<Item>();
    item->size = retained_capture_size(*c);
    if (c->relay) {
        // retained_capture_size() leaves the relay out, so it is added here, with the outcome now
        // inside it.
        item->size = sat_add(item->size, sat_add(c->relay->raw.capacity(), 280));
        if (c->relay->outcome) item->size = sat_add(item->size, outcome_size(*c->relay->outcome));
    }
    item->capture = std::move(c);
    // An item larger than the whole budget could never be taken, so it is refused at once and
    // counted as an overload instead of blocking the queue.
    if (item->size > delivery_budget_) {
        overloads_.fetch_add(1);
        return false;
    }
    return queued ? hand_off_queued(std::move(item)) : hand_off_waiting(std::move(item));
}

bool CollectorCore::hand_off_queued(std::unique_ptr<Item> item) {
    std::lock_guard channel(channel_mutex_);
    // Tested under the same lock that disconnect() takes, so no item can enter the queue after the
    // worker has found it empty and left.
    if (!connected_) return false;
    {
        std::lock_guard queue(queue_mutex_);
        queue_.push_back(std::move(item));
    }
    // An empty message just wakes the worker, which then looks in the queue. When the channel is
    // full the worker has messages to wake for anyway, so none is added.
    if (channel_.size() < config_.delivery.maximum_records) channel_.push_back(Message{});
    channel_cv_.notify_all();
    return true;
}

bool CollectorCore::hand_off_waiting(std::unique_ptr<Item> item) {
    // Shared with the message, so it stays valid when this caller gives up before the worker
    // answers.
    auto reply = std::make_shared<Reply>();
    {
        std::lock_guard channel(channel_mutex_);
        if (!connected_) {
            overloads_.fetch_add(1);
            return false;
        }
    }
    const std::uint64_t size = item->size;
    {
        std::unique_lock lock(flight_mutex_);
        // The share is taken before the message is sent, so the worker need not test the limits
        // again for items from the channel.
        while (in_flight_records_.load() >= config_.delivery.maximum_records ||
               sat_add(in_flight_bytes_.load(), size) > delivery_budget_) {
            if (Clock::now() >= wait_limit()) {
                overloads_.fetch_add(1);
                return false;
            }
            flight_cv_.wait_until(lock, std::min(Clock::now() + kWaitStep, wait_limit()));
        }
        in_flight_bytes_.fetch_add(size);
        in_flight_records_.fetch_add(1);
    }
    {
        std::unique_lock channel(channel_mutex_);
        while (connected_ && channel_.size() >= config_.delivery.maximum_records && Clock::now() < wait_limit()) {
            channel_cv_.wait_until(channel, std::min(Clock::now() + kWaitStep, wait_limit()));
        }
        if (!connected_ || channel_.size() >= config_.delivery.maximum_records) {
            channel.unlock();
            // The share was taken above and the item never reached the worker, so it is given back
            // here; otherwise it would be lost for good.
            release_in_flight(size);
            overloads_.fetch_add(1);
            return false;
        }
        channel_.push_back(Message{std::move(item), reply});
        channel_cv_.notify_all();
    }
    // Waits for the worker's answer. False may also mean that the deadline passed first, and the
    // worker still holds the item then.
    std::unique_lock lock(reply->mutex);
    while (!reply->answer) {
        // Bounded by a drain's deadline: a host closing the collector is never held past it.
        if (Clock::now() >= wait_limit()) return false;
        reply->cv.wait_until(lock, std::min(Clock::now() + kWaitStep, wait_limit()));
    }
    return *reply->answer;
}

void CollectorCore::release_in_flight(std::uint64_t size) {
    {
        std::lock_guard lock(flight_mutex_);
        // Changed under the flight lock and announced after it, so a hand-off that has just tested
        // the limits cannot miss the wake-up.
        in_flight_bytes_.fetch_sub(size);
        in_flight_records_.fetch_sub(1);
        ++generation_;
    }
    flight_cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The worker

std::unique_ptr<CollectorCore::Item> CollectorCore::take_queued() {
    std::lock_guard queue(queue_mutex_);
    if (queue_.empty()) return nullptr;
    // Taken inside the queue's lock, so an item moves from queued to in flight in one step and
    // counts() never sees it in neither place.
    std::lock_guard flight(flight_mutex_);
    // Only the front is looked at: order is kept, and a large item waits for room instead of being
    // overtaken.
    const std::uint64_t size = queue_.front()->size;
    if (in_flight_records_.load() >= config_.delivery.maximum_records ||
        sat_add(in_flight_bytes_.load(), size) > delivery_budget_) {
        return nullptr;
    }
    in_flight_bytes_.fetch_add(size);
    in_flight_records_.fetch_add(1);
    auto item = std::move(queue_.front());
    queue_.pop_front();
    return item;
}

CollectorCore::Wait CollectorCore::wait_message(Clock::time_point until, bool idle, std::unique_ptr<Item>& item,
                                                std::shared_ptr<Reply>& reply) {
    std::unique_lock channel(channel_mutex_);
    // The reserve is dropped only while nothing is on its way. The check runs under the channel
    // lock, so no hand-off can slip in before the reserve is set to zero.
    if (idle && channel_.empty() && connected_) {
        bool queued = false;
        {
            std::lock_guard queue(queue_mutex_);
            queued = !queue_.empty();
        }
        if (!queued) reserved_bytes_.store(0);
    }
    channel_cv_.wait_until(channel, until, [&] { return !channel_.empty() || !connected_; });
    // A message is taken before a disconnect is reported, so those already in the channel are not
    // lost when the collector closes.
    if (!channel_.empty()) {
        Message m = std::move(channel_.front());
        channel_.pop_front();
        // The place just freed may be what a waiting hand-off needs.
        channel_cv_.notify_all();
        item = std::move(m.item);
        reply = std::move(m.reply);
        return Wait::message;
    }
    return connected_ ? Wait::timeout : Wait::disconnected;
}

void CollectorCore::release_reserve_when_idle() {
    // The hand-off's order: the channel's lock, then the queue's inside it.
    std::lock_guard channel(channel_mutex_);
    std::lock_guard queue(queue_mutex_);
    // Both have to be empty, or work that waits would run without the reserve counted.
    if (queue_.empty() && channel_.empty()) reserved_bytes_.store(0);
}

void CollectorCore::prepare_record(PendingCapture& c, const PartStore* part_store) {
    // Nothing to do without a relay. This also makes a second call harmless, since the first one
    // takes the relay out.
    if (!c.relay) return;
    RelayCapture relay = std::move(*c.relay);
    c.relay.reset();
    if (relay.outcome) {
        std::optional<std::string> wire_body;
        // A request body above the store's threshold is taken out before the transport is built,
        // so that it is not parsed into the record and is kept as text for a separate part.
        if (part_store != nullptr && relay.outcome->body.size() > part_store->part_threshold_bytes()) {
            wire_body = std::exchange(relay.outcome->body, std::string());
        }
        c.transport = build_relay_transport(std::move(*relay.outcome));
        relay.outcome.reset();
        if (wire_body) {
            // The split puts the parsed body in place of the null.
            if (json::Value* wire = c.transport->find("wire_request"); wire != nullptr && wire->is_object()) {
                wire->as_object().insert("body_kind", json::Value("json"));
                wire->as_object().insert("body", json::Value());
            }
            c.wire_request_text = std::move(wire_body);
        }
    } else {
        c.transport.reset();
    }
    // The raw answer becomes a response only here, in the worker, which keeps this work off the
    // request's own thread.
    c.response = prepare_capture_response(std::move(relay));
    if (!c.response) {
        c.provider_reasoning.reset();
        c.provider_tool_calls_json.reset();
    }
    // The success test that finish_pending_relay() had to leave open for a relay; a missing
    // response fails it too.
    if (c.logprobs && !is_success(c)) c.logprobs.reset();
}

// One capture in the worker's hands. Its in-flight share and its waiter's answer are given back
// exactly once, when the element goes, whatever path removes it.
struct CollectorCore::Element {
    CollectorCore* core = nullptr;
    std::unique_ptr<Item> item;
    std::shared_ptr<Reply> reply;
    std::unique_ptr<Destination::Form> form;  // none once made: nothing to hand on
    bool made = false;
    // The capture's pending budget outlives its body: the record counts as pending until it is
    // accepted or given up.
    std::shared_ptr<PendingBudget> budget;
    bool delivered = false;

    Element(CollectorCore* owner, std::unique_ptr<Item> taken, std::shared_ptr<Reply> waiter)
        : core(owner), item(std::move(taken)), reply(std::move(waiter)) {}
    // A copy would give the same in-flight share back twice, so elements are held by pointer and
    // never copied.
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    ~Element() {
        // Read first, because the item is destroyed before the share is released.
        const std::uint64_t size = item ? item->size : 0;
        async::OneShot<bool>::Sender acknowledgement;
        if (item) acknowledgement = std::move(item->acknowledgement);
        // The capture (and its pending budget and hold) goes before the in-flight share is given
        // back and before anyone hears the answer.
        item.reset();
        form.reset();
        budget.reset();
        core->release_in_flight(size);
        if (reply) reply->give(delivered);
        if (!acknowledgement.empty()) (void)acknowledgement.send(delivered);
    }
};

Destination::Made CollectorCore::make(Element& e) {
    // A fault in one record (memory, say) fails that record, not the worker and its host.
    try {
        PendingCapture& c = *e.item->capture;
        // Runs once, before both attempts below. The second attempt finds the response and
        // transport already built.
        prepare_record(c, part_store_.get());
        Destination::Made made = destination_->make(c, e.form);
        if (made == Destination::Made::failed && c.logprobs) {
            // The log probabilities are the one member a record can do without; they stay when
            // that fails too.
            std::optional<LogprobsAccumulator> kept = std::move(c.logprobs);
            c.logprobs.reset();
            e.form.reset();
            made = destination_->make(c, e.form);
            if (made == Destination::Made::failed) c.logprobs = std::move(kept);
        }
        // Ready without a form leaves nothing to offer, so it counts as a failure.
        if (made == Destination::Made::ready && !e.form) made = Destination::Made::failed;
        // A result that is neither ready nor failed ends without a form, and run_worker() then
        // treats the capture as done.
        if (made != Destination::Made::ready) e.form.reset();
        return made;
    } catch (...) {
        e.form.reset();
        return Destination::Made::failed;
    }
}

std::optional<std::vector<bool>> CollectorCore::deliver(std::span<const std::unique_ptr<Element>> group,
                                                        std::uint64_t& maintenance) {
    std::vector<Destination::Form*> offered;
    for (const auto& e : group) {
        // Elements without a form are left out, so the answers match the formed elements in batch
        // order and not the batch itself.
        if (e->form) offered.push_back(e->form.get());
    }
    if (offered.empty()) return std::vector<bool>();
    std::optional<std::vector<bool>> answers;
    try {
        answers = destination_->deliver(offered, maintenance);
    } catch (...) {
        answers.reset();
    }
    // A list of the wrong length cannot be matched to the forms. It is treated like a failed
    // delivery: all are refused and offered again.
    if (answers && answers->size() != offered.size()) answers.reset();
    return answers;
}

void CollectorCore::run_worker() {
    // The loop below runs in rounds: sweep, take a first item, fill the group, offer it, settle
    // the answers, and back off if something is left. The batch carries refused and not yet made
    // elements into the next round.
    name_capture_thread("cvn-capture");
    constexpr auto kFirstBackoff = std::chrono::milliseconds(25);
    constexpr auto kLastBackoff = std::chrono::milliseconds(1000);
    constexpr auto kIdleWait = std::chrono::milliseconds(100);
    const Destination::Grouping grouping = destination_->grouping();
    const bool answers_first_offer = destination_->answers_first_offer();
    std::vector<std::unique_ptr<Element>> batch;
    Clock::duration backoff = kFirstBackoff;
    auto last_sweep = Clock::now();
    auto append = [&](std::unique_ptr<Item> item, std::shared_ptr<Reply> reply) {
        batch.push_back(std::make_unique<Element>(this, std::move(item), std::move(reply)));
    };
    auto take = [&] {
        auto item = take_queued();
        if (!item) return false;
        append(std::move(item), nullptr);
        return true;
    };
    for (;;) {
        std::uint64_t maintenance = 0;
        if (const auto now = Clock::now(); now - last_sweep >= std::chrono::seconds(1)) {
            {
                // The sweep also runs from here, so captures expire even when no request comes in
                // to trigger it.
                std::lock_guard lock(map_mutex_);
                expire_locked(now);
            }
            destination_->maintain(maintenance);
            // Read anew after the maintenance, so a slow one is followed by at least a second of
            // other work.
            last_sweep = Clock::now();
        }
        if (batch.empty() && !take()) {
            maintenance_failures_.fetch_add(maintenance);
            std::unique_ptr<Item> item;
            std::shared_ptr<Reply> reply;
            const Wait got = wait_message(Clock::now() + kIdleWait, true, item, reply);
            if (got == Wait::disconnected) {
                std::lock_guard queue(queue_mutex_);
                // Disconnected is not enough to stop: items still queued are worked off first.
                if (queue_.empty()) break;
                continue;
            }
            // An empty message was just the wake-up; the next round takes the item from the queue.
            if (!item) continue;
            append(std::move(item), std::move(reply));
        }

        // Fill the group: make each new capture's form, then take more within the window.
        reserved_bytes_.store(reserve_);
        const auto window = Clock::now() + grouping.window;
        std::uint64_t sum = 0;
        // Forms left from an earlier round already count towards the size of this group.
        for (const auto& e : batch) {
            if (e->form) sum = sat_add(sum, e->form->size);
        }
        std::size_t index = 0;
        for (bool filling = true; filling;) {
            for (; index < batch.size(); ++index) {
                Element& e = *batch[index];
                // Elements over the byte limit stay in the batch unmade and get their turn in a
                // later round.
                if (e.made || sum >= grouping.bytes) continue;
                if (make(e) == Destination::Made::failed) {
                    // A record that can never be written is counted once and dropped, so it
                    // never holds the captures behind it.
                    failures_.fetch_add(1);
                    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(index));
                    // Ends the filling so that the forms made so far are offered now. Elements
                    // behind the erased one stay for the next round.
                    filling = false;
                    break;
                }
                e.made = true;
                if (e.form) sum = sat_add(sum, e.form->size);
                // The budget leaves the capture before the body is freed, so the memory goes early
                // while the record still counts as pending.
                e.budget = std::move(e.item->capture->budget);
                e.item->capture.reset();
            }
            // The group is full by number or by bytes, or a record has just failed.
            if (!filling || batch.size() >= grouping.records || sum >= grouping.bytes) break;
            // Queued items are taken first; the worker waits for new messages, up to the end of
            // the window, only when none can be taken.
            if (take()) continue;
            std::unique_ptr<Item> item;
            std::shared_ptr<Reply> reply;
            if (Clock::now() >= window || wait_message(window, false, item, reply) != Wait::message) break;
            if (item) append(std::move(item), std::move(reply));
        }

        const std::optional<std::vector<bool>> answers = deliver(batch, maintenance);
        maintenance_failures_.fetch_add(maintenance);
        bool any = false;
        std::size_t answer = 0;
        std::vector<std::unique_ptr<Element>> done;
        std::erase_if(batch, [&](std::unique_ptr<Element>& e) {
            if (!e->made) return false;
            // Answers are used up in the order deliver() collected the forms. An element without a
            // form counts as accepted and must not use one, or the rest would be matched wrongly.
            const bool ok = !e->form || (answers && (*answers)[answer++]);
            (ok ? successes_ : failures_).fetch_add(1);
            if (ok) {
                e->delivered = true;
                any = true;
            } else if (!e->item->is_checkpoint()) {
                // A waiting hand-off may hear the refusal now; the form stays to be offered again.
                if (answers_first_offer && e->reply) {
                    e->reply->give(false);
                    e->reply.reset();
                }
                return false;
            }
            // Accepted, or a refused checkpoint, whose request has failed already.
            done.push_back(std::move(e));
            return true;
        });
        // The reservation goes before the waiters hear their answers, so a settle that returns
        // sees the counts without it.
        if (batch.empty()) release_reserve_when_idle();
        done.clear();
        if (batch.empty()) {
            backoff = kFirstBackoff;
            continue;
        }
        // Refused forms wait out the back-off. Once the collector is closed past a drain's
        // deadline (or released), nobody waits for them any more: they are given up.
        bool abandoned = false;
        {
            std::unique_lock channel(channel_mutex_);
            // Wake-ups for new work do not end this pause, because the condition asks for a
            // disconnect and a passed deadline together.
            abandoned = channel_cv_.wait_until(channel, Clock::now() + backoff,
                                               [&] { return !connected_ && Clock::now() >= wait_limit(); });
        }
        if (abandoned) {
            // Destroying the elements releases their shares and budgets and answers false to those
            // still waiting.
            batch.clear();
            reserved_bytes_.store(0);
        }
        // Starts at 25 ms and doubles to 50, 100 and so on up to 1000. One accepted record shows
        // the destination is working and sets it back to 25.
        backoff = any ? kFirstBackoff : std::min<Clock::duration>(backoff * 2, kLastBackoff);
    }
    reserved_bytes_.store(0);
    // The last step of the thread, so drain() can join after seeing it without a long wait.
    worker_done_.store(true);
}

void CollectorCore::disconnect() {
    {
        std::lock_guard channel(channel_mutex_);
        // Changed under the channel lock, so a waiter between its test and its sleep cannot miss
        // it.
        connected_ = false;
    }
    channel_cv_.notify_all();
}

bool CollectorCore::drain(Clock::time_point deadline) {
    {
        std::lock_guard lock(map_mutex_);
        // Set under the map lock, so no insert passes its check afterwards. Captures already in
        // the map may still finish or expire.
        closing_ = true;
    }
    // A body still waiting for response memory goes on without it.
    response_memory_->close();
    // Waiting hand-offs end by this deadline too.
    const Clock::rep limit = deadline.time_since_epoch().count();
    Clock::rep current = drain_deadline_.load();
    // The deadline can be brought forward but not put back, so of several drains the earliest one
    // holds for all waiting hand-offs.
    while (limit < current && !drain_deadline_.compare_exchange_weak(current, limit)) {
    }
    flight_cv_.notify_all();
    channel_cv_.notify_all();
    // The count covers captures in the map as well as those in delivery, because each budget holds
    // its place from insert until it is destroyed.
    while (counters_->pending_records.load() != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Out of time, the collector stays connected and the worker goes on, so drain can be called
    // again with a later deadline to wait longer.
    if (counters_->pending_records.load() != 0) return false;
    disconnect();
    // Lets one caller at a time wait for and join the worker, which may be joined just once.
    std::lock_guard lock(worker_mutex_);
    if (worker_.joinable()) {
        // A join has no time limit, so the flag is polled until the deadline and the join follows
        // only when the thread is ending.
        while (!worker_done_.load() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!worker_done_.load()) return false;
        worker_.join();
        return true;
    }
    // The worker was joined earlier, or never started; what remains to be said is whether anything
    // is still in flight.
    return in_flight_records_.load() == 0;
}

CaptureCounts CollectorCore::counts() {
    CaptureCounts out;
    {
        // Items move from queued to in flight under this lock, so each is counted once.
        std::lock_guard queue(queue_mutex_);
        std::uint64_t queued = 0;
        for (const auto& item : queue_) queued = sat_add(queued, item->size);
        // Counts what has been handed to delivery. Captures still waiting in the map are not part
        // of it.
        out.pending = queue_.size() + in_flight_records_.load();
        // The reserve is included, so the bytes can be above zero while the worker builds a small
        // record.
        out.bytes = sat_add(sat_add(queued, in_flight_bytes_.load()), reserved_bytes_.load());
        out.successes = successes_.load();
        out.failures = failures_.load();
        out.overloads = overloads_.load();
    }
    out.skips = skips_.load();
    return out;
}

}  // namespace cvn::capture
