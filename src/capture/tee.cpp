// Owns the copy of one response body on its way to the client and its hand-over at the end.
#include "capture/tee.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace cvn::capture {

namespace {

namespace asio = boost::asio;

std::string_view header_value(const std::vector<server::Header>& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() && std::ranges::equal(n, name, [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            })) {
            return v;
        }
    }
    return {};
}

// The copy of one body; hands the capture over once, at the end of the body or when dropped
// before it (the client left and the producer was cancelled).
struct TeeState {
    std::shared_ptr<CollectorCore> collector;
    std::string request_id;
    TeeClaim claim;
    RelayCapture relay;
    std::optional<std::string> deployment_id;
    bool finished = false;
    bool dropped = false;

    void copy(std::string_view bytes) {
        if (dropped) return;
        if (claim.discard->load(std::memory_order_relaxed)) {
            // A discarded capture keeps nothing more; its spill part is finished now.
            if (relay.spilled) finish_spill_part(*std::exchange(relay.spilled, nullptr));
            dropped = true;
            return;
        }
        if (relay.spilled) {
            spill(bytes);
            return;
        }
        if (relay.truncated) return;
        const std::size_t room = claim.prepared_limit > relay.raw.size() ? claim.prepared_limit - relay.raw.size() : 0;
        if (bytes.size() > room) {
            // With a spill directory a body past the memory limit goes on to a part file.
            if (start_spill()) {
                spill(bytes);
                return;
            }
            relay.raw.append(bytes.substr(0, room));
            relay.truncated = true;
            return;
        }
        relay.raw.append(bytes);
    }

    bool start_spill() {
        const auto& store = collector->part_store();
        if (!store) return false;
        auto part = create_spill_part(store->budget());
        if (store->offer_spill(SpillMessage{SpillMessage::Kind::open, false, part, nullptr})) return false;
        relay.spilled = std::move(part);
        if (!relay.raw.empty()) spill(std::exchange(relay.raw, std::string()));
        return true;
    }

    // Offers one chunk to the part's writer without waiting; a refusal loses bytes of the part.
    void spill(std::string_view bytes) {
        SpillPart& part = *relay.spilled;
        if (part.incomplete.load() || bytes.empty()) return;
        const auto& store = collector->part_store();
        SpillBudget& budget = *store->budget();
        const std::uint64_t before = budget.queued_bytes.fetch_add(bytes.size());
        if (before + bytes.size() > budget.queued_limit() ||
            store->offer_spill(SpillMessage{SpillMessage::Kind::data, false, relay.spilled,
                                            std::make_shared<const std::string>(bytes)})) {
            budget.queued_bytes.fetch_sub(bytes.size());
            part.incomplete.store(true);
        }
    }

    void finish() {
        if (std::exchange(finished, true)) return;
        if (relay.spilled) {
            SpillMessage end{SpillMessage::Kind::finish, relay.spilled->incomplete.load(), relay.spilled, nullptr};
            if (collector->part_store()->offer_spill(std::move(end))) finish_spill_part(*relay.spilled);
        }
        collector->finish_pending_relay(request_id, std::nullopt, std::move(relay), std::move(deployment_id), false);
    }

    ~TeeState() {
        if (!finished) {
            relay.client_disconnected = true;
            finish();
        }
    }
};

class TeeWriter final : public server::ResponseWriter {
public:
    TeeWriter(server::ResponseWriter& inner, TeeState& state) noexcept : inner_(inner), state_(state) {}
    asio::awaitable<bool> write(std::string_view chunk) override {
        // Only what reached the client's connection: nothing once the client has gone.
        const bool sent = co_await inner_.write(chunk);
        if (sent && !state_.relay.client_disconnected) {
            state_.copy(chunk);
        } else {
            state_.relay.client_disconnected = true;
        }
        co_return sent;
    }

private:
    server::ResponseWriter& inner_;
    TeeState& state_;
};

asio::awaitable<void> run_teed(std::shared_ptr<TeeState> state, server::StreamProducer inner,
                               server::ResponseWriter& writer) {
    TeeWriter teed(writer, *state);
    co_await inner(teed);
    state->finish();
}

}  // namespace

server::Response tee_response_to_capture(const std::shared_ptr<CollectorCore>& collector, std::string_view request_id,
                                         server::Response response) {
    if (!collector || request_id.empty()) return response;
    auto claim = collector->claim_response_tee(request_id);
    if (!claim) return response;
    auto state = std::make_shared<TeeState>();
    state->collector = collector;
    state->request_id = std::string(request_id);
    state->claim = std::move(*claim);
    state->relay.status = response.status;
    state->relay.prepared_limit = state->claim.prepared_limit;
    state->relay.event_stream = header_value(response.headers, "content-type").starts_with("text/event-stream");
    if (auto deployment = header_value(response.headers, "x-gateway-deployment"); !deployment.empty()) {
        state->deployment_id = std::string(deployment);
    }
    if (!response.stream) {
        state->copy(response.body);
        state->finish();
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
