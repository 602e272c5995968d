// The audio routes' handler without an interpreter: a scripted control plane and a loopback
// provider. What a request holds of the shared state it gives back, whichever way it ends.
#include "route_audio.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <future>
#include <thread>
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

// Sends one complete 200 reply and hands back what the write reports. The recorded request is
// ignored, so the reply is the same whatever the handler sent upstream.
asio::awaitable<bool> answer_audio(test_support::tcp::socket& s, const Recorded&) {
    co_return co_await test_support::write_all(s, test_support::response(200, "ID3-audio", "content-type: audio/mpeg\r\n"));
}

// The provider's failure is a well-formed 503 with an error body, not a dropped connection. The
// test below expects the route to turn it into its own 502.
asio::awaitable<bool> answer_busy(test_support::tcp::socket& s, const Recorded&) {
    co_return co_await test_support::write_all(s, test_support::response(503, R"({"error":{"message":"busy"}})"));
}

// Builds the admission reply with a single route entry and one attempt allowed in total, so a
// failed attempt has no second deployment to go to. The input_characters value of 5 matches
// "Hello". The url is pasted in without JSON escaping, so it must hold no quotes or backslashes.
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
        // Two kinds of reply are set up for start_attempt: attempt att-1 at route depth 0, the
        // index of the sole route entry, and one that reports the route as exhausted.
        plane->script("start_attempt", {text(R"({"attempt_id":"att-1","route_depth":0})")});
        plane->answer("start_attempt", text(R"({"exhausted":true})"));
        plane->answer("sign_dispatch", text(R"({"headers":{}})"));
        plane->answer("settle", text("{}"));
        plane->answer("abandon", text("{}"));
        auto client = runtime.client();
        // The baseline is read after the runtime has handed out the client, so references held
        // outside the request are already counted. Comparing with it, rather than with 1, isolates
        // what the request adds.
        const long before = client.use_count();
        {
            // The inner block matters: state, request and response must all be destroyed before
            // the count is read again, or a reference still held by one of these locals would look
            // like a leak.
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

// A mono 16-bit PCM WAV of one second at 8 kHz, base64 for the JSON form.
std::string one_second_wav_base64() {
    std::string out = "RIFF";
    // Appends the low bytes of v, least significant first, as WAV requires. For example, put(8000,
    // 4) takes 0x1F40 and appends 40 1F 00 00.
    const auto put = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    // The RIFF size leaves out the first 8 bytes of the file: 44 header bytes plus 16000 data
    // bytes, less 8, gives 16036.
    put(36 + 16000, 4);
    out += "WAVEfmt ";
    // The fields in order: format chunk size 16, PCM format 1, one channel, 8000 samples a second,
    // 16000 bytes a second, 2 bytes a frame, 16 bits a sample. The 16000 data bytes at that byte
    // rate make exactly one second.
    put(16, 4), put(1, 2), put(1, 2), put(8000, 4), put(16000, 4), put(2, 2), put(16, 2);
    out += "data";
    put(16000, 4);
    out.append(16000, '\0');
    // Base64 turns each 3 bytes, rounded up, into 4 characters: 16044 bytes give 5348 groups and
    // 21392 characters. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
    // terminator, and returns the length without it.
    std::string text((out.size() + 2) / 3 * 4, '\0');
    text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                         reinterpret_cast<const unsigned char*>(out.data()),
                                                         static_cast<int>(out.size()))));
    return text;
}

server::Request transcription(std::string body, std::string content_type = "application/json") {
    server::Request request;
    request.method = "POST";
    request.target = "/v1/audio/transcriptions";
    request.headers = server::Headers(
        std::vector<server::Header>{{"Authorization", "Bearer sk-test"}, {"Content-Type", std::move(content_type)}});
    request.body = std::make_unique<server::WholeBody>(std::move(body));
    return request;
}

// What the transcription route refuses before its admission: a request to stream (in either
// form; the SDKs would read the JSON answer as an empty stream and lose the transcript), and an
// upload whose probe finished after the request deadline (408, not "could not be measured").
// One that passes reaches the admission, which here refuses it with its own 403.
TEST(AudioHandler, TranscriptionsRefuseBeforeAdmissionWhatTheyCannotServe) {
    const std::string wav = one_second_wav_base64();
    const std::string form_boundary = "b0undary";
    // Builds a two-part form with the stream field ahead of the file. The file is only the four
    // bytes RIFF, which is no complete WAV, so the expected 400 has to name stream rather than the
    // audio.
    const auto form = [&](std::string_view stream) {
        return "--" + form_boundary + "\r\nContent-Disposition: form-data; name=\"stream\"\r\n\r\n" + std::string(stream) +
               "\r\n--" + form_boundary +
               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\nRIFF\r\n--" +
               form_boundary + "--\r\n";
    };
    struct Case {
        const char* name;
        std::string body;
        std::string content_type;
        bool probe_late;  // the probe's pool runs it only after the deadline
        int status;
        const char* fragment;
    };
    const std::string multipart = "multipart/form-data; boundary=" + form_boundary;
    const std::string audio = R"("input_audio":{"data":")" + wav + R"(","format":"wav"})";
    // The form value " True " counts as true despite its spaces and capital, while an explicit
    // JSON false goes through to the 403. The fragments tell apart refusals by their body as well
    // as by status.
    const std::vector<Case> cases = {
        {"JSON stream true", "{\"stream\":true," + audio + "}", "application/json", false, 400, R"("param":"stream")"},
        {"form stream true", form(" True "), multipart, false, 400, R"("param":"stream")"},
        {"stream false", "{\"stream\":false," + audio + "}", "application/json", false, 403, "denied"},
        {"probe after the deadline", "{" + audio + "}", "application/json", true, 408, "request_timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::Runtime runtime;
        auto plane = std::make_shared<FakeControlPlane>();
        plane->answer("authenticate", text("{}"));
        PublicError denied = build_public_error(403, "denied", "denied", "permission_error");
        plane->answer("admit_transcription", test_support::failure(denied));
        server::GatewayState state = test_support::route_state(runtime.client(), plane);
        // No thread runs this context, so work posted to it stays queued until the loop below
        // polls. That lets the test decide when the probe runs.
        asio::io_context pool;  // the blocking pool, run by hand
        state.blocking = pool.get_executor();
        // The late case sleeps 900ms against a 600ms deadline, so the probe cannot start until
        // about 300ms too late. The other cases get 60s, so that the deadline plays no part in
        // them.
        state.request_timeout = c.probe_late ? 600ms : 60s;
        server::Request request = transcription(c.body, c.content_type);
        auto answer = asio::co_spawn(asio::make_strand(runtime.context()),
                                     handle_audio_transcriptions(std::move(state), request, {}), asio::use_future);
        if (c.probe_late) std::this_thread::sleep_for(900ms);
        // The probe, if it was started; then its result goes back.
        while (answer.wait_for(10ms) != std::future_status::ready) {
            pool.poll();
            pool.restart();
        }
        const server::Response response = answer.get();
        EXPECT_EQ(response.status, c.status);
        EXPECT_NE(response.body.find(c.fragment), std::string::npos) << response.body;
        // The admission must be called once for the request that passes and not at all for a 400
        // or 408, which shows the refusal came first and was not merely reported in its place.
        EXPECT_EQ(plane->of("admit_transcription").size(), c.status == 403 ? 1u : 0u);
    }
}

}  // namespace
}  // namespace cvn::route_audio
