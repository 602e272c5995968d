// Owns the batched collector's construction and its delivery worker: groups of updates offered
// to the sink, one acknowledgement per update, refused updates offered again with back-off.
#include <pthread.h>

#include <algorithm>

#include "capture/collector.hpp"
#include "capture/record.hpp"
#include "capture/split.hpp"
#include "json/reader.hpp"

namespace cvn::capture {

namespace {

constexpr std::uint64_t kBatchPreparation = 10'502'144;  // 10 MiB + 16 KiB
constexpr std::size_t kBatchRecords = 64;
constexpr std::uint64_t kBatchBytes = 2'097'152;
constexpr auto kWindow = std::chrono::milliseconds(10);
constexpr auto kIdleWait = std::chrono::milliseconds(100);
constexpr auto kFirstBackoff = std::chrono::milliseconds(25);
constexpr auto kLastBackoff = std::chrono::milliseconds(1000);

}  // namespace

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
    std::shared_ptr<CollectorCore> core(new CollectorCore(c, *reserve, nullptr));
    core->batch_sink_ = std::move(sink);
    core->batch_options_ = options;
    core->part_store_ = std::move(store);
    try {
        core->worker_ = std::thread([raw = core.get()] { raw->run_batched_worker(); });
    } catch (const std::system_error&) {
        return std::unexpected(std::string("cannot start capture delivery worker"));
    }
    return core;
}

void CollectorCore::offer_messages_part(PendingCapture& c) {
    const std::uint64_t estimate = c.request_size;
    if (estimate <= config_.delivery.maximum_record_bytes / 2 || !c.request.context) return;
    const json::Value* request = c.request.context->find("request");
    if (request == nullptr || !request->is_object() || request->find("messages") == nullptr) return;
    auto slot = std::make_shared<MessagesPartSlot>();
    std::shared_ptr<const json::Value> context = c.request.context;
    auto budget = part_store_->budget();
    auto job = [context, slot, budget, estimate] {
        auto part = create_spill_part(budget);
        const bool ok = write_messages_part(*context->find("request")->find("messages"), part);
        budget->part_job_bytes.fetch_sub(estimate);
        slot->publish(ok ? std::move(part) : nullptr);
    };
    if (part_store_->offer_part_job(estimate, std::move(job))) c.messages_part = std::move(slot);
}

// One capture in the worker's hands. Its in-flight share and its waiter's answer are given back
// exactly once, when the element goes, whatever path removes it.
struct CollectorCore::Element {
    CollectorCore* core = nullptr;
    std::unique_ptr<Item> item;
    std::shared_ptr<Reply> reply;
    std::optional<SinkUpdate> update;
    // The capture's pending budget outlives its body: the record counts as pending until it is
    // committed or given up.
    std::shared_ptr<PendingBudget> budget;
    bool delivered = false;

    Element(CollectorCore* owner, std::unique_ptr<Item> taken, std::shared_ptr<Reply> waiter)
        : core(owner), item(std::move(taken)), reply(std::move(waiter)) {}
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    ~Element() {
        const std::uint64_t size = item ? item->size : 0;
        async::OneShot<bool>::Sender acknowledgement;
        if (item) acknowledgement = std::move(item->acknowledgement);
        // The capture (and its pending budget) goes before the in-flight share is given back.
        item.reset();
        update.reset();
        budget.reset();
        core->release_in_flight(size);
        if (reply) reply->give(delivered);
        if (!acknowledgement.empty()) (void)acknowledgement.send(delivered);
    }
};

CollectorCore::Wait CollectorCore::wait_message(Clock::time_point until, std::unique_ptr<Item>& item,
                                                std::shared_ptr<Reply>& reply) {
    std::unique_lock channel(channel_mutex_);
    channel_cv_.wait_until(channel, until, [&] { return !channel_.empty() || !connected_; });
    if (!channel_.empty()) {
        Message m = std::move(channel_.front());
        channel_.pop_front();
        channel_cv_.notify_all();
        item = std::move(m.item);
        reply = std::move(m.reply);
        return Wait::message;
    }
    return connected_ ? Wait::timeout : Wait::disconnected;
}

std::optional<SinkUpdate> CollectorCore::encode_sink_record(PendingCapture& c) {
    const bool reference = batch_options_.completion_references && c.checkpointed && c.response;
    // A response kept in a spill file reaches the sink only through a split.
    const bool spilled = c.response && std::holds_alternative<records::SpilledResponse>(*c.response);
    if (!spilled && !c.messages_part && is_valid_capture_record(c)) {
        RecordBuffer buffer(config_.delivery.maximum_record_bytes);
        if (write_capture_record(c, buffer, reference) && json::is_valid_utf8(buffer.view())) {
            SinkUpdate update;
            update.text = buffer.release();
            update.size = update.text.size();
            return update;
        }
    }
    if (!part_store_) return std::nullopt;
    auto split = split_capture_record(c, *part_store_, config_.delivery.maximum_record_bytes);
    if (!split) return std::nullopt;
    SinkUpdate update;
    update.split = true;
    update.size = split->record.size();
    update.text = std::move(split->record);
    update.marker_key = std::move(split->marker_key);
    update.parts = std::move(split->parts);
    return update;
}

std::optional<SinkUpdate> CollectorCore::encode_update(PendingCapture& c) {
    prepare_record(c);
    auto update = encode_sink_record(c);
    if (!update && c.logprobs) {
        // The log probabilities are the one member a record can do without.
        std::optional<LogprobsAccumulator> logprobs = std::move(c.logprobs);
        c.logprobs.reset();
        update = encode_sink_record(c);
        if (!update) c.logprobs = std::move(logprobs);
    }
    if (!update || !batch_sink_.make(*update)) return std::nullopt;
    return update;
}

void CollectorCore::run_batched_worker() {
    pthread_setname_np(pthread_self(), "cvn-capture");
    std::vector<std::unique_ptr<Element>> batch;
    auto backoff = kFirstBackoff;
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
        if (Clock::now() - last_sweep >= std::chrono::seconds(1)) {
            {
                std::lock_guard lock(map_mutex_);
                expire_locked(Clock::now());
            }
            last_sweep = Clock::now();
        }
        if (batch.empty() && !take()) {
            std::unique_ptr<Item> item;
            std::shared_ptr<Reply> reply;
            const Wait got = wait_message(Clock::now() + kIdleWait, item, reply);
            if (got == Wait::disconnected) {
                std::lock_guard queue(queue_mutex_);
                if (queue_.empty()) break;
                continue;
            }
            if (!item) continue;
            append(std::move(item), std::move(reply));
        }

        reserved_bytes_.store(reserve_);
        const auto window = Clock::now() + kWindow;
        std::uint64_t sum = 0;
        for (const auto& e : batch) {
            if (e->update) sum = sat_add(sum, e->update->size);
        }
        std::size_t index = 0;
        for (bool filling = true; filling;) {
            for (; index < batch.size(); ++index) {
                Element& e = *batch[index];
                if (e.update || sum >= kBatchBytes) continue;
                std::optional<SinkUpdate> update;
                try {
                    update = encode_update(*e.item->capture);
                } catch (...) {
                    update.reset();
                }
                if (!update) {
                    // A record that can never be written is counted once and dropped, so it
                    // never holds the captures behind it.
                    failures_.fetch_add(1);
                    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(index));
                    filling = false;
                    break;
                }
                sum = sat_add(sum, update->size);
                e.update = std::move(update);
                e.budget = std::move(e.item->capture->budget);
                e.item->capture.reset();
            }
            if (!filling || batch.size() >= kBatchRecords || sum >= kBatchBytes) break;
            if (take()) continue;
            std::unique_ptr<Item> item;
            std::shared_ptr<Reply> reply;
            if (wait_message(window, item, reply) != Wait::message) break;
            if (item) append(std::move(item), std::move(reply));
        }

        std::vector<SinkUpdate*> offered;
        for (const auto& e : batch) {
            if (e->update) offered.push_back(&*e->update);
        }
        std::optional<std::vector<bool>> acks;
        if (!offered.empty()) {
            try {
                acks = batch_sink_.offer(offered);
            } catch (...) {
                acks.reset();
            }
            if (acks && acks->size() != offered.size()) acks.reset();
        }
        bool any = false;
        std::size_t answer = 0;
        std::vector<std::unique_ptr<Element>> committed;
        std::erase_if(batch, [&](std::unique_ptr<Element>& e) {
            if (!e->update) return false;
            const bool ok = acks && (*acks)[answer++];
            (ok ? successes_ : failures_).fetch_add(1);
            // A refused checkpoint is answered at once: its request has failed.
            if (!ok) return e->item->is_checkpoint();
            e->delivered = true;
            any = true;
            committed.push_back(std::move(e));
            return true;
        });
        // The reservation goes before the waiters hear their answers, so a settle that returns
        // sees the counts without it.
        if (batch.empty()) reserved_bytes_.store(0);
        committed.clear();
        if (batch.empty()) {
            backoff = kFirstBackoff;
            continue;
        }
        bool closed = false;
        {
            std::lock_guard channel(channel_mutex_);
            closed = !connected_;
        }
        if (closed && Clock::now() >= wait_limit()) {
            // Past a drain's deadline nobody waits for the refused records any more.
            batch.clear();
            reserved_bytes_.store(0);
            continue;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(backoff, std::max<Clock::duration>(
                                                                           wait_limit() - Clock::now(), Clock::duration(0))));
        backoff = any ? kFirstBackoff : std::min(backoff * 2, kLastBackoff);
    }
    reserved_bytes_.store(0);
    worker_done_.store(true);
}

}  // namespace cvn::capture
