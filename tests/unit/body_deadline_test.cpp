// Every route that reads a body, handed a body the transport timed out (stalled, or not whole by
// its deadline): each gives its own timeout answer in its own dialect, never "too large" or
// "malformed"; a body with bad framing keeps the route's answer for an unreadable body.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "route_audio.hpp"
#include "route_batches.hpp"
#include "route_chat.hpp"
#include "route_decisions.hpp"
#include "route_direct.hpp"
#include "route_messages.hpp"
#include "route_responses.hpp"
#include "support/fake_control_plane.hpp"
#include "support/loopback_http.hpp"
#include "support/route_state.hpp"

namespace cvn {
namespace {

namespace asio = boost::asio;

// A body whose first piece arrives and whose read then fails as the transport failed it.
class FailingBody final : public server::BodyStream {
public:
    FailingBody(server::BodyError error, std::string first) : error_(error), first_(std::move(first)) {}
    asio::awaitable<std::expected<std::string, server::BodyError>> next() override {
        if (!sent_) {
            sent_ = true;
            co_return first_;
        }
        co_return std::unexpected(error_);
    }

private:
    server::BodyError error_;
    std::string first_;
    bool sent_ = false;
};

// A form that breaks off inside its file part.
constexpr const char* kInsideTheFile =
    "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\nRIFF";

using Handler = asio::awaitable<server::Response> (*)(server::GatewayState, server::Request&, server::PathParams);

TEST(BodyDeadline, ABodyTheTransportTimedOutIsAnsweredAsLateOnEveryRoute) {
    struct Case {
        const char* name;
        Handler handler;
        const char* path;
        server::BodyError error;
        int status;
        const char* fragment;  // of the answer's body
        const char* content_type = "application/json";
        const char* first = "{";  // what arrives before the read fails
    };
    constexpr const char* kLate = "The request body did not arrive before the request deadline.";
    constexpr const char* kAudioLate = "The audio upload did not arrive before the request deadline.";
    constexpr const char* kForm = "multipart/form-data; boundary=b";
    using server::BodyError;
    const Case cases[] = {
        {"chat", route_chat::handle_chat_completions, "/v1/chat/completions", BodyError::timed_out, 408, kLate},
        {"messages", route_messages::handle_messages, "/v1/messages", BodyError::timed_out, 408,
         R"({"type":"error","error":{"type":"invalid_request_error","message":"The request body did not arrive)"},
        {"count tokens", route_messages::handle_count_tokens, "/v1/messages/count_tokens", BodyError::timed_out, 408,
         kLate},
        {"responses", route_responses::handle_responses, "/v1/responses", BodyError::timed_out, 408, kLate},
        {"images", route_direct::handle_images_generations, "/v1/images/generations", BodyError::timed_out, 408,
         kLate},
        {"embeddings", route_direct::handle_embeddings, "/v1/embeddings", BodyError::timed_out, 408, kLate},
        {"decisions", route_decisions::handle_decisions, "/v1/decisions", BodyError::timed_out, 503,
         "\"code\":\"deadline_exceeded\""},
        {"halvorn", route_decisions::handle_halvorn, "/v1/halvorn", BodyError::timed_out, 503,
         "\"code\":\"deadline_exceeded\""},
        {"speech", route_audio::handle_audio_speech, "/v1/audio/speech", BodyError::timed_out, 408, kAudioLate},
        {"transcription", route_audio::handle_audio_transcriptions, "/v1/audio/transcriptions", BodyError::timed_out,
         408, kAudioLate},
        {"transcription form", route_audio::handle_audio_transcriptions, "/v1/audio/transcriptions",
         BodyError::timed_out, 408, kAudioLate, kForm},
        {"batch create", route_batches::handle_batch_create, "/v1/batches", BodyError::timed_out, 408, kLate},
        {"file upload", route_batches::handle_file_create, "/v1/files", BodyError::timed_out, 408, kLate, kForm},
        // The same inside a file part, and a part past the limit is too large there too.
        {"transcription form, inside the file", route_audio::handle_audio_transcriptions, "/v1/audio/transcriptions",
         BodyError::timed_out, 408, kAudioLate, kForm, kInsideTheFile},
        {"transcription form, too large inside the file", route_audio::handle_audio_transcriptions,
         "/v1/audio/transcriptions", BodyError::too_large, 413, "\"code\":\"request_too_large\"", kForm, kInsideTheFile},
        {"file upload, inside the file", route_batches::handle_file_create, "/v1/files", BodyError::timed_out, 408,
         kLate, kForm, kInsideTheFile},
        // Any other failed read keeps its answer.
        {"chat, bad framing", route_chat::handle_chat_completions, "/v1/chat/completions", BodyError::malformed, 413,
         "\"code\":\"request_too_large\""},
        {"speech, bad framing", route_audio::handle_audio_speech, "/v1/audio/speech", BodyError::malformed, 413,
         "\"code\":\"request_too_large\""},
        {"decisions, bad framing", route_decisions::handle_decisions, "/v1/decisions", BodyError::malformed, 413,
         "\"code\":\"request_too_large\""},
        {"transcription form, cut", route_audio::handle_audio_transcriptions, "/v1/audio/transcriptions",
         BodyError::closed, 400, "The multipart upload is malformed or truncated.", kForm},
        {"file upload, cut", route_batches::handle_file_create, "/v1/files", BodyError::closed, 400,
         "The multipart upload is malformed or truncated.", kForm},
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
            {"Authorization", "Bearer sk-test"}, {"x-api-key", "sk-test"}, {"Content-Type", c.content_type}});
        request.body = std::make_unique<FailingBody>(c.error, c.first);
        const server::Response response = runtime.run(c.handler(std::move(state), request, {}));
        EXPECT_EQ(response.status, c.status);
        EXPECT_NE(response.body.find(c.fragment), std::string::npos) << response.body;
        // Nothing was admitted for a body that never arrived.
        for (const auto& method : plane->methods()) EXPECT_EQ(method, "authenticate");
    }
}

}  // namespace
}  // namespace cvn
