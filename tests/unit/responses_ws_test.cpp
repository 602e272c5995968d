// The /v1/responses WebSocket: the frame rules as tables, and whole sessions on a loopback server
// driven by Beast's client, with a scripted handler in place of the Responses route.
#include "responses_ws.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/helpers.hpp"
#include "support/fake_control_plane.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace cvn;
using responses_ws::PendingFrames;
using server::Header;
using server::WsKind;
using server::WsMessage;

// --- frame rules ------------------------------------------------------------------------------

struct FrameCase {
    const char* name;
    const char* frame;
    // Compared as exact text, so the order of the keys counts.
    const char* forwarded;  // the internal body, or nullptr
    const char* code;       // the refusal's code, or nullptr
    // Defaults to false so that rows with a forwarded body or a code can omit it. A prewarm row
    // leaves both pointers null.
    bool prewarm = false;
};

// Removing a key moves the last one into its place: type, model, input becomes input, model, and
// "stream" is then appended. A "stream" already present is set to true where it stands. Only the
// literal false for "generate" makes a prewarm; "false" as a string or null is dropped and the
// frame goes on. "stream": false is refused for a generation but accepted for a prewarm. With both
// "logprobs" and "gateway" present, the "gateway" refusal wins although it comes later in the
// frame.
const FrameCase kFrames[] = {
    {"array", "[1]", nullptr, "invalid_json"},
    {"number", "7", nullptr, "invalid_json"},
    {"empty_object", "{}", nullptr, "invalid_request"},
    {"type_trailing_space", R"({"type":"response.create "})", nullptr, "invalid_request"},
    {"type_number", R"({"type":5})", nullptr, "invalid_request"},
    {"stream_false", R"({"type":"response.create","stream":false})", nullptr, "invalid_request"},
    {"type_not_last", R"({"type":"response.create","model":"m","input":"hi"})", R"({"input":"hi","model":"m","stream":true})",
     nullptr},
    {"stream_string_in_place", R"({"stream":"yes","type":"response.create","x":1})", R"({"stream":true,"x":1})", nullptr},
    {"generate_not_false", R"({"type":"response.create","generate":"false","a":0})", R"({"a":0,"stream":true})", nullptr},
    {"generate_null", R"({"generate":null,"type":"response.create"})", R"({"stream":true})", nullptr},
    {"prewarm", R"({"type":"response.create","generate":false,"stream":false})", nullptr, nullptr, true},
    {"prewarm_include_string", R"({"type":"response.create","generate":false,"include":"message.output_text.logprobs"})",
     nullptr, nullptr, true},
    {"prewarm_gateway_first", R"({"type":"response.create","generate":false,"logprobs":true,"gateway":1})", nullptr,
     "unsupported_parameter"},
    {"prewarm_logprobs_false", R"({"type":"response.create","generate":false,"logprobs":false})", nullptr,
     "invalid_request"},
};

class ResponsesWsFrameRules : public ::testing::TestWithParam<FrameCase> {};

// Reads the row in a fixed order: a code means a refusal, then the prewarm flag, and what remains
// must be a generation. Each branch asserts the variant's alternative before it dereferences the
// pointer.
TEST_P(ResponsesWsFrameRules, AreRefusedForwardedOrPrewarmed) {
    const FrameCase& c = GetParam();
    auto prepared = responses_ws::prepare_ws_request_frame(c.frame);
    if (c.code) {
        auto* error = std::get_if<PublicError>(&prepared);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->status_code, 400);
        // The refusal names a parameter just for "unsupported_parameter"; the other codes in the
        // table leave it unset.
        EXPECT_EQ(error->param.has_value(), std::string_view(c.code) == "unsupported_parameter");
    } else if (c.prewarm) {
        auto* prewarm = std::get_if<responses_ws::Prewarm>(&prepared);
        ASSERT_NE(prewarm, nullptr);
        // The keys that chose the prewarm are taken out of the object before it is handed on.
        EXPECT_FALSE(prewarm->object.contains("type"));
        EXPECT_FALSE(prewarm->object.contains("generate"));
    } else {
        auto* generation = std::get_if<responses_ws::Generation>(&prepared);
        ASSERT_NE(generation, nullptr);
        EXPECT_EQ(generation->body, c.forwarded);
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ResponsesWsFrameRules, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// Both calls share 1700000000 and differ in the model and the last argument. The ids of the two
// responses must differ as well, or a client could not tell one prewarm from the next.
TEST(ResponsesWsPrewarm, IsAnEmptyCompletedStreamWithItsOwnIds) {
    auto first = responses_ws::render_prewarm(json::Object{{"model", json::Value("m")}}, 1700000000, 4);
    auto second = responses_ws::render_prewarm(json::Object{{"model", json::Value(3)}}, 1700000000, 5);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 3u);
    std::vector<std::string> types;
    for (const auto& text : *first) types.push_back(json::parse_json_value(text)->as_object().find("type")->as_string());
    EXPECT_EQ(types, (std::vector<std::string>{"response.created", "response.in_progress", "response.completed"}));
    auto done = json::parse_json_value(first->back())->as_object().find("response")->as_object();
    EXPECT_EQ(done.find("model")->as_string(), "m");
    EXPECT_TRUE(done.find("output")->as_array().empty());
    auto other = json::parse_json_value(second->back())->as_object().find("response")->as_object();
    // A model that is not a string, here the number 3, is rendered as an empty string and does not
    // make the prewarm fail.
    EXPECT_EQ(other.find("model")->as_string(), "");
    EXPECT_NE(done.find("id")->as_string(), other.find("id")->as_string());
}

// A payload is found when an event line, a data line and a closing blank line are all there.
// Without the event line or the second newline the result is nullopt. An empty data line is
// different: it is a valid frame whose payload is the empty string.
TEST(ResponsesWsFrames, PayloadNeedsTheDataLineForm) {
    EXPECT_EQ(responses_ws::sse_frame_payload("event: a\ndata: {\"x\":1}\n\n"), std::optional<std::string_view>("{\"x\":1}"));
    EXPECT_EQ(responses_ws::sse_frame_payload("event: a\ndata: {}\n"), std::nullopt);
    EXPECT_EQ(responses_ws::sse_frame_payload("data: {}\n\n"), std::nullopt);
    EXPECT_EQ(responses_ws::sse_frame_payload("event: a\ndata: \n\n"), std::optional<std::string_view>(""));
    EXPECT_EQ(responses_ws::sse_frame_payload("event: a\ndata: \n"), std::nullopt);
}

// The error value is placed in the event as it is, even when it is a bare string such as "x". The
// "headers" key is left out entirely when no retry value is given.
TEST(ResponsesWsFrames, ErrorEventCarriesRetryOnlyWhenGiven) {
    json::Value body = build_error_body(build_public_error(429, "c", "m", "t"));
    const json::Value error = *body.as_object().find("error");
    EXPECT_EQ(responses_ws::build_ws_error_event(error, 429, "120"),
              R"({"type":"error","error":{"message":"m","type":"t","param":null,"code":"c"},"status":429,)"
              R"("headers":{"retry-after":"120"}})");
    EXPECT_EQ(responses_ws::build_ws_error_event(json::Value("x"), 200, std::nullopt),
              R"({"type":"error","error":"x","status":200})");
}

TEST(ResponsesWsQueue, HoldsEightMessagesAnd64MiB) {
    PendingFrames pending;
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(pending.offer({WsKind::text, "m"}));
    // An empty message adds no bytes, so this refusal can come only from the count of eight.
    EXPECT_FALSE(pending.offer({WsKind::text, ""}));
    EXPECT_TRUE(pending.overflowed);

    PendingFrames bytes;
    EXPECT_TRUE(bytes.offer({WsKind::binary, std::string(1000, 'a')}));
    // 1000 bytes plus the limit less 1000 is exactly the limit, which still fits.
    EXPECT_TRUE(bytes.offer({WsKind::text, std::string(responses_ws::kMaxPendingBytes - 1000, 'b')}));
    EXPECT_FALSE(bytes.overflowed);
    // Taking the first message must give its 1000 bytes back. That leaves the limit less 1000 in
    // the queue, so 1001 more would be one byte too many.
    ASSERT_TRUE(bytes.take());
    EXPECT_FALSE(bytes.offer({WsKind::text, std::string(1001, 'c')}));
    EXPECT_TRUE(bytes.overflowed);
}

// Builds a request that may be upgraded; a test that needs the opposite clears the flag
// afterwards. Version 11 stands for HTTP/1.1 and 20 for HTTP/2.
server::Request upgrade_request(unsigned version, std::string method, std::vector<Header> headers) {
    server::Request r;
    r.version = version;
    r.method = std::move(method);
    r.headers = server::Headers(std::move(headers));
    r.upgradable = true;
    return r;
}

// Over HTTP/1.1 the method must be GET, with a key, version 13 and an Upgrade token, which may sit
// in a list and in other letter case. Over HTTP/2 a CONNECT with the version is enough, but only
// when the request is marked upgradable.
TEST(ResponsesWsUpgrade, ChecksTheHandshakeHeaders) {
    const Header key{"Sec-WebSocket-Key", "k"};
    const Header v13{"Sec-WebSocket-Version", "13"};
    EXPECT_TRUE(responses_ws::is_websocket_upgrade(upgrade_request(
        11, "GET", {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}, key, v13})));
    EXPECT_FALSE(responses_ws::is_websocket_upgrade(
        upgrade_request(11, "GET", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, key, {"Sec-WebSocket-Version", "8"}})));
    EXPECT_FALSE(responses_ws::is_websocket_upgrade(
        upgrade_request(11, "GET", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, v13})));
    EXPECT_FALSE(responses_ws::is_websocket_upgrade(
        upgrade_request(11, "POST", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, key, v13})));
    EXPECT_TRUE(responses_ws::is_websocket_upgrade(upgrade_request(20, "CONNECT", {v13})));
    EXPECT_FALSE(responses_ws::is_websocket_upgrade(upgrade_request(20, "GET", {v13})));
    auto not_offered = upgrade_request(20, "CONNECT", {v13});
    not_offered.upgradable = false;
    EXPECT_FALSE(responses_ws::is_websocket_upgrade(not_offered));
}

// Eleven headers go in and two come out, in their old order. Handshake, connection and body-length
// headers belong to the upgrade and not to the requests made from its messages. The idempotency
// key is dropped in either spelling, because one key would otherwise cover every message of the
// session.
TEST(ResponsesWsUpgrade, KeepsOrdinaryHeadersOnly) {
    auto kept = responses_ws::kept_upgrade_headers(server::Headers(
        {{"Authorization", "Bearer k"}, {"Connection", "Upgrade"}, {"Idempotency-Key", "a"}, {"x-client-request-id", "c"},
         {"Sec-WebSocket-Protocol", "p"}, {"idempotency-key", "b"}, {"Sec-WebSocket-Key", "k"}, {"Upgrade", "websocket"},
         {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Extensions", "e"}, {"Content-Length", "0"}}));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.items()[0].name, "Authorization");
    EXPECT_EQ(kept.items()[1].name, "x-client-request-id");
    // The pair is the sample handshake of RFC 6455, so it checks the accept key against a value
    // known outside this code.
    EXPECT_EQ(server::websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// --- sessions ---------------------------------------------------------------------------------

// What the scripted Responses handler saw and did.
struct Script {
    // Guards the three vectors, which the server's thread fills and the test's thread reads. The
    // atomics below are used without it.
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<std::vector<Header>> headers;
    std::vector<std::string> peers;
    // Counts handlers destroyed before they had an answer.
    std::atomic<int> dropped{0};
    // Holds back the end of a "gate" stream until a test opens it.
    std::atomic<bool> gate{false};
};
// The scripted handler is passed as a plain function and can capture nothing, so it reaches its
// fixture through this pointer. It is set before the server's thread starts and cleared after that
// thread has been joined.
Script* script = nullptr;

// Lives in the handler's coroutine frame. When the session drops a request the frame is destroyed
// while suspended, and the destructor is the one place that can notice it.
struct DropWitness {
    bool answered = false;
    ~DropWitness() {
        if (!answered) script->dropped.fetch_add(1);
    }
};

// Waits on a timer instead of spinning, so the single server thread can go on serving other work,
// such as answering a ping, while a handler is held.
asio::awaitable<void> pause() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
}

constexpr std::string_view kCreated = "event: response.created\ndata: {\"type\":\"response.created\"}\n\n";
constexpr std::string_view kCompleted = "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n";

// Takes the mode by value because the coroutine runs on after its caller's argument is gone. The
// writer is a reference and must outlive the stream.
asio::awaitable<void> stream_events(std::string mode, server::ResponseWriter& w) {
    // The cut after ten characters falls inside the event's name ("event: res"), so the session
    // has to join chunks before it can recognise an event.
    const std::string created(kCreated);
    // A keep-alive comment, then an event across two chunks.
    for (const std::string& piece : {std::string(": keepalive\n\n"), created.substr(0, 10), created.substr(10)}) {
        // False means the reader takes no more, so the stream ends without trying its remaining
        // pieces.
        const bool taken = co_await w.write(piece);
        if (!taken) co_return;
    }
    if (mode == "gate") {
        while (!script->gate.load()) co_await pause();
    }
    // Ends after "response.created" alone, which the session must report as an incomplete stream.
    if (mode == "cut") co_return;
    (void)co_await w.write(kCompleted);
}

// "input" picks the answer: events, gate (events held until the gate opens), cut (no terminal),
// hold (never answers), error429, plain (a 200 JSON answer without "error").
asio::awaitable<server::Response> scripted_responses(server::GatewayState, server::Request& request,
                                                     server::PathParams) {
    // Declared first, so that being dropped at any later suspension, even while the body is still
    // being read, is counted.
    DropWitness witness;
    std::string body;
    for (;;) {
        auto piece = co_await request.body->next();
        // An error and an empty piece both end the body.
        if (!piece || piece->empty()) break;
        body += *piece;
    }
    {
        // The lock's scope closes before the next co_await, so the mutex is not held while the
        // coroutine is suspended.
        std::lock_guard lock(script->mutex);
        script->bodies.push_back(body);
        script->headers.push_back(request.headers.items());
        script->peers.push_back(request.peer.address);
    }
    auto parsed = json::parse_json_value(body);
    std::string mode = parsed->as_object().find("input")->as_string();
    // This loop has no exit. Only the destruction of the frame ends it, and as "answered" is still
    // false by then, that adds one to "dropped".
    if (mode == "hold") {
        for (;;) co_await pause();
    }
    witness.answered = true;
    if (mode == "error429") {
        PublicError e = build_public_error(429, "rate_limited", "Slow down.", "rate_limit_error");
        // Becomes the "retry-after" value "120" in the error event.
        e.retry_after_seconds = 120;
        co_return server::build_error_response(e);
    }
    if (mode == "plain") co_return server::build_json_response(200, json::Object{{"ok", json::Value(true)}});
    server::Response r;
    r.headers.push_back({"content-type", "text/event-stream; charset=utf-8"});
    // The mode is copied into the lambda, since the stream is produced after this handler has
    // returned and its locals are gone.
    r.stream = [mode](server::ResponseWriter& w) { return stream_events(mode, w); };
    co_return r;
}

asio::awaitable<server::Response> route(server::GatewayState state, server::Request& request) {
    if (request.path() == "/v1/responses")
        co_return co_await responses_ws::upgrade_to_responses_ws(std::move(state), request, &scripted_responses);
    server::Response missing;
    missing.status = 404;
    co_return missing;
}

// The server runs on a thread of its own through ctx_, while the client makes blocking calls on
// the test's thread. A test calls start() first, then connect() as often as it needs.
class ResponsesWsSession : public ::testing::Test {
protected:
    // Everything the server's thread reads is in place before that thread is created at the end.
    // Port 0 lets the system choose a free port, which is read back for connect().
    void start(std::chrono::nanoseconds request_timeout = std::chrono::seconds(30), server::ServerOptions options = {}) {
        script = &seen_;
        auto cp = std::make_shared<test_support::FakeControlPlane>();
        cp->answer("authenticate", test_support::text("{}"));
        server::GatewayState state;
        state.control_plane = cp;
        state.request_timeout = request_timeout;
        auto bound = server::Server::bind(ctx_.get_executor(), "127.0.0.1", 0,
                                          [state](server::Request& r) { return route(state, r); }, options);
        ASSERT_TRUE(bound);
        server_.emplace(std::move(*bound));
        port_ = server_->port();
        // Queues the accept loop; it begins once the thread below runs the context. The future is
        // ready when every connection has ended.
        done_ = asio::co_spawn(ctx_, server_->run(), asio::use_future);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    // The order matters: abandon the server, wait for its loop to end, release the work guard so
    // that run() can return, then join. Joining while the guard is held would block for good. If
    // start() failed to bind, both conditions are false and nothing is waited for.
    void TearDown() override {
        if (server_) {
            server_->abandon();
            done_.wait();
        }
        work_.reset();
        if (thread_.joinable()) thread_.join();
        script = nullptr;
    }

    // The decorator adds its headers to the handshake request. The idempotency key is there to
    // show that it does not reach the handler.
    std::unique_ptr<websocket::stream<tcp::socket>> connect() {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(client_ctx_);
        ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::authorization, "Bearer sk-1");
            req.set("Idempotency-Key", "idem");
            req.set("x-client-request-id", "c-1");
        }));
        ws->handshake("127.0.0.1", "/v1/responses");
        return ws;
    }
    // Blocks until one whole message has arrived and throws if the connection ends first. Tests
    // that expect an end call read() with an error code instead.
    static std::string read(websocket::stream<tcp::socket>& ws) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    // The input is inserted without escaping, so it must be plain text.
    static std::string frame(std::string_view input) {
        return R"({"type":"response.create","input":")" + std::string(input) + "\"}";
    }
    static std::string type_of(const std::string& text) {
        return json::parse_json_value(text)->as_object().find("type")->as_string();
    }
    static std::string code_of(const std::string& text) {
        return json::parse_json_value(text)->as_object().find("error")->as_object().find("code")->as_string();
    }

    Script seen_;
    asio::io_context ctx_;
    // Keeps ctx_.run() from returning whenever the context has no work for a moment.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
    // Not run by any thread: the client's calls are synchronous and need just its executor.
    asio::io_context client_ctx_;
    std::optional<server::Server> server_;
    std::uint16_t port_ = 0;
    std::future<std::expected<void, std::string>> done_;
    std::thread thread_;
};

TEST_F(ResponsesWsSession, ServesMessagesInOrderAsInternalRequests) {
    start();
    auto ws = connect();
    ws->write(asio::buffer(frame("events")));
    // Sent without waiting for the first answer, so the session may have to queue it. The types
    // below must still come as two complete pairs, not interleaved.
    ws->write(asio::buffer(frame("events")));
    std::vector<std::string> types;
    for (int i = 0; i < 4; ++i) types.push_back(type_of(read(*ws)));
    EXPECT_EQ(types, (std::vector<std::string>{"response.created", "response.completed", "response.created",
                                               "response.completed"}));
    std::lock_guard lock(seen_.mutex);
    ASSERT_EQ(seen_.bodies.size(), 2u);
    EXPECT_EQ(seen_.bodies[0], R"({"input":"events","stream":true})");
    std::vector<std::string> names;
    // Only this name is brought to one spelling, because header names ignore letter case and the
    // lookup below is exact.
    for (const auto& h : seen_.headers[0]) names.push_back(server::ascii_iequals(h.name, "authorization") ? "authorization" : h.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "authorization"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "x-client-request-id"), names.end());
    for (const auto& h : seen_.headers[0]) {
        EXPECT_FALSE(server::ascii_iequals(h.name, "idempotency-key"));
        EXPECT_FALSE(server::ascii_iequals(h.name, "sec-websocket-key"));
    }
    EXPECT_EQ(seen_.peers[0], "127.0.0.1");  // the upgrade's peer
}

// One connection goes through every failure in turn, and the last message proves that none of them
// ended the session.
TEST_F(ResponsesWsSession, AnswersThatAreNotStreamsBecomeErrorEventsAndTheSessionGoesOn) {
    start();
    auto ws = connect();
    ws->write(asio::buffer(frame("error429")));
    EXPECT_EQ(read(*ws), R"({"type":"error","error":{"message":"Slow down.","type":"rate_limit_error","param":null,)"
                         R"("code":"rate_limited"},"status":429,"headers":{"retry-after":"120"}})");
    ws->write(asio::buffer(frame("plain")));
    const std::string plain = read(*ws);
    EXPECT_EQ(code_of(plain), "internal_error");
    // The event keeps the handler's own status, 200, even though the answer was turned into an
    // internal error.
    EXPECT_EQ(json::parse_json_value(plain)->as_object().find("status")->as_u64(), 200u);
    ws->write(asio::buffer(frame("cut")));
    EXPECT_EQ(type_of(read(*ws)), "response.created");
    EXPECT_EQ(read(*ws), R"({"type":"error","error":{"message":"The response stream ended before its terminal event. )"
                         R"(Resend the request.","type":"server_error","param":null,"code":"incomplete_stream"},"status":502})");
    // The payload is a valid frame, so the refusal is due to the message being binary.
    ws->binary(true);
    ws->write(asio::buffer(frame("events")));
    EXPECT_EQ(code_of(read(*ws)), "invalid_request");
    ws->text(true);
    ws->write(asio::buffer(std::string("{}")));
    EXPECT_EQ(code_of(read(*ws)), "invalid_request");
    ws->write(asio::buffer(frame("events")));
    EXPECT_EQ(type_of(read(*ws)), "response.created");
    EXPECT_EQ(type_of(read(*ws)), "response.completed");
}

// Seven text messages and one binary message wait behind the running one. That is eight, the most
// the queue accepts.
TEST_F(ResponsesWsSession, PingsAreAnsweredDuringAStreamAndQueuedMessagesFollowInOrder) {
    start();
    auto ws = connect();
    ws->write(asio::buffer(frame("gate")));
    EXPECT_EQ(type_of(read(*ws)), "response.created");
    for (int i = 0; i < 7; ++i) ws->write(asio::buffer(frame("events")));
    ws->binary(true);
    ws->write(asio::buffer(std::string("b")));
    ws->text(true);
    // The gate opens only once the pong is back: the stream waits on it.
    ws->control_callback([](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) script->gate.store(true);
    });
    // The callback runs inside a read, so the pong is handled in the next line's read. If the
    // session did not answer pings during a stream, the gate would stay shut and that read would
    // not return.
    ws->ping({});
    EXPECT_EQ(type_of(read(*ws)), "response.completed");
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(type_of(read(*ws)), "response.created");
        EXPECT_EQ(type_of(read(*ws)), "response.completed");
    }
    EXPECT_EQ(code_of(read(*ws)), "invalid_request");  // the binary message, answered in its turn
}

TEST_F(ResponsesWsSession, ANinthWaitingMessageClosesWith1009AndDropsTheRequest) {
    start();
    auto ws = connect();
    ws->write(asio::buffer(frame("hold")));
    // The first message is being served and does not count as waiting. Eight of these fill the
    // queue and the ninth exceeds it.
    for (int i = 0; i < 9; ++i) ws->write(asio::buffer(frame("events")));
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws->read(buffer, ec);
    EXPECT_TRUE(ec);  // the server cuts the connection once its Close is out, reply or not
    EXPECT_EQ(ws->reason().code, 1009);
    EXPECT_EQ(std::string(ws->reason().reason.data(), ws->reason().reason.size()), "Pending request limit exceeded");
    // The handler is destroyed on the server's thread, perhaps after the client has seen the
    // Close. The loop allows about two seconds for that, 1000 waits of 2 ms.
    for (int i = 0; i < 1000 && seen_.dropped.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(seen_.dropped.load(), 1);
    std::lock_guard lock(seen_.mutex);
    // Only the held request reached the handler; the waiting messages were discarded with the
    // session.
    EXPECT_EQ(seen_.bodies.size(), 1u);
}

TEST_F(ResponsesWsSession, ClientCloseDuringARequestGetsItsReplyAndDropsTheRequest) {
    start();
    auto ws = connect();
    ws->write(asio::buffer(frame("hold")));
    // Returns after the server's Close has been read, so the code 1000 below is the server's reply
    // and not the client's own value.
    ws->close(websocket::close_reason(websocket::close_code::normal, "bye"));
    EXPECT_EQ(ws->reason().code, 1000);
    for (int i = 0; i < 1000 && seen_.dropped.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(seen_.dropped.load(), 1);
}

TEST_F(ResponsesWsSession, AGracefulStopFinishesTheMessageInProgressThenEndsTheSession) {
    start();
    auto busy = connect();
    auto idle = connect();
    busy->write(asio::buffer(frame("gate")));
    // Reading the first event before stop() makes sure that this session has a message in
    // progress, which is what sets it apart from the idle one.
    EXPECT_EQ(type_of(read(*busy)), "response.created");
    server_->stop();
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    idle->read(buffer, ec);
    EXPECT_TRUE(ec);  // the idle session ends at once
    seen_.gate.store(true);
    EXPECT_EQ(type_of(read(*busy)), "response.completed");
    busy->read(buffer, ec);
    EXPECT_TRUE(ec);
    // get() uses up the future, and TearDown would wait on it again if the server were still set.
    // Resetting server_ below makes it skip that step.
    EXPECT_TRUE(done_.get().has_value());  // every connection has ended
    server_.reset();
}

TEST_F(ResponsesWsSession, TheFrameDeadlineEndsTheSessionWithoutAnErrorEvent) {
    // The held request cannot finish within 200 ms, so the deadline is what ends the session.
    start(std::chrono::milliseconds(200));
    auto ws = connect();
    ws->write(asio::buffer(frame("hold")));
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws->read(buffer, ec);
    EXPECT_TRUE(ec);
    // This error would mean that a Close frame had arrived. Another error means the connection was
    // simply cut.
    EXPECT_NE(ec, websocket::error::closed);  // the connection ends; no Close, no event
    EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace

namespace {

// A frame as a client sends it, under a zero mask key.
std::string client_frame(bool fin, unsigned char opcode, std::string_view payload) {
    std::string out;
    // The top bit marks the last frame of a message: a final text frame starts with 0x81 and an
    // unfinished one with 0x01.
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    // The top bit says the payload is masked, as a client's must be. The other seven bits hold a
    // length up to 125; 126 and 127 would announce a longer length field. The 43 bytes of
    // frame("events") give 0xAB.
    out += static_cast<char>(0x80 | payload.size());  // short payloads only
    // Masking is an XOR with these four bytes, so under zeros the payload can be appended
    // unchanged.
    out.append(4, '\0');
    out += payload;
    return out;
}

// Whether the server ends the connection before `limit` (the client reading nothing meanwhile).
bool server_closes(websocket::stream<tcp::socket>& ws, std::chrono::seconds limit) {
    auto& socket = ws.next_layer();
    const timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // recv itself: Asio's blocking read would wait past the receive timeout.
    char bytes[256];
    // Bytes that arrive are discarded and the wait begins again. Zero is an orderly end. A receive
    // timeout means the connection is still open and gives false, while another error, such as a
    // reset, counts as closed.
    for (;;) {
        const ssize_t n = ::recv(socket.native_handle(), bytes, sizeof bytes, 0);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

TEST_F(ResponsesWsSession, AMessageBegunMustArriveWithinTheIoTimeoutWhileAnIdleSessionStays) {
    server::ServerOptions options;
    options.io_timeout = std::chrono::milliseconds(300);
    // The request timeout of 30 s is longer than the 20 s allowed below, so a close within that
    // time must come from the 300 ms io timeout.
    start(std::chrono::seconds(30), options);
    // 49 bytes: a head of 2, a mask of 4 and a payload of 43. Half of it is 24 bytes, which is the
    // head, the mask and 18 bytes of payload.
    const std::string whole = client_frame(true, 0x1, frame("events"));
    struct Case {
        const char* name;
        std::string wire;
        bool in_flight;  // sent while a request runs
    };
    const Case cases[] = {
        {"half a frame head", whole.substr(0, 1), false},
        {"half a payload", whole.substr(0, whole.size() / 2), false},
        {"an unfinished fragmented message", client_frame(false, 0x1, "{\"type\":"), false},
        {"half a payload behind a running request", whole.substr(0, whole.size() / 2), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ws = connect();
        if (c.in_flight) ws->write(asio::buffer(frame("hold")));
        // Written to the socket below the WebSocket layer, because write() on the stream would
        // send a complete frame.
        asio::write(ws->next_layer(), asio::buffer(c.wire));
        EXPECT_TRUE(server_closes(*ws, std::chrono::seconds(20)));
    }
    // The request that was running is dropped with its session.
    for (int i = 0; i < 1000 && seen_.dropped.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // One of the four cases had a request running, hence exactly one drop.
    EXPECT_EQ(seen_.dropped.load(), 1);
    // Several io timeouts of silence, then a message: still served.
    auto idle = connect();
    // More than three timeouts of 300 ms. The limit applies to a message that has begun, not to
    // the silence between messages.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    idle->write(asio::buffer(frame("events")));
    EXPECT_EQ(type_of(read(*idle)), "response.created");
    EXPECT_EQ(type_of(read(*idle)), "response.completed");
}

// A request timeout `serve` accepts but the clock cannot add to now: the message's deadline is
// held at the clock's end, so the message is served, not dropped as already late.
TEST_F(ResponsesWsSession, ARequestTimeoutPastTheClocksEndStillServes) {
    // The largest signed 64-bit count of nanoseconds: added to a positive clock reading it would
    // overflow and could land in the past.
    start(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()));
    auto ws = connect();
    ws->write(asio::buffer(frame("events")));
    EXPECT_EQ(type_of(read(*ws)), "response.created");
    EXPECT_EQ(type_of(read(*ws)), "response.completed");
}

TEST_F(ResponsesWsSession, ACloseCodeOutsideTheRegisteredRangesIsAProtocolError) {
    start();
    // Pairs of the code sent and the code answered. 1000, 4000 and 4999 are echoed; 5000, one past
    // the range for private use, and 65535 are answered with 1002.
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {{1000, 1000}, {4000, 4000}, {4999, 4999}, {5000, 1002}, {65535, 1002}};
    for (const auto& [sent, answered] : cases) {
        SCOPED_TRACE(sent);
        auto ws = connect();
        boost::system::error_code ec;
        // Takes an error code so that a failed close does not throw. What counts is the code in
        // the server's Close, read from reason().
        ws->close(websocket::close_reason(static_cast<websocket::close_code>(sent)), ec);
        EXPECT_EQ(ws->reason().code, answered);
    }
}

}  // namespace
