// Owns the copy of one response body on its way to the client and its hand-over at the end.
#include "capture/tee.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace cvn::capture {

namespace {

namespace asio = boost::asio;

const std::string* find_header(const std::vector<server::Header>& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() && std::ranges::equal(n, name, [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            })) {
            return &v;
        }
    }
    return nullptr;
}

// A value is read as text only when every byte is visible ASCII or a tab; otherwise it is as if
// the header were absent.
std::string_view readable_header(const std::vector<server::Header>& headers, std::string_view name) {
    const std::string* value = find_header(headers, name);
    if (value == nullptr) return {};
    for (const char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return {};
    }
    return *value;
}

// Room beyond the need that each growth of a body's buffer makes.
constexpr std::uint64_t kGrowthSlack = 4095;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The copy of one body; hands the capture over once: when the body ends, or when it is dropped
// before that (the client left and the producer was cancelled). Every byte of the buffer's
// capacity is charged to the collector's response memory; past the response limit, or when the
// memory is spent, the body goes on to a spill file when the collector has a spill directory,
// and otherwise stops being kept (the client still gets every byte).
struct TeeState {
    std::shared_ptr<CollectorCore> collector;
    std::string request_id;
    TeeClaim claim;
    RelayCapture relay;
    std::optional<std::string> deployment_id;
    bool completed = false;
    bool dropped = false;

    [[nodiscard]] std::uint64_t limit() const noexcept { return claim.memory_limit; }

    // Keeps one chunk the client received.
    void keep(std::string_view bytes) {
        if (dropped || bytes.empty()) return;
        if (claim.discard->load(std::memory_order_relaxed)) {
            // A discarded capture keeps nothing more; its spill part is finished now.
            if (relay.spilled) finish_spill_part(*std::exchange(relay.spilled, nullptr));
            dropped = true;
            return;
        }
        for (;;) {
            if (relay.spilled) {
                spill_chunk(bytes);
                return;
            }
            const std::uint64_t need = sat_add(relay.raw.size(), bytes.size());
            if (need == UINT64_MAX) {
                dropped = true;
                return;
            }
            if (need > limit()) {
                if (start_spill()) continue;
                dropped = true;
                return;
            }
            if (need <= relay.memory.bytes() && need <= relay.raw.capacity()) {
                relay.raw.append(bytes);
                return;
            }
            const Growth grown = grow(need);
            if (grown == Growth::refused && start_spill()) continue;
            if (grown != Growth::done) {
                dropped = true;
                return;
            }
            relay.raw.append(bytes);
            return;
        }
    }

    enum class Growth : std::uint8_t { done, refused, failed };
    // Grows the buffer to min(need + slack, limit), charging the growth first: refused when the
    // collector's response memory has no room for it; failed when the allocation fails or its
    // capacity cannot be charged (the buffer is then freed).
    Growth grow(std::uint64_t need) {
        const std::uint64_t target = std::min(sat_add(need, kGrowthSlack), limit());
        if (target > relay.memory.bytes() && !relay.memory.charge(target - relay.memory.bytes())) {
            return Growth::refused;
        }
        // A fresh buffer reserved once has exactly the asked capacity; reserve on a full one may double.
        std::string fresh;
        try {
            fresh.reserve(target);
        } catch (const std::bad_alloc&) {
            return Growth::failed;
        }
        fresh.append(relay.raw);
        relay.raw.swap(fresh);
        if (relay.raw.capacity() > relay.memory.bytes() &&
            !relay.memory.charge(relay.raw.capacity() - relay.memory.bytes())) {
            relay.raw = std::string();
            relay.memory.uncharge_all();
            return Growth::failed;
        }
        return Growth::done;
    }

    // Moves the body to a new spill part: the bytes kept so far go first and their memory goes
    // back. True when the part's writer took them.
    bool start_spill() {
        const auto& store = collector->part_store();
        if (!store) return false;
        auto part = create_spill_part(store->budget());
        // The split reads the file back into new parts beside it.
        part->keep_headroom();
        if (store->offer_spill(SpillMessage{SpillMessage::Kind::open, false, part, nullptr})) return false;
        std::string buffered = std::exchange(relay.raw, std::string());
        relay.memory.uncharge_all();
        relay.spilled = std::move(part);
        if (buffered.empty()) return true;
        return offer_data(std::make_shared<const std::string>(std::move(buffered)));
    }

    void spill_chunk(std::string_view bytes) {
        if (relay.spilled->incomplete.load()) {
            dropped = true;
            return;
        }
        (void)offer_data(std::make_shared<const std::string>(bytes));
    }

    // Offers one chunk to the part's writer without waiting; a refusal loses bytes of the part
    // and ends the keeping of this body.
    bool offer_data(std::shared_ptr<const std::string> bytes) {
        const auto& store = collector->part_store();
        SpillBudget& budget = *store->budget();
        const std::uint64_t n = bytes->size();
        const std::uint64_t before = budget.queued_bytes.fetch_add(n);
        if (before + n > budget.queued_limit() ||
            store->offer_spill(SpillMessage{SpillMessage::Kind::data, false, relay.spilled, std::move(bytes)})) {
            budget.queued_bytes.fetch_sub(n);
            relay.spilled->incomplete.store(true);
            dropped = true;
            return false;
        }
        return true;
    }

    // Hands the body to the capture once; true when the collector took it or the capture was
    // discarded (a later call answers true at once).
    bool complete(bool client_disconnected) {
        if (std::exchange(completed, true)) return true;
        // The permits beyond the kept bytes go back now; the rest travel with the relay.
        relay.memory.trim_permits();
        if (relay.spilled) {
            SpillMessage end{SpillMessage::Kind::finish, relay.spilled->incomplete.load(), relay.spilled, nullptr};
            if (collector->part_store()->offer_spill(std::move(end))) finish_spill_part(*relay.spilled);
        }
        relay.client_disconnected = relay.client_disconnected || client_disconnected;
        relay.truncated = relay.truncated || dropped;
        const bool kept = collector->finish_pending_relay(request_id, std::nullopt, std::move(relay),
                                                          std::move(deployment_id), false);
        return kept || claim.discard->load();
    }

    // A body without a spill directory takes response memory for a whole body before it relays
    // a byte; a closed collector lets it go on without.
    [[nodiscard]] bool needs_permits() const noexcept {
        return !collector->part_store() && !completed && relay.memory.permits() == 0;
    }

    ~TeeState() { (void)complete(true); }
};

class TeeWriter final : public server::ResponseWriter {
public:
    TeeWriter(server::ResponseWriter& inner, TeeState& state) noexcept : inner_(inner), state_(state) {}
    asio::awaitable<bool> write(std::string_view chunk) override {
        // Only what reached the client's connection: nothing once the client has gone.
        const bool sent = co_await inner_.write(chunk);
        if (sent && !state_.relay.client_disconnected) {
            state_.keep(chunk);
        } else {
            state_.relay.client_disconnected = true;
        }
        co_return sent;
    }
    void abort() noexcept override { inner_.abort(); }

private:
    server::ResponseWriter& inner_;
    TeeState& state_;
};

asio::awaitable<void> take_permits(TeeState& state) {
    if (!state.needs_permits()) co_return;
    const auto& memory = state.collector->response_memory();
    async::Permit taken = co_await memory->acquire(state.limit());
    state.relay.memory.hold_permits(std::move(taken));
}

asio::awaitable<void> run_teed(std::shared_ptr<TeeState> state, server::StreamProducer inner,
                               server::ResponseWriter& writer) {
    co_await take_permits(*state);
    TeeWriter teed(writer, *state);
    co_await inner(teed);
    // A body whose capture was lost must not reach the client whole.
    const bool kept = state->complete(false);
    if (!kept) writer.abort();
}

// A whole body that had to wait for response memory: it is kept and handed over once the
// memory is there, then written (or, when its capture was lost, cut).
asio::awaitable<void> run_whole(std::shared_ptr<TeeState> state, std::shared_ptr<const std::string> body,
                                server::ResponseWriter& writer) {
    co_await take_permits(*state);
    state->keep(*body);
    if (!state->complete(false)) {
        writer.abort();
        co_return;
    }
    (void)co_await writer.write(*body);
}

asio::awaitable<void> run_cut(server::ResponseWriter& writer) {
    writer.abort();
    co_return;
}

}  // namespace

server::Response tee_response_to_capture(const std::shared_ptr<CollectorCore>& collector, std::string_view request_id,
                                         server::Response response) {
    if (!collector || request_id.empty()) return response;
    auto claim = collector->claim_response_tee(request_id, find_header(response.headers, "x-request-id") == nullptr);
    if (!claim) return response;
    auto state = std::make_shared<TeeState>();
    state->collector = collector;
    state->request_id = std::string(request_id);
    state->claim = std::move(*claim);
    state->relay.status = response.status;
    state->relay.prepared_limit = state->claim.prepared_limit;
    state->relay.memory = MemoryReservation(collector->response_memory());
    state->relay.event_stream = readable_header(response.headers, "content-type").starts_with("text/event-stream");
    if (auto deployment = readable_header(response.headers, "x-gateway-deployment"); !deployment.empty()) {
        state->deployment_id = std::string(deployment);
    }
    if (!response.stream) {
        if (state->needs_permits()) {
            const auto& memory = collector->response_memory();
            async::Permit taken = memory->try_acquire(state->limit());
            const bool waits = !taken && !memory->closed();
            state->relay.memory.hold_permits(std::move(taken));
            if (waits) {
                auto body = std::make_shared<const std::string>(std::move(response.body));
                response.body.clear();
                response.stream = [state, body](server::ResponseWriter& writer) {
                    return run_whole(state, body, writer);
                };
                return response;
            }
        }
        state->keep(response.body);
        if (!state->complete(false)) {
            response.body.clear();
            response.stream = [](server::ResponseWriter& writer) { return run_cut(writer); };
        }
        return response;
    }
    response.stream = [state, inner = std::move(response.stream)](server::ResponseWriter& writer) {
        return run_teed(state, inner, writer);
    };
    return response;
}

ResponseClaim& ResponseClaim::operator=(ResponseClaim&& other) noexcept {
    if (this != &other) {
        abandon();
        collector_ = std::move(other.collector_);
        request_id_ = std::move(other.request_id_);
    }
    return *this;
}

server::Response ResponseClaim::answer(server::Response response) {
    auto collector = std::move(collector_);
    return tee_response_to_capture(collector, request_id_, std::move(response));
}

void ResponseClaim::abandon() noexcept {
    if (auto collector = std::move(collector_)) collector->abandon_relay_claim(request_id_);
}

}  // namespace cvn::capture
