// Owns the batched collector's construction and its destination: each capture made into one
// update (a record text or a split with its parts) and its Python object, groups of updates
// offered to the sink, one acknowledgement per update.
#include <algorithm>

#include "capture/collector.hpp"
#include "capture/record.hpp"
#include "capture/split.hpp"
#include "json/reader.hpp"

namespace cvn::capture {

namespace {

constexpr std::uint64_t kBatchPreparation = 10'502'144;  // 10 MiB + 16 KiB
constexpr std::size_t kBatchRecords = 64;
// 2 MiB (2 × 1,048,576).
constexpr std::uint64_t kBatchBytes = 2'097'152;
constexpr auto kWindow = std::chrono::milliseconds(10);

class BatchDestination final : public Destination {
public:
    BatchDestination(CollectorCore::BatchSink sink, CollectorCore::BatchOptions options,
                     std::shared_ptr<PartStore> part_store, std::uint64_t record_limit)
        : sink_(std::move(sink)), options_(options), part_store_(std::move(part_store)), record_limit_(record_limit) {}

    [[nodiscard]] Grouping grouping() const noexcept override { return {kBatchRecords, kBatchBytes, kWindow}; }
    // A waiting hand-off hears its update's answer once it is committed or given up.
    [[nodiscard]] bool answers_first_offer() const noexcept override { return false; }

    // Encodes the capture, then has the sink build its object in the same update. `form` is
    // assigned only once both have succeeded, so a failed capture leaves the caller's pointer as
    // it was.
    Made make(PendingCapture& c, std::unique_ptr<Form>& form) override {
        auto update = encode_sink_record(c);
        if (!update || !sink_.make(*update)) return Made::failed;
        auto made = std::make_unique<Update>();
        made->size = update->size;
        made->update = std::move(*update);
        form = std::move(made);
        return Made::ready;
    }

    // The downcast holds because `make` creates no form other than `Update`. The sink gets
    // pointers into those forms, so the group must stay alive until `offer` returns; its answer,
    // including an empty optional, is passed on unchanged.
    std::optional<std::vector<bool>> deliver(std::span<Form* const> group, std::uint64_t&) override {
        std::vector<SinkUpdate*> updates;
        updates.reserve(group.size());
        for (Form* form : group) updates.push_back(&static_cast<Update*>(form)->update);
        return sink_.offer(updates);
    }

private:
    struct Update final : Form {
        SinkUpdate update;
    };

    std::optional<SinkUpdate> encode_sink_record(PendingCapture& c) {
        const bool reference = options_.completion_references && c.checkpointed && c.response;
        // A response kept in a spill file, and a wire body kept aside as text, reach the sink only
        // through a split.
        const bool spilled = c.response && std::holds_alternative<records::SpilledResponse>(*c.response);
        // First choice is one self-contained text. A capture that fails the validity check, the
        // write or the UTF-8 check isn't given up here: it falls through to the split below.
        if (!spilled && !c.messages_part && !c.wire_request_text && is_valid_capture_record(c)) {
            RecordBuffer buffer(record_limit_);
            if (write_capture_record(c, buffer, reference) && json::is_valid_utf8(buffer.view())) {
                SinkUpdate update;
                update.text = buffer.release();
                update.size = update.text.size();
                return update;
            }
        }
        // Without spill configuration there is no part store, so a capture that can't go as plain
        // text ends as `Made::failed`.
        if (!part_store_) return std::nullopt;
        auto split = split_capture_record(c, *part_store_, record_limit_);
        if (!split) return std::nullopt;
        SinkUpdate update;
        update.split = true;
        // Read before the next line moves the record text away. It counts the record alone, not
        // the parts.
        update.size = split->record.size();
        update.text = std::move(split->record);
        update.marker_key = std::move(split->marker_key);
        update.parts = std::move(split->parts);
        return update;
    }

    CollectorCore::BatchSink sink_;
    CollectorCore::BatchOptions options_;
    std::shared_ptr<PartStore> part_store_;
    std::uint64_t record_limit_;
};

}  // namespace

// The spill store is started only when `c.spill` is set and stays null otherwise. Spill bounds are
// checked before the budget is opened, and the first failing step returns its error.
std::expected<std::shared_ptr<CollectorCore>, std::string> CollectorCore::open_batched(
    const records::Configuration& c, BatchSink sink, BatchOptions options) {
    std::shared_ptr<PartStore> store;
    if (c.spill) {
        if (!spill_bounds_hold(*c.spill)) return std::unexpected(std::string("invalid capture spill bounds"));
        auto budget = SpillBudget::open(*c.spill);
        if (!budget) return std::unexpected(std::move(budget.error()));
        auto started = PartStore::start(std::move(*budget), *c.spill);
        if (!started) return std::unexpected(std::move(started.error()));
        store = std::move(*started);
    }
    auto reserve = check_bounds(c, kBatchPreparation);
    if (!reserve) return std::unexpected(std::move(reserve.error()));
    // `store` is copied here and moved only in the next statement, so the destination and the
    // collector share one store.
    auto destination =
        std::make_unique<BatchDestination>(std::move(sink), options, store, c.delivery.maximum_record_bytes);
    return open_destination(c, *reserve, std::move(destination), std::move(store));
}

// Moves large messages out to a background job and returns the slot where the part will appear, or
// null when the request stays whole. With a record limit of 1,000,000, a size of 500,000 stays and
// 500,001 is offered. Call it only on a collector that has a part store.
std::shared_ptr<MessagesPartSlot> CollectorCore::offer_messages_part(CaptureRequest& r, std::uint64_t size) {
    if (size <= config_.delivery.maximum_record_bytes / 2 || !r.context) return nullptr;
    const json::Value* request = r.context->find("request");
    // The job repeats these lookups without checking them, so they must succeed here first.
    if (request == nullptr || !request->is_object() || request->find("messages") == nullptr) return nullptr;
    auto slot = std::make_shared<MessagesPartSlot>();
    // The job writes from the context as it came; the capture keeps a copy without the messages.
    std::shared_ptr<const json::Value> context = r.context;
    auto budget = part_store_->budget();
    // Captures shared pointers by value, so the job doesn't depend on this call's lifetime. The
    // bytes are given back before publishing, so whoever sees the slot filled finds them already
    // released. A failed write publishes null, so the slot is answered either way.
    auto job = [context, slot, budget, size] {
        auto part = create_spill_part(budget);
        const bool ok = write_messages_part(*context->find("request")->find("messages"), part);
        budget->part_job_bytes.fetch_sub(size);
        slot->publish(ok ? std::move(part) : nullptr);
    };
    // The request's context is replaced only after the job is accepted; on refusal it still holds
    // its messages.
    if (!part_store_->offer_part_job(size, std::move(job))) return nullptr;
    r.context = std::make_shared<json::Value>(clone_context_without_messages(*context));
    return slot;
}

}  // namespace cvn::capture
