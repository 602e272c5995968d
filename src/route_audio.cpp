// The audio routes. See route_audio.hpp.
#include "route_audio.hpp"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <span>
#include <utility>
#include <variant>

#include "admission.hpp"
#include "async/fifo_semaphore.hpp"
#include "async/one_shot.hpp"
#include "audio/dispatch.hpp"
#include "audio/probe.hpp"
#include "audio/upload.hpp"
#include "capture/tee.hpp"
#include "control_plane.hpp"
#include "control_requests.hpp"
#include "encode.hpp"
#include "expected_try.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model_route.hpp"
#include "records/route_admissions.hpp"
#include "route_direct.hpp"
#include "server/helpers.hpp"
#include "settlement.hpp"
#include "stream_delivery.hpp"

namespace cvn::route_audio {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using server::Response;

namespace {

// Declared constexpr, so both method names are fixed at compile time. `run` hands one of them to
// `admit`, which is how the shared admission path tells a transcription from speech.
constexpr std::string_view kTranscriptionMethod = control_plane_method("admit_transcription");
constexpr std::string_view kSpeechMethod = control_plane_method("admit_speech");

// `param` is set to "file" so a client can tie the 400 to the form field at fault;
// `measure_upload` uses this for both an unmeasurable and an overlong upload.
PublicError file_error(std::string_view message) {
    PublicError error = build_public_error(400, "invalid_request", message, "invalid_request_error");
    error.param = "file";
    return error;
}

// The refusal travels as a finished HTTP response in the error side of a `Step`, so callers pass
// it on without knowing which step failed.
std::unexpected<Response> refuse(const PublicError& error) {
    return std::unexpected(server::build_error_response(error));
}

// `stream` true in either form: the JSON value, or the text the SDKs send in a form field.
bool asks_to_stream(const json::Object& fields) {
    const json::Value* stream = fields.find("stream");
    if (stream == nullptr) return false;
    if (stream->is_bool()) return stream->as_bool();
    // A number, null, array or object does not count as asking to stream.
    if (!stream->is_string()) return false;
    std::string_view text = stream->as_string();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // Spaces and tabs are trimmed first and case is ignored: " True " asks to stream, while "1"
    // and "yes" do not.
    return server::ascii_iequals(text, "true");
}

// Milliseconds left, rounded down and never negative: 1.9 ms left gives 1, and a passed deadline
// gives 0. Without the clamp a negative count would turn into a huge unsigned number.
std::uint64_t remaining_milli(waterfall::Instant deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return left < 0 ? 0 : static_cast<std::uint64_t>(left);
}

// What a finished probe sends back. An empty `duration` means the probe ran but found no length;
// the permit rides along so that it returns to the request together with the result.
struct ProbeJob {
    std::optional<std::uint64_t> duration;
    async::Permit permit;
};
using ProbeReply = async::OneShot<ProbeJob>;

// Runs on a probe thread. The result goes back through a one-shot, so a request that has gone
// meanwhile only drops it (and with it the permit) here; a failed job sends nothing.
struct ProbeTask {
    // The task owns its audio and hint by value, because the request's coroutine may be destroyed
    // while the probe is still queued or running.
    ProbeReply::Sender reply;
    std::string audio;
    std::string hint;
    async::Permit permit;
    waterfall::Instant deadline;

    void operator()() {
        ProbeJob job;
        try {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(audio.data());
            job.duration = audio::probe_audio_duration(std::span(bytes, audio.size()), hint, audio::ProbeLimits{deadline});
        } catch (...) {
            // Returning without a send destroys the sender along with the task, which
            // `measure_upload` sees as a missing job. The catch also keeps an exception from
            // escaping into the thread that runs the pool.
            return;
        }
        // Moved only after the probe has finished, so the permit covers the whole measurement. On
        // the failure path above it stays in the task and ends with it.
        job.permit = std::move(permit);
        (void)reply.send(std::move(job));
    }
};

// One audio request from its first byte to its answer. The members end in reverse order: the
// permit first, then the guard, then the admission and its reply.
class AudioRequest : model_route::RouteRequest {
public:
    using Step = std::expected<void, Response>;

    AudioRequest(server::GatewayState state, server::Request& request) : RouteRequest(std::move(state), request) {}

    // The order of calls matters. `authenticate` fills `key_`, which `admit` sends. `read_upload`
    // must succeed before `refuse_streaming`, `measure_upload` or `run_transcription`, since these
    // dereference `upload_` without a check. `measure_upload` gives away the permit that
    // `acquire_permit` stored and puts it back when it succeeds.
    asio::awaitable<Step> authenticate();
    asio::awaitable<Step> acquire_permit();
    asio::awaitable<Step> read_upload();
    Step refuse_streaming() const;
    asio::awaitable<Step> measure_upload();
    asio::awaitable<Step> read_speech_body();
    asio::awaitable<Response> run(std::string_view method, std::string_view route_key, std::string route_value,
                                  const audio::AudioUpload* upload);
    asio::awaitable<Response> run_transcription();
    asio::awaitable<Response> run_speech();

private:
    asio::awaitable<Step> admit(std::string_view method, std::string_view route_key, std::string route_value);
    asio::awaitable<Response> answer(const audio::AudioUpload* upload);

    // Read from the request during `admit` and used by `answer` when it builds the response
    // headers.
    std::optional<std::string> client_request_id_;
    // Empty until `read_upload` succeeds, and on the speech route it stays empty.
    std::optional<audio::AudioUpload> upload_;
    std::uint64_t duration_milli_ = 0;
    json::Value admit_reply_;
    records::AudioAdmission admission_;
    // Stays default-built when capture is off or admission has failed; `run` passes the answer
    // through it in either case.
    capture::ResponseClaim capture_claim_;
    settlement::RequestGuard guard_;
    async::Permit permit_;
};

asio::awaitable<AudioRequest::Step> AudioRequest::authenticate() {
    auto key = server::extract_bearer_key(request_.headers);
    // A missing or malformed key is refused here, before the control plane is called.
    if (!key) co_return refuse(key.error());
    auto reply = co_await control_plane_or_unavailable(state_.control_plane)
                     .call(control_requests::kAuthenticateMethod, control_requests::write_authenticate(*key));
    if (!reply) co_return refuse(reply.error());
    // Stored only once the control plane has accepted it, so later steps work with an
    // authenticated key.
    key_ = std::move(*key);
    co_return Step{};
}

asio::awaitable<AudioRequest::Step> AudioRequest::acquire_permit() {
    // The wait for a permit is bounded by the same deadline that covers the upload, the probe and
    // the dispatch, so time spent queueing shortens what is left for them.
    auto permit = co_await admission::wait_for_execution_permit(deadline_, *state_.admission);
    if (!permit) co_return refuse(permit.error().error);
    permit_ = std::move(*permit);
    co_return Step{};
}

asio::awaitable<AudioRequest::Step> AudioRequest::read_upload() {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline_);
    // Whichever side finishes first wins and the other is cancelled; index 1 means the timer won.
    // `as_tuple` makes the timer deliver its error code as a value, so it does not throw when
    // cancelled.
    auto raced = co_await (audio::read_audio_upload(request_) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) co_return refuse(audio::upload_deadline_error());
    auto& upload = std::get<0>(raced);
    // A failed read is still a finished read for the race above, so its own error arrives here
    // under index 0.
    if (!upload) co_return refuse(upload.error());
    upload_ = std::move(*upload);
    co_return Step{};
}

// An answer the SDKs would read as an empty event stream would lose the transcript without an
// error: a request to stream is refused before anything is measured or paid for.
AudioRequest::Step AudioRequest::refuse_streaming() const {
    if (!asks_to_stream(upload_->fields)) return Step{};
    PublicError error = build_public_error(
        400, "unsupported_parameter",
        "The gateway does not stream transcriptions. Remove stream or set it to false.", "invalid_request_error");
    error.param = "stream";
    return refuse(error);
}

// The probe job runs on the runtime's blocking pool (off the shards), holds the permit while it
// runs and hands it back with its result; a job that did not finish normally is an unmeasured
// upload. A probe the deadline cut short reads as unmeasured too, so the deadline is judged first.
asio::awaitable<AudioRequest::Step> AudioRequest::measure_upload() {
    auto [sender, receiver] = ProbeReply::make();
    // Without a blocking pool the probe is posted to this coroutine's own executor and occupies it
    // while it runs.
    const asio::any_io_executor pool = state_.blocking ? state_.blocking : co_await asio::this_coro::executor;
    // The audio is copied, not moved, because `describe_upload` hashes it and the dispatch needs
    // it later. From here until the permit is put back below, `permit_` is empty, and a refusal in
    // between lets the permit go with the job.
    asio::post(pool, ProbeTask{std::move(sender), upload_->audio, std::string(extension_hint(upload_->filename)),
                               std::move(permit_), deadline_});
    auto job = co_await receiver.receive();
    if (std::chrono::steady_clock::now() >= deadline_) co_return refuse(audio::upload_deadline_error());
    // Two cases share one answer: no job means the probe threw, and a job without a duration means
    // it could not measure the audio.
    if (!job || !job->duration) {
        co_return refuse(file_error("The audio's duration could not be measured. Send one audio track as Opus (ogg or "
                                    "webm), AAC (m4a or mp4), MP3, FLAC, or WAV."));
    }
    // The comparison is strict, so an upload exactly at the limit passes.
    if (*job->duration > kMaxDurationMilli) {
        co_return refuse(file_error("The audio is longer than 4 hours. Split it and transcribe each part."));
    }
    if (!job->permit) co_return refuse(build_internal_public_error());
    permit_ = std::move(job->permit);
    // Kept for `run_transcription`, which reports it to the control plane as "duration_milli".
    duration_milli_ = *job->duration;
    co_return Step{};
}

asio::awaitable<AudioRequest::Step> AudioRequest::read_speech_body() {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline_);
    // The same race as in `read_upload`, here over a raw body capped at `kSpeechBodyLimit`.
    auto raced = co_await (delivery::read_request_bytes(*request_.body, kSpeechBodyLimit) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) co_return refuse(audio::upload_deadline_error());
    auto& body = std::get<0>(raced);
    // A body the transport timed out (stalled, or past its own deadline) is late too.
    if (!body && body.error() == server::BodyError::timed_out) co_return refuse(audio::upload_deadline_error());
    if (!body) co_return refuse(build_request_too_large_error());
    // Only the encoding is checked here; the JSON is not parsed. The text later travels as a
    // string value inside the admission payload, which has to be valid UTF-8 itself.
    if (!json::is_valid_utf8(*body)) {
        co_return refuse(build_public_error(400, "invalid_json",
                                            "Request body must contain valid JSON. Re-encode the payload and resend.",
                                            "invalid_request_error"));
    }
    body_text_ = std::move(*body);
    co_return Step{};
}

asio::awaitable<AudioRequest::Step> AudioRequest::admit(std::string_view method, std::string_view route_key,
                                                        std::string route_value) {
    // Checked before the call, so a request that is already late is refused without being
    // admitted.
    if (std::chrono::steady_clock::now() >= deadline_) co_return refuse(audio::upload_deadline_error());
    client_request_id_ = server::read_header_text(request_.headers, "x-client-request-id");
    json::Object payload;
    payload.insert_new("raw_key", json::Value(key_));
    // Sent as time left and not as a point in time, because a steady clock reading means nothing
    // in another process.
    payload.insert_new("remaining_milli", json::Value(remaining_milli(deadline_)));
    // The key is "upload" with the serialized description, or "body" with the client's raw JSON
    // text. Either way the value is a string holding JSON, not a nested object.
    payload.insert_new(std::string(route_key), json::Value(std::move(route_value)));
    json::Value argument(std::move(payload));
    server::insert_app_attribution(argument, request_.headers);
    auto reply = co_await model_route::call_admit(state_, method, json::serialize_json_value(argument));
    if (!reply) co_return refuse(reply.error());
    admit_reply_ = std::move(*reply);

    const auto executor = co_await asio::this_coro::executor;
    auto admission = records::read_audio_admission(admit_reply_);
    // The two lists must match in length: a route of three entries with two billing modes is
    // rejected. The control plane has already admitted the request by now, so the rejection takes
    // the settlement link and the in-flight state instead of going through `refuse`.
    if (!admission || admission->billing_modes.size() != admission->route.size()) {
        co_return std::unexpected(co_await admission::reject_admission_wire_failure(
            admit_reply_, settlement::SettlementLink(state_.control_plane), state_.in_flight, start_, executor));
    }
    admission_ = std::move(*admission);
    // The claim is tied to the admitted request id, so it cannot be made any earlier.
    if (state_.capture) capture_claim_ = capture::ResponseClaim(state_.capture, admission_.request_id);
    // From here on the request is open on the control plane and has to be closed: the header check
    // below abandons it, and `answer` settles it after a successful dispatch.
    guard_ = settlement::open_request_guard(settlement::SettlementLink(state_.control_plane), state_.in_flight,
                                            admission_.request_id, start_, executor);
    // The answer could not carry these: refused before any provider is paid or anything billed.
    if (!route_direct::admission_headers_usable(route_direct::identity_of(admission_))) {
        (void)co_await settlement::abandon_request(
            guard_, build_failure(records::FailureClass::internal, "gateway response headers are not valid"));
        co_return refuse(build_internal_public_error());
    }
    co_return Step{};
}

asio::awaitable<Response> AudioRequest::answer(const audio::AudioUpload* upload) {
    // A named argument: g++ 12 destroys a braced temporary inside a co_await twice, which here
    // released the upstream client's last reference early.
    audio::AudioDispatch dispatch{deadline_, state_.upstream, admission_, key_, guard_, upload};
    auto result = co_await audio::dispatch_audio(std::move(dispatch));
    if (!result) co_return server::build_error_response(result.error());
    // Settled before the response is built. If settlement fails, the client gets an internal error
    // and not the result, so no answer goes out with its usage unrecorded.
    const bool settled = co_await settlement::settle_request(guard_, settlement::SettleOutcome::completed,
                                                             std::nullopt, result->usage, {},
                                                             settlement::Finality::final);
    if (!settled) co_return server::build_error_response(build_internal_public_error());

    server::HeaderPairs headers =
        route_direct::build_direct_headers(route_direct::identity_of(admission_), result->route_depth, client_request_id_);
    headers.emplace_back("content-type", std::move(result->content_type));
    Response response;
    response.status = 200;
    // Header values are turned from text into Latin-1 bytes on their way into the response.
    for (auto& [name, value] : headers) response.headers.push_back({std::move(name), server::encode_latin1(value)});
    response.body = std::move(result->body);
    co_return response;
}

// The path both routes share once their input is ready: admit, dispatch, settle, answer. `upload`
// is null for speech and must otherwise stay valid until this coroutine finishes.
asio::awaitable<Response> AudioRequest::run(std::string_view method, std::string_view route_key,
                                            std::string route_value, const audio::AudioUpload* upload) {
    auto admitted = co_await admit(method, route_key, std::move(route_value));
    // The answer as the client receives it, copied into the request's capture once admitted.
    if (!admitted) co_return capture_claim_.answer(std::move(admitted.error()));
    Response response = co_await answer(upload);
    co_return capture_claim_.answer(std::move(response));
}

asio::awaitable<Response> AudioRequest::run_transcription() {
    // Only the form fields are moved out; the audio, filename and content type are passed by
    // reference and stay in `upload_` for the dispatch.
    auto described = describe_upload(std::move(upload_->fields), upload_->audio, upload_->filename,
                                     upload_->content_type, duration_milli_);
    // A moved-from object has no guaranteed content, so it is replaced with an empty one before
    // the dispatch is given a pointer to the upload.
    upload_->fields = json::Object();
    co_return co_await run(kTranscriptionMethod, "upload", json::serialize_json_value(described), &*upload_);
}

asio::awaitable<Response> AudioRequest::run_speech() {
    co_return co_await run(kSpeechMethod, "body", std::move(body_text_), nullptr);
}

// Steps run from cheap to costly: the key is checked before a permit is taken, the permit is held
// before the upload is read into memory, and admission comes after the measurement because it
// reports the duration. `audio` lives in this coroutine's frame, which keeps the upload pointer
// valid.
asio::awaitable<Response> run_transcription_request(server::GatewayState state, server::Request& request) {
    AudioRequest audio(std::move(state), request);
    CVN_CO_TRY(co_await audio.authenticate());
    CVN_CO_TRY(co_await audio.acquire_permit());
    CVN_CO_TRY(co_await audio.read_upload());
    CVN_CO_TRY(audio.refuse_streaming());
    CVN_CO_TRY(co_await audio.measure_upload());
    co_return co_await audio.run_transcription();
}

// Nothing is measured here, so the permit stays with the request from `acquire_permit` to the end.
asio::awaitable<Response> run_speech_request(server::GatewayState state, server::Request& request) {
    AudioRequest audio(std::move(state), request);
    CVN_CO_TRY(co_await audio.authenticate());
    CVN_CO_TRY(co_await audio.acquire_permit());
    CVN_CO_TRY(co_await audio.read_speech_body());
    co_return co_await audio.run_speech();
}

}  // namespace

// Takes the text after the last dot: "talk.final.m4a" gives "m4a", "clip." gives an empty hint,
// and a name without a dot is returned whole. The result points into `filename`, so a caller that
// outlives the name must copy it, as `measure_upload` does.
std::string_view extension_hint(std::string_view filename) noexcept {
    const auto dot = filename.rfind('.');
    return dot == std::string_view::npos ? filename : filename.substr(dot + 1);
}

// Describes the upload without its bytes: the client's form fields plus a "file" object with size,
// names, hash and duration. Fields of {"model":"m"} become {"model":"m","file":{...}}.
json::Value describe_upload(json::Object fields, const std::string& audio, const std::string& filename,
                            const std::string& content_type, std::uint64_t duration_milli) {
    json::Object file;
    file.insert_new("bytes", json::Value(static_cast<std::uint64_t>(audio.size())));
    file.insert_new("filename", json::Value(filename));
    file.insert_new("content_type", json::Value(content_type));
    // Computed over the whole audio in memory, so the cost grows with the size of the upload.
    file.insert_new("sha256", json::Value(encode::sha256_hex(audio)));
    file.insert_new("duration_milli", json::Value(duration_milli));
    fields.insert("file", json::Value(std::move(file)));
    return json::Value(std::move(fields));
}

// `request` is held by reference across every suspension below, so the caller must keep it alive
// until the awaitable completes.
asio::awaitable<Response> handle_audio_transcriptions(server::GatewayState state, server::Request& request,
                                                      server::PathParams /*params*/) {
    co_return co_await run_transcription_request(std::move(state), request);
}

asio::awaitable<Response> handle_audio_speech(server::GatewayState state, server::Request& request,
                                              server::PathParams /*params*/) {
    co_return co_await run_speech_request(std::move(state), request);
}

}  // namespace cvn::route_audio
