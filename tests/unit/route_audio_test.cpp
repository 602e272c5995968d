// The audio routes' handler without an interpreter: a scripted control plane and a loopback
// provider. What a request holds of the shared state it gives back, whichever way it ends.
#include "route_audio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "async/fifo_semaphore.hpp"
#include "support/fake_control_plane.hpp"
#include "support/loopback_http.hpp"
#include "support/route_state.hpp"

namespace cvn::route_audio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeControlPlane;
using test_support::Recorded;
using test_support::text;

asio::awaitable<bool> answer_audio(test_support::tcp::socket& s, const Recorded&) {
    co_return co_await test_support::write_all(s, test_support::response(200, "ID3-audio", "content-type: audio/mpeg\r\n"));
}

asio::awaitable<bool> answer_busy(test_support::tcp::socket& s, const Recorded&) {
    co_return co_await test_support::write_all(s, test_support::response(503, R"({"error":{"message":"busy"}})"));
}

std::string speech_admission(const std::string& url) {
    return R"({"request_id":"req-a1","alias":"gw-tts","alias_revision_id":"rev-1","exact_model_id":"tts-up",)"
           R"("route_reason":"test","route":[{"provider":"fake","deployment_id":"dep-1","dialect":"openai_compatible",)"
           R"("url":")" + url + R"(","headers":{},"timeout_seconds":30,"idempotency_key":"idem-1",)"
           R"("upstream_payload":{"model":"tts-1","input":"Hello","voice":"alloy"}}],)"
           R"("billing_modes":["characters"],"input_characters":5,"maximum_audio_milli":10000,)"
           R"("token_ceilings":[null],"maximum_total_attempts":1,"maximum_same_deployment_attempts":1})";
}

TEST(AudioHandler, ARequestGivesBackEveryReferenceToTheUpstreamClient) {
    struct Case {
        const char* name;
        test_support::Script provider;
        int status;
    };
    const Case cases[] = {{"served", answer_audio, 200}, {"provider failed", answer_busy, 502}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TestServer provider{c.provider};
        test_support::Runtime runtime;
        auto plane = std::make_shared<FakeControlPlane>();
        plane->answer("authenticate", text("{}"));
        plane->answer("admit_speech", text(speech_admission(provider.url("/speech"))));
        plane->script("start_attempt", {text(R"({"attempt_id":"att-1","route_depth":0})")});
        plane->answer("start_attempt", text(R"({"exhausted":true})"));
        plane->answer("sign_dispatch", text(R"({"headers":{}})"));
        plane->answer("settle", text("{}"));
        plane->answer("abandon", text("{}"));
        auto client = runtime.client();
        const long before = client.use_count();
        {
            server::GatewayState state = test_support::route_state(client, plane);
            server::Request request;
            request.method = "POST";
            request.target = "/v1/audio/speech";
            request.headers = server::Headers(std::vector<server::Header>{{"Authorization", "Bearer sk-test"}});
            request.body = std::make_unique<server::WholeBody>(R"({"model":"gw-tts","input":"Hello"})");
            const server::Response response = runtime.run(handle_audio_speech(std::move(state), request, {}));
            EXPECT_EQ(response.status, c.status);
        }
        // Every copy the request made is gone, and none was released twice.
        EXPECT_EQ(client.use_count(), before);
    }
}

}  // namespace
}  // namespace cvn::route_audio
