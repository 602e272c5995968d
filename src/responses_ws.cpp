// Owns: the WebSocket session of /v1/responses and everything it keeps (see the header); the
// internal requests it starts and the answers it relays live only for their message.
#include "responses_ws.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <random>

#include "async/spawn.hpp"
#include "control_plane.hpp"
#include "control_requests.hpp"
#include "encode_responses.hpp"
#include "encode_responses/envelope.hpp"
#include "events.hpp"
#include "json/reader.hpp"
#include "json/text_object.hpp"
#include "json/writer.hpp"
#include "model_route.hpp"
#include "records/responses_options.hpp"
#include "records/shared_fields.hpp"
#include "route_responses.hpp"
#include "server/helpers.hpp"
#include "sse.hpp"

namespace cvn::responses_ws {

namespace asio = boost::asio;
using server::ascii_iequals;
using server::WsKind;
using server::WsMessage;

namespace {

// Runs a WebSocket session in which each text frame is one request. The upgrade is checked and
// authenticated, then a loop takes messages one at a time and either renders a prewarm itself or
// runs the HTTP handler and relays its answer as text messages. The handler and the producer of a
// streamed body run as tasks of their own and meet the session through a shared HandlerTask or
// Pipe and one signal, the socket's. While the session waits for them it keeps reading and queues
// later messages in PendingFrames. From the functions that relay or answer a message, true means
// that the session must end.
constexpr std::size_t kMaxCollectedBody = 1'000'000;
// Size limit given to the SSE decoder in relay_event_stream; a decoding failure there is answered
// with an internal error.
constexpr std::uint64_t kRelayEventLimit = 4'000'000;
constexpr std::size_t kPipeHighWater = 64 * 1024;

// Shared by the sessions of the process, so two prewarms within the same second still get
// different request ids.
std::atomic<std::uint64_t> prewarm_counter{0};

PublicError invalid_request(std::string_view code, std::string_view message) {
    return build_public_error(400, code, message, "invalid_request_error");
}

PublicError upgrade_required() {
    return build_public_error(426, "upgrade_required",
                              "GET /v1/responses is served only as a WebSocket upgrade. Open a WebSocket connection, "
                              "or POST the request over HTTP.",
                              "invalid_request_error");
}

// An absent header counts as unequal. Case is ignored, so "WebSocket" matches "websocket".
bool first_equals(const Headers& headers, std::string_view name, std::string_view value) {
    auto v = headers.find(name);
    return v && ascii_iequals(*v, value);
}

// "message.output_text.logprobs" among the elements of an `include` array.
bool includes_output_text_logprobs(const json::Value* include) {
    // Anything but an array counts as not asking for it, and elements that are not strings are
    // passed over.
    if (!include || !include->is_array()) return false;
    for (const auto& element : include->as_array())
        if (const auto* s = element.if_string(); s && *s == "message.output_text.logprobs") return true;
    return false;
}

// Whether a member's checked text is the JSON string `expected` (which needs no escape): an
// escaped form is decoded only when it is short enough to be one.
bool is_string_text(std::string_view checked, std::string_view expected) {
    // The text is already checked JSON, so an opening quote implies the closing one and only the
    // first character is looked at.
    if (checked.size() < 2 || checked.front() != '"') return false;
    if (checked.substr(1, checked.size() - 2) == expected) return true;
    if (checked.find('\\') == std::string_view::npos || checked.size() > 6 * expected.size() + 2) return false;
    auto value = json::parse_json_value(checked);
    return value && value->is_string() && value->as_string() == expected;
}

// The members a prewarm reads (its checks and the envelope's fields) as values, in the frame's
// order; the rest of the frame (its input above all) is never built.
json::Object prewarm_members(const json::TextObject& object) {
    static constexpr std::string_view checked[] = {"gateway", "include", "top_logprobs", "logprobs", "model"};
    json::Object out;
    for (std::size_t i = 0; i < object.size(); ++i) {
        const std::string_view key = object.key(i);
        const bool wanted = std::find(std::begin(checked), std::end(checked), key) != std::end(checked) ||
                            records::identify_responses_envelope_field(key).has_value();
        if (!wanted) continue;
        // A member whose value does not parse is left out, and the checks of the prewarm then see
        // it as absent.
        if (auto value = json::parse_json_value(object.value(i))) out.insert_new(std::string(key), std::move(*value));
    }
    return out;
}

// The earlier of five seconds from now and the message's deadline.
Deadline ws_send_deadline(Deadline deadline) {
    return std::min(std::chrono::steady_clock::now() + std::chrono::seconds(5), deadline);
}

// ---------------------------------------------------------------------------------------------
// The session's socket and queue, lent to each message's work.

struct Session {
    SessionContext context;
    std::unique_ptr<server::WebSocket> ws;
    PendingFrames pending;
};

// Waits until `ready()` holds while reading the socket: text and binary messages are queued,
// and each pass looks at the socket, the operation and the deadline starting at a random one.
// False (stop) at the deadline, on the client's Close or the socket's end or error, and when a
// message overflows the queue.
template <class Ready>
asio::awaitable<bool> await_while_reading_frames(Session& s, Deadline deadline, Ready ready) {
    // One generator per thread. The random start keeps a busy socket from coming ahead of a ready
    // answer on every pass; starting at 2, for example, the order is deadline, socket, answer.
    thread_local std::minstd_rand pick(std::random_device{}());
    auto& ws = *s.ws;
    asio::steady_timer timer(ws.executor());
    timer.expires_at(deadline);
    // Only wakes the loop, which then sees the deadline itself. When the coroutine leaves early
    // the timer's destructor cancels the wait, ec is set and ws is not touched.
    timer.async_wait([&ws](const boost::system::error_code& ec) {
        if (!ec) ws.events().notify();
    });
    for (;;) {
        // Also tested ahead of the rotation, so a pass that begins past the deadline never reports
        // the operation as ready.
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        ws.start_read();
        const unsigned first = pick() % 3;
        for (unsigned k = 0; k < 3; ++k) {
            switch ((first + k) % 3) {
                case 0:
                    if (!ws.has_message()) break;
                    {
                        WsMessage message = ws.take_message();
                        if (message.kind == WsKind::close || message.kind == WsKind::ended) co_return false;
                        // The refused message is gone, but offer has set overflowed, which the
                        // session loop reads to choose how it closes.
                        if (!s.pending.offer(std::move(message))) co_return false;
                        // Asks for the next message at once, so that its arrival can wake the wait
                        // below.
                        ws.start_read();
                    }
                    break;
                case 1:
                    if (ready()) co_return true;
                    break;
                default:
                    if (std::chrono::steady_clock::now() >= deadline) co_return false;
                    break;
            }
        }
        // Socket, timer, handler and body pipe share this signal. A wake says only that something
        // changed, so the loop tests everything again.
        co_await ws.events().wait();
    }
}

// The text is only viewed, so the caller must keep it alive until the send has been awaited.
asio::awaitable<bool> send_ws_message(Session& s, std::string_view text, Deadline deadline) {
    co_return co_await s.ws->send_text(text, ws_send_deadline(deadline));
}

// True when the event was not sent (so it serves as the session's end).
asio::awaitable<bool> send_ws_event(Session& s, std::optional<std::string_view> retry, const json::Value& error,
                                    std::uint16_t status, Deadline deadline) {
    const std::string text = build_ws_error_event(error, status, retry);
    const bool sent = co_await send_ws_message(s, text, deadline);
    co_return !sent;
}

// body and retry stay locals of this coroutine until the send is over, because inner points into
// the one and the view passed on refers to the other.
asio::awaitable<bool> send_ws_public_error(Session& s, const PublicError& error, Deadline deadline) {
    json::Value body = build_error_body(error);
    std::optional<std::string> retry;
    if (error.retry_after_seconds) retry = std::to_string(*error.retry_after_seconds);
    // Dereferenced below without a test: build_error_body has to give an object with an "error"
    // member.
    const json::Value* inner = body.as_object().find("error");
    co_return co_await send_ws_event(s, retry ? std::optional<std::string_view>(*retry) : std::nullopt, *inner,
                                     error.status_code, deadline);
}

// ---------------------------------------------------------------------------------------------
// The internal request and its answer's body.

// The handler of one internal request, run as its own task so the session can abandon it: the
// task then unwinds at the wait it is in, holding its request until it has.
struct HandlerTask {
    // Shared with the producer of a streamed body, which may still need the request after the
    // handler has returned.
    std::shared_ptr<server::Request> request;
    std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
    // Set before done, so whoever sees done may dereference it.
    std::optional<server::Response> response;
    bool done = false;
    server::Signal* wake = nullptr;  // cleared once the session stops listening
};

// Takes its arguments by value, since the spawned coroutine can outlive the frame that started it.
asio::awaitable<void> run_handler(std::shared_ptr<HandlerTask> task, server::RouteHandler handler,
                                  server::GatewayState state) {
    std::optional<server::Response> response;
    bool threw = false;
    try {
        response = co_await handler(std::move(state), *task->request, {});
    } catch (const std::exception&) {
        // co_await is not allowed inside a catch block, so a flag carries the fault out to where
        // the cancellation state can be read.
        threw = true;
    }
    if (threw) {
        // A handler abandoned by the session unwinds this way; another fault is answered 500.
        const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        // done stays false and nobody is notified: the session stopped waiting when it emitted the
        // cancellation.
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        response = server::build_error_response(build_internal_public_error());
    }
    task->response = std::move(response);
    task->done = true;
    // Null once the session has moved on; the signal belongs to its socket and may no longer
    // exist.
    if (task->wake) task->wake->notify();
}

// The answer's streamed body, handed from its producer to the relay chunk by chunk; the producer
// waits while more than 64 KiB wait, and learns at its next write once nobody reads.
struct Pipe {
    explicit Pipe(const asio::any_io_executor& ex) : room(ex) {}
    std::deque<std::string> chunks;
    // Sum of the sizes in chunks. Both must change together, since the producer's wait for room
    // depends on this number alone.
    std::size_t bytes = 0;
    // No more chunks will be added, but some may still be queued, so a reader drains them before
    // acting on this.
    bool ended = false;
    bool failed = false;
    bool reader_gone = false;
    server::Signal* reader = nullptr;
    server::Signal room;
};

class PipeWriter final : public server::ResponseWriter {
public:
    explicit PipeWriter(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
    asio::awaitable<bool> write(std::string_view chunk) override {
        if (pipe_->reader_gone) co_return false;
        if (chunk.empty()) co_return true;
        // Copied, since the producer's view need not last beyond this call. It is queued before
        // the limit is tested, so a chunk of any size is accepted: 60 KiB waiting plus 10 KiB
        // makes 70 KiB, and the write then returns once the reader has brought that down to 64 KiB
        // or less.
        pipe_->chunks.emplace_back(chunk);
        pipe_->bytes += chunk.size();
        if (pipe_->reader) pipe_->reader->notify();
        while (!pipe_->reader_gone && pipe_->bytes > kPipeHighWater) co_await pipe_->room.wait();
        // The reader may have gone during the wait, so the flag is read again.
        co_return !pipe_->reader_gone;
    }

private:
    std::shared_ptr<Pipe> pipe_;
};

// Holds the pipe and the request itself, so both last until the producer has noticed that nobody
// reads, even if the session is over by then.
asio::awaitable<void> run_producer(std::shared_ptr<Pipe> pipe, server::StreamProducer producer,
                                   std::shared_ptr<server::Request> request) {
    PipeWriter writer(pipe);
    try {
        co_await producer(writer);
    } catch (const std::exception&) {
        // Kept as a flag for the relay, which answers with an internal error once it has read the
        // queued chunks.
        pipe->failed = true;
    }
    // Set after a fault as well; without it the relay would wait for more until the deadline.
    pipe->ended = true;
    if (pipe->reader) pipe->reader->notify();
    request.reset();
}

// Ends the reading side: the producer's next write answers false.
struct PipeReader {
    std::shared_ptr<Pipe> pipe;
    // Runs on each way out of a relay. reader is cleared because the producer's hold on the pipe
    // can outlast the socket's signal, and the notify wakes a producer waiting for room so that it
    // sees reader_gone. Copying a PipeReader would close the pipe as soon as the first copy dies.
    ~PipeReader() {
        if (!pipe) return;
        pipe->reader_gone = true;
        pipe->reader = nullptr;
        pipe->chunks.clear();
        pipe->bytes = 0;
        pipe->room.notify();
    }
    // Needs a queued chunk, so callers test chunks first. The notify lets a producer that waits
    // for room check the byte count again.
    std::string take() {
        std::string out = std::move(pipe->chunks.front());
        pipe->chunks.pop_front();
        pipe->bytes -= out.size();
        pipe->room.notify();
        return out;
    }
};

PipeReader open_body(Session& s, server::Response& answer, std::shared_ptr<server::Request> request) {
    auto pipe = std::make_shared<Pipe>(s.ws->executor());
    // The body wakes the same signal as the socket, which lets await_while_reading_frames wait for
    // both at once.
    pipe->reader = &s.ws->events();
    if (answer.stream) {
        asio::co_spawn(s.ws->executor(), run_producer(pipe, std::move(answer.stream), std::move(request)),
                       async::report_fault("responses_ws_body"));
    } else {
        if (!answer.body.empty()) {
            // A whole body goes in as a single chunk, whatever its size, and the pipe is marked
            // ended at once. The relays can then read both kinds of answer in the same way.
            pipe->bytes = answer.body.size();
            pipe->chunks.push_back(std::move(answer.body));
        }
        pipe->ended = true;
    }
    return PipeReader{std::move(pipe)};
}

bool is_event_stream(const server::Response& answer) {
    if (answer.status < 200 || answer.status > 299) return false;
    for (const auto& h : answer.headers) {
        if (!ascii_iequals(h.name, "content-type")) continue;
        for (unsigned char c : h.value)
            if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
        // The first content-type header decides. A prefix test accepts parameters, as in
        // "text/event-stream; charset=utf-8".
        return std::string_view(h.value).starts_with("text/event-stream");
    }
    return false;
}

std::optional<std::string> retry_text(const server::Response& answer) {
    for (const auto& h : answer.headers) {
        // The first retry-after header decides: if it holds control or non-ASCII characters the
        // result is none, even when another follows.
        if (!ascii_iequals(h.name, "retry-after")) continue;
        for (unsigned char c : h.value)
            if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
        return h.value;
    }
    return std::nullopt;
}

// An event without a name is not terminal.
bool is_terminal_event(const std::optional<std::string>& name) {
    return name && (*name == "error" || *name == "response.completed" || *name == "response.failed" ||
                    *name == "response.incomplete");
}

asio::awaitable<bool> relay_event_stream(Session& s, PipeReader& body, Deadline deadline) {
    framing::SseDecoder decoder;
    decoder.set_size_limit(kRelayEventLimit);
    bool terminal_seen = false;
    framing::FrameList frames;
    for (;;) {
        const bool got = co_await await_while_reading_frames(
            s, deadline, [&] { return !body.pipe->chunks.empty() || body.pipe->ended; });
        // Returning ends the caller's PipeReader, which tells the producer to stop.
        if (!got) co_return true;
        // The wait is over and no chunk is queued, so the producer has ended. Chunks are thus
        // relayed before a failure or a missing terminal event is reported.
        if (body.pipe->chunks.empty()) {
            if (body.pipe->failed) co_return co_await send_ws_public_error(s, build_internal_public_error(), deadline);
            // An answer that reached its terminal event leaves the session open for the next
            // message.
            if (terminal_seen) co_return false;
            co_return co_await send_ws_public_error(
                s,
                build_public_error(502, "incomplete_stream",
                                   "The response stream ended before its terminal event. Resend the request.",
                                   "server_error"),
                deadline);
        }
        const std::string chunk = body.take();
        frames.clear();
        // The decoder lives across chunks because one chunk may hold several events or only a part
        // of one.
        if (!framing::decode_sse_bytes(decoder, chunk, frames))
            co_return co_await send_ws_public_error(s, build_internal_public_error(), deadline);
        for (const auto& frame : frames) {
            // Reading goes on after the terminal until the producer ends, so frames that follow it
            // are sent too.
            if (!terminal_seen && is_terminal_event(frame.event)) terminal_seen = true;
            const bool sent = co_await send_ws_message(s, frame.data, deadline);
            if (!sent) co_return true;
        }
    }
}

asio::awaitable<bool> relay_collected(Session& s, PipeReader& body, std::uint16_t status,
                                      std::optional<std::string> retry, Deadline deadline) {
    std::string collected;
    bool too_large = false;
    for (;;) {
        const bool got = co_await await_while_reading_frames(
            s, deadline, [&] { return !body.pipe->chunks.empty() || body.pipe->ended; });
        if (!got) co_return true;
        if (body.pipe->chunks.empty()) break;
        std::string chunk = body.take();
        // Tested before appending: with 999,000 bytes held, 1,000 more fit exactly and 1,001 do
        // not.
        if (collected.size() + chunk.size() > kMaxCollectedBody) {
            too_large = true;
            break;
        }
        collected += chunk;
    }
    // What was collected is not parsed, and the internal error goes out with its own status
    // instead of the answer's status and retry hint.
    if (too_large || body.pipe->failed)
        co_return co_await send_ws_public_error(s, build_internal_public_error(), deadline);
    const std::optional<std::string_view> retry_view = retry ? std::optional<std::string_view>(*retry) : std::nullopt;
    auto parsed = json::parse_json_value(collected);
    if (parsed && parsed->is_object()) {
        // The handler's own error value is passed on unchanged, together with its HTTP status.
        if (const json::Value* error = parsed->as_object().find("error"))
            co_return co_await send_ws_event(s, retry_view, *error, status, deadline);
    }
    // Without an "error" member the generic error stands in, still under the answer's own status.
    const json::Value fallback = build_error_body(build_internal_public_error());
    co_return co_await send_ws_event(s, retry_view, *fallback.as_object().find("error"), status, deadline);
}

// One answer of the handler as text messages: each event of a streamed answer as one message,
// any other answer as one error event. True when the session must end.
asio::awaitable<bool> relay_ws_response(Session& s, server::Response answer, std::shared_ptr<server::Request> request,
                                        Deadline deadline) {
    // This, the status and the retry text are read before open_body moves the stream or body out
    // of the answer.
    const bool stream = is_event_stream(answer);
    const std::uint16_t status = answer.status;
    std::optional<std::string> retry = stream ? std::nullopt : retry_text(answer);
    PipeReader body = open_body(s, answer, std::move(request));
    if (stream) co_return co_await relay_event_stream(s, body, deadline);
    co_return co_await relay_collected(s, body, status, std::move(retry), deadline);
}

// ---------------------------------------------------------------------------------------------
// One text message.

asio::awaitable<bool> run_prewarm(Session& s, const json::Object& object, Deadline deadline) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which is raised to 0.
    const std::int64_t created_at = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    const std::uint64_t counter = prewarm_counter.fetch_add(1);
    auto frames = render_prewarm(object, created_at, counter);
    if (!frames) co_return co_await send_ws_public_error(s, frames.error(), deadline);
    for (const auto& text : *frames) {
        const bool sent = co_await send_ws_message(s, text, deadline);
        if (!sent) co_return true;
    }
    co_return false;
}

asio::awaitable<bool> run_generation(Session& s, std::string body, Deadline deadline) {
    // Nothing is started when the deadline has already passed; the session ends without an error
    // event.
    if (std::chrono::steady_clock::now() >= deadline) co_return true;
    auto task = std::make_shared<HandlerTask>();
    task->request = std::make_shared<server::Request>(
        build_responses_ws_request(std::move(body), s.context.kept_headers, s.context.peer));
    task->wake = &s.ws->events();
    // The bound slot lets the emit below reach the wait the handler is in. The completion handler
    // holds the signal because the slot lives inside it and has to last as long as the task.
    asio::co_spawn(s.ws->executor(), run_handler(task, s.context.responses, s.context.state),
                   asio::bind_cancellation_slot(task->cancel->slot(),
                                                [keep = task->cancel, report = async::report_fault("responses_ws")](
                                                    std::exception_ptr fault) { report(fault); }));
    const bool answered = co_await await_while_reading_frames(s, deadline, [&] { return task->done; });
    // From here the task must not touch the socket's signal, since an abandoned handler can
    // outlive the session.
    task->wake = nullptr;
    if (!answered) {
        task->cancel->emit(asio::cancellation_type::terminal);
        co_return true;
    }
    server::Response answer = std::move(*task->response);
    co_return co_await relay_ws_response(s, std::move(answer), task->request, deadline);
}

asio::awaitable<bool> handle_ws_request_frame(Session& s, std::string text, Deadline deadline) {
    PreparedFrame prepared = prepare_ws_request_frame(text);
    // The swap gives the buffer back, which clear() need not do; a large frame would otherwise
    // stay in memory while its answer is generated.
    std::string().swap(text);  // what the frame asks for is in `prepared` now
    if (auto* error = std::get_if<PublicError>(&prepared)) co_return co_await send_ws_public_error(s, *error, deadline);
    if (auto* prewarm = std::get_if<Prewarm>(&prepared)) co_return co_await run_prewarm(s, prewarm->object, deadline);
    co_return co_await run_generation(s, std::move(std::get<Generation>(prepared).body), deadline);
}

asio::awaitable<void> start_session(SessionContext context, std::unique_ptr<server::Tunnel> tunnel) {
    co_await run_responses_ws_session(std::move(context), std::move(tunnel));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool PendingFrames::offer(WsMessage message) {
    // The test keeps the unsigned subtraction from wrapping. If the limit were 100 with 90 bytes
    // queued, a payload of 10 would be taken and one of 11 refused. Empty payloads use no room but
    // still count toward the message limit.
    const std::uint64_t room = queued_bytes >= kMaxPendingBytes ? 0 : kMaxPendingBytes - queued_bytes;
    if (messages.size() >= kMaxPendingMessages || message.payload.size() > room) {
        // Stays set, so the session loop can still tell an overflow from other endings after the
        // message's work has returned.
        overflowed = true;
        return false;
    }
    queued_bytes += message.payload.size();
    messages.push_back(std::move(message));
    return true;
}

std::optional<WsMessage> PendingFrames::take() {
    if (messages.empty()) return std::nullopt;
    WsMessage out = std::move(messages.front());
    messages.pop_front();
    // The minimum keeps the unsigned count from wrapping below zero if it ever disagreed with the
    // queue.
    queued_bytes -= std::min<std::uint64_t>(queued_bytes, out.payload.size());
    return out;
}

bool is_websocket_upgrade(const server::Request& request) {
    const auto& h = request.headers;
    // Versions are written as 11 for HTTP/1.1, so below 20 means HTTP/1.x. Later versions open a
    // WebSocket with CONNECT and use neither the Upgrade header nor a key.
    if (request.version < 20) {
        if (request.method != "GET") return false;
        auto connection = h.find("connection");
        if (!connection) return false;
        // The header is a list, often "keep-alive, Upgrade", so a lowercase copy is searched for
        // the word. Adding 32 turns an ASCII capital into its small letter: U is 85, u is 117.
        std::string lowered(*connection);
        for (auto& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (lowered.find("upgrade") == std::string::npos) return false;
        if (!first_equals(h, "upgrade", "websocket")) return false;
        if (!h.find("sec-websocket-key")) return false;
    } else if (request.method != "CONNECT") {
        return false;
    }
    auto version = h.find("sec-websocket-version");
    if (!version || *version != "13") return false;
    return request.upgradable;
}

// What is kept goes onto each internal request of the session. The handshake's own headers are
// therefore left out, as are content-length, which would not fit the new bodies, and
// idempotency-key, which would give separate messages the same key.
Headers kept_upgrade_headers(const Headers& headers) {
    static constexpr std::string_view dropped[] = {
        "connection",         "upgrade",  "content-length", "sec-websocket-key", "sec-websocket-version",
        "sec-websocket-extensions", "sec-websocket-protocol", "idempotency-key"};
    std::vector<Header> kept;
    for (const auto& item : headers.items()) {
        bool drop = false;
        for (auto name : dropped) drop = drop || ascii_iequals(item.name, name);
        if (!drop) kept.push_back(item);
    }
    return Headers(std::move(kept));
}

PreparedFrame prepare_ws_request_frame(std::string_view text) {
    // Read as text, not as a tree: a frame may hold 64 MiB of anything, and a generation passes
    // every member on as it came.
    auto object = json::TextObject::read(text);
    if (!object)
        return invalid_request("invalid_json", "Request body must contain valid JSON. Re-encode the payload and resend.");
    bool tagged = false;
    if (const std::size_t type = object->find("type"); type != json::TextObject::npos) {
        tagged = is_string_text(object->value(type), "response.create");
        // Like generate below, this member speaks to the session, so it is taken out before the
        // rest is passed to the handler.
        object->remove(type);
    }
    if (!tagged)
        return invalid_request("invalid_request", "WebSocket request frames must be tagged \"type\": \"response.create\".");
    bool prewarm = false;
    if (const std::size_t generate = object->find("generate"); generate != json::TextObject::npos) {
        // Compared as raw text, so only the bare literal false asks for a prewarm; true, null or
        // the string "false" lead to a generation.
        prewarm = object->value(generate) == "false";
        object->remove(generate);
    }
    if (prewarm) {
        json::Object read = prewarm_members(*object);
        if (read.contains("gateway")) {
            PublicError e = build_public_error(400, "unsupported_parameter",
                                               "gateway requires generate=true. Remove gateway for a prewarm request.",
                                               "invalid_request_error");
            e.param = "gateway";
            return e;
        }
        // For top_logprobs and logprobs presence alone is enough, whatever the value, while
        // include is searched for the one entry.
        if (includes_output_text_logprobs(read.find("include")) || read.contains("top_logprobs") ||
            read.contains("logprobs"))
            return invalid_request("invalid_request", "Responses probability output requires generate=true.");
        return Prewarm{std::move(read)};
    }
    // Only a literal false is refused. Any other value, or none, becomes true below, so that the
    // handler is asked for a stream.
    if (const std::size_t stream = object->find("stream");
        stream != json::TextObject::npos && object->value(stream) == "false")
        return invalid_request("invalid_request", "The 'stream' parameter is not supported on /v1/responses.");
    object->set("stream", "true");
    Generation generation;
    // The one member added, ,"stream":true, takes 14 characters, which the 16 spare bytes cover.
    generation.body.reserve(text.size() + 16);
    object->write(generation.body);
    return generation;
}

std::optional<std::string_view> sse_frame_payload(std::string_view frame) {
    // The newline in the pattern means that the data line has to follow another line. In "event:
    // x\ndata: {}\n\n" the match is at 8 and the payload begins at 15; of 19 bytes in all, 19 - 2
    // - 15 = 2 are left, which is {}.
    const auto at = frame.find("\ndata: ");
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t begin = at + 7;
    // Both closing newlines must lie after the prefix, which also keeps the unsigned length below
    // from wrapping.
    if (frame.size() < begin + 2 || !frame.ends_with("\n\n")) return std::nullopt;
    return frame.substr(begin, frame.size() - 2 - begin);
}

std::expected<std::vector<std::string>, PublicError> render_prewarm(const json::Object& object,
                                                                    std::int64_t created_at, std::uint64_t counter) {
    std::string model;
    if (const json::Value* m = object.find("model"); m && m->is_string()) model = m->as_string();
    // Members that do not read as an envelope give the default one instead of failing the prewarm.
    auto envelope = records::read_responses_envelope_value(json::Value(object));
    records::ResponsesEnvelope chosen =
        envelope ? std::move(*envelope) : encode_responses::default_responses_envelope();
    // With created_at 100 and counter 3 this is "prewarm:100:3".
    const std::string request_id = "prewarm:" + std::to_string(created_at) + ":" + std::to_string(counter);
    auto encoder = encode_responses::new_responses_encoder(request_id, model, created_at, std::move(chosen));
    std::vector<std::string> frames;
    // No provider is involved: starting the encoder and feeding it a Completed event right away
    // gives the frames of an answer without output.
    auto started = encode_responses::start_responses_stream(encoder);
    if (!started) return std::unexpected(std::move(started.error()));
    // The result points to a batch that is not owned here, so its frames are taken as strings
    // before the encoder is called again.
    frames = (*started)->to_strings();
    auto finished = encode_responses::encode_responses_event(encoder, events::ProviderEvent(events::Completed{}));
    if (!finished) return std::unexpected(std::move(finished.error()));
    for (auto& f : (*finished)->to_strings()) frames.push_back(std::move(f));
    std::vector<std::string> payloads;
    payloads.reserve(frames.size());
    for (const auto& frame : frames) {
        auto payload = sse_frame_payload(frame);
        // One frame without a readable payload fails the whole prewarm, so no part of it is sent.
        if (!payload) return std::unexpected(build_internal_public_error());
        payloads.emplace_back(*payload);
    }
    return payloads;
}

// For status 429 and retry text 7 the event is
// {"type":"error","error":...,"status":429,"headers":{"retry-after":"7"}}. The status is a number
// and the retry value a string; without a retry value the headers member is left out.
std::string build_ws_error_event(const json::Value& error, std::uint16_t status,
                                 std::optional<std::string_view> retry_after) {
    json::Object event;
    event.insert_new("type", json::Value("error"));
    event.insert_new("error", error);
    event.insert_new("status", json::Value(static_cast<std::uint64_t>(status)));
    if (retry_after) {
        json::Object headers;
        headers.insert_new("retry-after", json::Value(*retry_after));
        event.insert_new("headers", json::Value(std::move(headers)));
    }
    return json::serialize_json_value(json::Value(std::move(event)));
}

server::Request build_responses_ws_request(std::string body, const Headers& kept, const server::Peer& peer) {
    server::Request request;
    request.method = "POST";
    request.target = "/v1/responses";
    // HTTP/1.1, so the handler gets the message as an ordinary POST with a complete body.
    request.version = 11;
    request.headers = kept;
    request.body = std::make_unique<server::WholeBody>(std::move(body));
    request.peer = peer;
    return request;
}

asio::awaitable<server::Response> upgrade_responses_ws(server::GatewayState state, server::Request& request,
                                                       server::PathParams) {
    co_return co_await upgrade_to_responses_ws(std::move(state), request, &route_responses::handle_responses);
}

asio::awaitable<server::Response> upgrade_to_responses_ws(server::GatewayState state, server::Request& request,
                                                          server::RouteHandler responses) {
    // The order of the checks matters. A plain GET gets its 426 before any key is looked at, and
    // the key is authenticated before the connection is switched, because after that no HTTP
    // status can be sent.
    if (!is_websocket_upgrade(request)) co_return server::build_error_response(upgrade_required());
    auto key = server::extract_bearer_key(request.headers);
    if (!key) co_return server::build_error_response(key.error());
    auto authenticated = co_await control_plane_or_unavailable(state.control_plane)
                             .call(control_requests::kAuthenticateMethod, control_requests::write_authenticate(*key));
    if (!authenticated) co_return server::build_error_response(authenticated.error());

    // Moves state away, so the control plane call above has to come first. The headers are copied,
    // which leaves the request's own key header readable below.
    SessionContext context{std::move(state), kept_upgrade_headers(request.headers), request.peer, responses};
    server::Response response;
    if (request.version < 20) {
        response.status = 101;
        response.headers.push_back({"upgrade", "websocket"});
        // Derived from the client's key. is_websocket_upgrade has already required that header for
        // HTTP/1.x, so the dereference holds.
        response.headers.push_back(
            {"sec-websocket-accept", server::websocket_accept_key(*request.headers.find("sec-websocket-key"))});
    } else {
        // From HTTP/2 on a CONNECT is accepted with 200, and there is no accept value to send.
        response.status = 200;
    }
    // The closure is no coroutine itself: it moves the context into the frame of start_session,
    // which then no longer depends on the closure. That also means it can be called only once.
    response.upgrade = [context = std::move(context)](std::unique_ptr<server::Tunnel> tunnel) mutable {
        return start_session(std::move(context), std::move(tunnel));
    };
    co_return response;
}

asio::awaitable<void> run_responses_ws_session(SessionContext context, std::unique_ptr<server::Tunnel> tunnel) {
    // The server's graceful stop ends the session once it has nothing in progress.
    struct Stop {
        bool asked = false;
        server::Signal* wake = nullptr;
    };
    // Shared because the tunnel's callback may still be held after this coroutine ends. It is
    // registered before the handshake, so a stop asked during it is noticed at the top of the
    // loop.
    auto stop = std::make_shared<Stop>();
    tunnel->on_graceful_stop([stop] {
        stop->asked = true;
        if (stop->wake) stop->wake->notify();
    });
    std::unique_ptr<server::WebSocket> ws = co_await server::WebSocket::open(std::move(tunnel));
    if (!ws) co_return;
    Session s;
    s.context = std::move(context);
    s.ws = std::move(ws);
    stop->wake = &s.ws->events();
    // Declared after s and so destroyed before it: a late stop finds wake null instead of a signal
    // that is gone.
    struct Unhook {
        std::shared_ptr<Stop> stop;
        ~Unhook() { stop->wake = nullptr; }
    } unhook{stop};
    for (;;) {
        // Tested between messages, so work in progress is finished first, but messages still
        // queued after a stop are not served.
        if (stop->asked) co_return;
        // Queued messages were read during earlier work and are older than what the socket holds
        // now, so taking them first keeps the client's order.
        std::optional<WsMessage> next = s.pending.take();
        if (!next) {
            s.ws->start_read();
            while (!s.ws->has_message() && !stop->asked) co_await s.ws->events().wait();
            // Here only the stop can have ended the wait. A message that came in together with it
            // is still served.
            if (!s.ws->has_message()) co_return;
            next = s.ws->take_message();
        }
        // Counted from the moment the message's turn comes, so time spent in the queue does not
        // shorten it.
        const Deadline deadline =
            model_route::saturating_deadline(std::chrono::steady_clock::now(), s.context.state.request_timeout);
        switch (next->kind) {
            case WsKind::text: {
                const bool end = co_await handle_ws_request_frame(s, std::move(next->payload), deadline);
                // A message answered with an error event does not end the session as long as that
                // event could be sent.
                if (!end) continue;
                // A Close the client sent was answered by the read that met it; ours ends the
                // connection once it is out.
                if (s.pending.overflowed) (void)co_await s.ws->send_close(1009, "Pending request limit exceeded", ws_send_deadline(deadline));
                co_return;
            }
            case WsKind::binary: {
                // A binary message does not end the session either, unless the error event cannot
                // be sent.
                const bool failed = co_await send_ws_public_error(
                    s,
                    invalid_request("invalid_request",
                                    "Binary WebSocket frames are not supported. Send one JSON response.create object "
                                    "per text frame."),
                    deadline);
                if (failed) co_return;
                continue;
            }
            case WsKind::close:
            case WsKind::ended:
                co_return;
        }
    }
}

}  // namespace cvn::responses_ws
