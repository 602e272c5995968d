// The response tee: a model route's response, as its bytes go to the client, copied into the
// pending capture of its request id and handed over when the body ends.
#pragma once

#include <memory>
#include <string>

#include "capture/collector.hpp"
#include "server.hpp"

namespace cvn::capture {

// Without a collector, or without a pending capture for the request id, the response passes
// through unchanged. A capture's response is claimed once.
[[nodiscard]] server::Response tee_response_to_capture(const std::shared_ptr<CollectorCore>& collector,
                                                       std::string_view request_id, server::Response response);

// A model route's hold on its capture's response from admission to its answer: the answer goes
// through the tee; a route dropped before it answered (its client left) hands the capture on
// with nothing of the response, so that it does not wait for its time to live.
class ResponseClaim {
public:
    ResponseClaim() = default;
    ResponseClaim(std::shared_ptr<CollectorCore> collector, std::string request_id)
        : collector_(std::move(collector)), request_id_(std::move(request_id)) {}
    ResponseClaim(ResponseClaim&& other) noexcept
        : collector_(std::move(other.collector_)), request_id_(std::move(other.request_id_)) {}
    ResponseClaim& operator=(ResponseClaim&& other) noexcept;
    ResponseClaim(const ResponseClaim&) = delete;
    ResponseClaim& operator=(const ResponseClaim&) = delete;
    ~ResponseClaim() { abandon(); }

    // The answer, teed into the capture (unchanged without one); the claim ends.
    [[nodiscard]] server::Response answer(server::Response response);

private:
    void abandon() noexcept;
    std::shared_ptr<CollectorCore> collector_;
    std::string request_id_;
};

}  // namespace cvn::capture
