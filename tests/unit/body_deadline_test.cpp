// The routes that race their request body against the request deadline: the transport's own
// whole-body timeout falls at the same instant and may end the read first, which is still the
// deadline's answer, never "too large".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "route_audio.hpp"
#include "route_decisions.hpp"
#include "support/fake_control_plane.hpp"
#include "support/loopback_http.hpp"
#include "support/route_state.hpp"

namespace cvn {
namespace {

namespace asio = boost::asio;

// A body whose first piece arrives and whose read then fails as the transport failed it.
class FailingBody final : public server::BodyStream {
public:
    explicit FailingBody(server::BodyError error) : error_(error) {}
    asio::awaitable<std::expected<std::string, server::BodyError>> next() override {
        if (!sent_) {
            sent_ = true;
            co_return std::string("{");
        }
        co_return std::unexpected(error_);
    }

private:
    server::BodyError error_;
    bool sent_ = false;
};

using Handler = asio::awaitable<server::Response> (*)(server::GatewayState, server::Request&, server::PathParams);

TEST(BodyDeadline, ABodyTheTransportTimedOutIsAnsweredAsLate) {
    struct Case {
        const char* name;
        Handler handler;
        const char* path;
        server::BodyError error;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"speech", route_audio::handle_audio_speech, "/v1/audio/speech", server::BodyError::timed_out, 408,
         "request_timeout"},
        {"transcription", route_audio::handle_audio_transcriptions, "/v1/audio/transcriptions",
         server::BodyError::timed_out, 408, "request_timeout"},
        {"decisions", route_decisions::handle_decisions, "/v1/decisions", server::BodyError::timed_out, 503,
         "deadline_exceeded"},
        // Any other failed read keeps its answer.
        {"speech, bad framing", route_audio::handle_audio_speech, "/v1/audio/speech", server::BodyError::malformed,
         413, "request_too_large"},
        {"decisions, bad framing", route_decisions::handle_decisions, "/v1/decisions", server::BodyError::malformed,
         413, "request_too_large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::Runtime runtime;
        auto plane = std::make_shared<test_support::FakeControlPlane>();
        plane->answer("authenticate", test_support::text("{}"));
        server::GatewayState state = test_support::route_state(runtime.client(), plane);
        server::Request request;
        request.method = "POST";
        request.target = c.path;
        request.headers = server::Headers(std::vector<server::Header>{
            {"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}});
        request.body = std::make_unique<FailingBody>(c.error);
        const server::Response response = runtime.run(c.handler(std::move(state), request, {}));
        EXPECT_EQ(response.status, c.status);
        EXPECT_NE(response.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << response.body;
    }
}

}  // namespace
}  // namespace cvn
