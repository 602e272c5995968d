// The upstream client against small loopback servers written here (plain HTTP/1.1 and TLS with a
// certificate made at test start), on a multi-threaded runtime.
#include "upstream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_socket.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using cvn::records::FailureClass;
using namespace cvn::upstream;
using namespace std::chrono_literals;

using cvn::test_support::iequals;
using cvn::test_support::read_request;
using cvn::test_support::Recorded;
using cvn::test_support::response;
using cvn::test_support::Runtime;
using cvn::test_support::TestServer;
using cvn::test_support::write_all;

// Echoes the request body after "echo:", so one comparison of the client's body shows that both
// directions carried the bytes. The handler passes on what write_all reports; as "/once" further
// down shows, answering false makes the server close the connection, while true leaves it open for
// the next request.
asio::awaitable<bool> answer_ok(tcp::socket& s, const Recorded& r) {
    co_return co_await write_all(s, response(200, "echo:" + r.body, "x-upstream: yes\r\n"));
}

// Gathers a body by calling next() until it hands back an empty piece, which is how the end is
// told. A body of no bytes therefore comes back as an empty string and a success. On an error the
// bytes gathered so far are dropped and the error alone is returned.
asio::awaitable<std::expected<std::string, BodyError>> read_whole(ResponseBody& body) {
    std::string all;
    for (;;) {
        auto piece = co_await body.next();
        if (!piece) co_return std::unexpected(piece.error());
        if (piece->empty()) co_return all;
        all += *piece;
    }
}

// When the head fails, or the body breaks off after a good head, body stays empty. A test that
// compares body sees both as a mismatch.
struct Exchanged {
    UpstreamOutcome outcome;
    std::string body;
};

// Sends the request and drains the answer in one coroutine. A body error is not reported here:
// outcome still holds its value and body is left empty. Tests about the body error itself go
// through body_error_of instead.
asio::awaitable<Exchanged> send_and_read(UpstreamRequest request) {
    // (g++ 12 mis-builds a co_await inside a braced initialiser.)
    auto outcome = co_await send_upstream_request(std::move(request));
    // The outcome is moved into its final place first and the body is then read through
    // out.outcome, so the ResponseBody does not move once reading has begun.
    Exchanged out{std::move(outcome), {}};
    if (out.outcome) {
        auto all = co_await read_whole(out.outcome->body);
        if (all) out.body = *all;
    }
    co_return out;
}

// Builds the request that the tests start from and then change field by field. The ten second
// header wait is far longer than a loopback answer takes, so it ends a stuck exchange without
// touching the normal cases. The client is shared, so requests built from the same one draw on the
// same pool of connections.
UpstreamRequest base_request(const std::shared_ptr<UpstreamClient>& client, std::string url) {
    UpstreamRequest r;
    r.header_wait = 10s;
    r.client = client;
    r.url = std::move(url);
    r.idempotency_key = "idem-1";
    // Serialises to {"model":"m-1","input":"hi"}, with the members in this order. Several tests
    // compare that text byte by byte, so changing a member here means changing their expected
    // bodies too.
    r.json_body = cvn::json::Object{{"model", "m-1"}, {"input", "hi"}};
    r.dialect = cvn::events::ProviderDialect::openai_responses;
    return r;
}

// The cases share one client and one server and run one after another, so the last recorded
// request is the one just sent. The idempotency key on the wire has to be the request's own
// "idem-1" and not the "rung" value from the header list, except for the dialect that sends none.
TEST(UpstreamClient, SendsTheRequestHeadersAndBodyAsBuilt) {
    struct Case {
        const char* name;
        std::vector<cvn::server::Header> headers;
        std::optional<std::string> raw_body;
        cvn::events::ProviderDialect dialect;
        std::string expect_body;
        std::vector<std::string> expect_content_type;
        std::vector<std::string> expect_idempotency;
    };
    using D = cvn::events::ProviderDialect;
    // The raw body holds bytes outside ASCII: one control byte, "raw", the byte 0xff and "signed",
    // which makes 1 + 3 + 1 + 6 = 11. An empty list in the last two columns means that the header
    // must be absent, not that it goes unchecked.
    const std::vector<Case> cases = {
        {"json body gets its content type and the key; a rung key is dropped",
         {{"Authorization", "Bearer a"}, {"IDEMPOTENCY-KEY", "rung"}, {"x-extra", ""}},
         std::nullopt,
         D::openai_responses,
         R"({"model":"m-1","input":"hi"})",
         {"application/json"},
         {"idem-1"}},
        {"a content type of the rung is kept",
         {{"Content-Type", "application/vnd.x+json"}},
         std::nullopt,
         D::anthropic_messages,
         R"({"model":"m-1","input":"hi"})",
         {"application/vnd.x+json"},
         {"idem-1"}},
        {"raw bytes go as they are, with no content type added",
         {{"authorization", "Bearer b"}},
         std::string("\x01raw\xffsigned", 11),
         D::openai_compatible,
         std::string("\x01raw\xffsigned", 11),
         {},
         {"idem-1"}},
        {"typesafe_halvorn sends no idempotency header at all",
         {{"Idempotency-Key", "rung"}},
         std::nullopt,
         D::typesafe_halvorn,
         R"({"model":"m-1","input":"hi"})",
         {"application/json"},
         {}},
    };
    TestServer server(answer_ok);
    Runtime rt;
    auto client = rt.client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = base_request(client, server.url());
        request.headers = c.headers;
        request.raw_body = c.raw_body;
        request.dialect = c.dialect;
        auto got = rt.run(send_and_read(std::move(request)));
        ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().safe_message;
        EXPECT_EQ(got.outcome->status, 200);
        EXPECT_EQ(got.outcome->headers.find("X-Upstream").value_or(""), "yes");
        EXPECT_EQ(got.body, "echo:" + c.expect_body);
        const Recorded seen = server.requests().back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/v1/x");
        EXPECT_EQ(seen.body, c.expect_body);
        EXPECT_EQ(seen.values("content-type"), c.expect_content_type);
        EXPECT_EQ(seen.values("idempotency-key"), c.expect_idempotency);
        // libcurl adds an Expect header by itself to some uploads and then waits for the server's
        // go-ahead, so its absence is checked. The Accept value on the next line is libcurl's
        // default and has to arrive exactly once.
        EXPECT_TRUE(seen.values("expect").empty());
        EXPECT_EQ(seen.values("accept"), std::vector<std::string>{"*/*"});
        // The two headers skipped here have their own expected columns above. The first case has
        // x-extra with an empty value, which must arrive as one empty string; libcurl drops a
        // header given as "name:" with nothing after it and needs "name;" to send it empty.
        for (const auto& h : c.headers) {
            if (iequals(h.name, "idempotency-key") || iequals(h.name, "content-type")) continue;
            EXPECT_EQ(seen.values(h.name), std::vector<std::string>{h.value}) << h.name;
        }
    }
}

TEST(UpstreamClient, AHeaderDifferingOnlyInCaseReplacesTheEarlierOne) {
    TestServer server(answer_ok);
    Runtime rt;
    auto request = base_request(rt.client(), server.url());
    // Eight entries fold into four. The x-a spellings carry 1, 3 and 6, so 6 is sent under "x-a";
    // the x-b spellings carry 2 and 5, so 5 is sent under "X-B". The signed authorization takes
    // the place of the rung's one.
    request.headers = {{"Authorization", "Bearer rung"}, {"x-a", "1"},   {"authorization", "Bearer signed"},
                       {"X-B", "2"},                    {"x-A", "3"}, {"x-c", "4"},
                       {"x-b", "5"},                    {"X-A", "6"}};
    auto got = rt.run(send_and_read(std::move(request)));
    ASSERT_TRUE(got.outcome.has_value());
    const Recorded seen = server.requests().back();
    EXPECT_EQ(seen.values("authorization"), std::vector<std::string>{"Bearer signed"});
    // Each name once, at its first place and in its first spelling, with its last value.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [name, value] : seen.headers) {
        // Leaves out what the client or libcurl adds, such as Host and Content-Type, and keeps the
        // order of arrival. The match on "Authorization" is exact in case, so a header sent in the
        // later lower-case spelling would be missing from the list and fail the comparison.
        if (name == "Authorization" || name.starts_with("x-") || name.starts_with("X-")) ours.emplace_back(name, value);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Authorization", "Bearer signed"}, {"x-a", "6"}, {"X-B", "5"}, {"x-c", "4"}};
    EXPECT_EQ(ours, expected);
}

TEST(UpstreamClient, BadHeaderFailsTheAttemptBeforeAnythingIsSentAndKeepsTheValueOut) {
    // A CR LF that would begin a second header line, a NUL inside the value, a space in the name,
    // and an empty name. The explicit length 11 counts nine characters, the NUL and the x; without
    // it the string would end at the NUL and hold a valid value.
    const std::vector<cvn::server::Header> bad = {
        {"x-secret", "sk-live-1\r\ninjected: yes"},
        {"x-secret", std::string("sk-live-1\0x", 11)},
        {"bad name", "sk-live-1"},
        {"", "sk-live-1"},
    };
    TestServer server(answer_ok);
    Runtime rt;
    auto client = rt.client();
    for (const auto& h : bad) {
        auto request = base_request(client, server.url());
        request.headers = {h};
        auto got = rt.run(send_and_read(std::move(request)));
        ASSERT_FALSE(got.outcome.has_value());
        const auto& f = got.outcome.error();
        EXPECT_EQ(f.failure_class, FailureClass::transport);
        EXPECT_EQ(f.safe_message, "provider transport failed; retry the request");
        EXPECT_TRUE(f.retryable_same_deployment);
        EXPECT_TRUE(f.failover_eligible);
        ASSERT_TRUE(f.provider_detail.has_value());
        // The detail says at which step the attempt failed, and the next check makes sure that it
        // does so without quoting the header's value.
        EXPECT_TRUE(f.provider_detail->starts_with("open failed")) << *f.provider_detail;
        EXPECT_EQ(f.provider_detail->find("sk-live"), std::string::npos);
    }
    // Not even a connection was made: the headers are refused before the client dials.
    EXPECT_EQ(server.accepts(), 0);
}

// Sends the head and a first piece, then the rest only once the client has read the first.
struct Gate {
    // Declared before opened, whose initialiser takes the future from it. A promise can be set
    // once, so one Gate serves one exchange.
    std::promise<void> first_read;
    std::shared_future<void> opened{first_read.get_future().share()};
};

// Sends the chunk "first", waits for the gate and then sends "second" with the end of the body. A
// client that held the first chunk back until the body was complete would never open the gate, and
// the exchange would not finish.
asio::awaitable<bool> stream_in_two(Gate* gate, tcp::socket& s, const Recorded&) {
    co_await write_all(s, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    // Polls with a one millisecond timer instead of blocking on the future, because a blocking
    // wait would hold up the thread that runs the server's coroutines.
    while (gate->opened.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer t(s.get_executor(), 1ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    co_await write_all(s, "6\r\nsecond\r\n0\r\n\r\n");
    co_return true;
}

// Takes one piece, opens the gate, then reads the rest as a single string. A failed request gives
// an empty list, and a failed read puts "<error>" in the list, so either shows up in the test's
// comparison.
asio::awaitable<std::vector<std::string>> read_two_pieces(std::shared_ptr<UpstreamClient> client, std::string url,
                                                          Gate* gate) {
    auto outcome = co_await send_upstream_request(base_request(client, url));
    std::vector<std::string> pieces;
    if (!outcome) co_return pieces;
    auto first = co_await outcome->body.next();
    pieces.push_back(first.value_or("<error>"));
    // Set after the first next() has returned and before the second call, which is what proves
    // that the first piece came through while the server still held the rest. It is set for an
    // error piece too, so the server's loop is let go in that case as well.
    gate->first_read.set_value();
    auto rest = co_await read_whole(outcome->body);
    pieces.push_back(rest.value_or("<error>"));
    co_return pieces;
}

TEST(UpstreamClient, StreamsTheBodyAsItArrives) {
    // Declared before the server, whose handler keeps its address. Locals are destroyed in reverse
    // order, so the server is gone before the state it points to. The tests below that share state
    // with a handler keep the same order.
    Gate gate;
    TestServer server([&](tcp::socket& s, const Recorded& r) { return stream_in_two(&gate, s, r); });
    Runtime rt;
    auto pieces = rt.run(read_two_pieces(rt.client(), server.url(), &gate));
    EXPECT_EQ(pieces, (std::vector<std::string>{"first", "second"}));
}

TEST(UpstreamClient, ReusesTheConnectionForSequentialRequests) {
    TestServer server(answer_ok);
    Runtime rt;
    // Made once outside the loop, since the connections belong to the client and a new one for
    // each request would have none to reuse. Each body is also read to its end inside
    // send_and_read before the next request starts.
    auto client = rt.client();
    for (int i = 0; i < 3; ++i) {
        auto got = rt.run(send_and_read(base_request(client, server.url())));
        ASSERT_TRUE(got.outcome.has_value());
    }
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.accepts(), 1);
}


// The counterpart of Exchanged for calls made straight to the client: status holds the HTTP status
// or the error that kept the head from arriving.
struct Sent {
    std::expected<std::uint16_t, HeadError> status;
    std::string body;
};

// Calls exchange() directly, below send_upstream_request, so the request goes out with just the
// method, headers and body that the test gave it and an HTTP status is returned as it is. A body
// that fails to arrive whole reads as empty.
asio::awaitable<Sent> exchange_and_read(std::shared_ptr<UpstreamClient> client, HttpRequest request) {
    auto response = co_await client->exchange(std::move(request), std::nullopt);
    if (!response) co_return Sent{std::unexpected(response.error()), {}};
    auto all = co_await read_whole(response->body);
    co_return Sent{response->status, all.value_or("")};
}

// Ended transfers hand their handles to the next ones: nothing of one exchange (method, body,
// headers, address) may show in the one after it.
TEST(UpstreamClient, EachExchangeOnAReusedHandleSendsOnlyItsOwnRequest) {
    // Two servers, so that an address left over from the exchange before would show as a request
    // counted at the wrong one.
    TestServer first(answer_ok);
    TestServer second(answer_ok);
    struct Case {
        const char* name;
        std::string method;
        std::string url;
        std::vector<cvn::server::Header> headers;
        std::string body;
        const TestServer* expect_server;  // none: refused before it is sent
        std::string expect_target;
        std::vector<std::string> expect_content_type;
    };
    // The order of the rows matters, because each one looks for leftovers of those before it: a
    // GET straight after a POST with a body, a PUT whose x-only-here header must be gone
    // afterwards, and a refused URL followed by a normal POST. Port 99999 is above 65535, which is
    // why libcurl rejects that URL while parsing it.
    const std::vector<Case> cases = {
        {"post with a body and its type", "POST", first.url("/v1/a?alt=sse"), {{"content-type", "text/plain"}},
         "one", &first, "/v1/a?alt=sse", {"text/plain"}},
        {"get after a post has no body", "GET", first.url("/v1/b"), {}, "", &first, "/v1/b", {}},
        {"a method of its own, no body", "DELETE", first.url("/v1/c"), {}, "", &first, "/v1/c", {}},
        {"a body with no type gets none", "PUT", second.url("/v1/d"), {{"x-only-here", "1"}}, "two", &second,
         "/v1/d", {}},
        {"a URL libcurl refuses", "POST", "http://127.0.0.1:99999/v1/x", {}, "three", nullptr, "", {}},
        {"post again, to the first server", "POST", first.url("/v1/a?alt=sse"), {}, "four", &first,
         "/v1/a?alt=sse", {}},
        // Past 1 MiB libcurl would ask the server to confirm before it sends the body.
        {"a body past a mebibyte goes at once", "POST", first.url("/v1/e"), {{"content-type", "text/plain"}},
         std::string(1024 * 1024 + 1, 'b'), &first, "/v1/e", {"text/plain"}},
    };
    Runtime rt;
    auto client = rt.client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both counts are taken before the exchange. That way a row can show that a server it did
        // not name saw nothing, and a refused row that neither server did.
        const std::size_t first_before = first.requests().size(), second_before = second.requests().size();
        HttpRequest request;
        request.method = c.method;
        request.url = c.url;
        request.headers = c.headers;
        request.body = c.body;
        const Sent sent = rt.run(exchange_and_read(client, std::move(request)));
        // The refusal comes from building the request, so it is reported as a builder error with
        // libcurl's own text as the cause, and no server's count moves.
        if (c.expect_server == nullptr) {
            ASSERT_FALSE(sent.status.has_value());
            EXPECT_EQ(sent.status.error().transport.kind, TransportErrorKind::builder);
            EXPECT_EQ(sent.status.error().transport.cause, "URL using bad/illegal format or missing URL");
            EXPECT_EQ(first.requests().size(), first_before);
            EXPECT_EQ(second.requests().size(), second_before);
            continue;
        }
        ASSERT_TRUE(sent.status.has_value()) << sent.status.error().transport.cause;
        EXPECT_EQ(*sent.status, 200);
        EXPECT_EQ(sent.body, "echo:" + c.body);
        // The server this row did not name must still have the count it had before the exchange.
        const TestServer& other = c.expect_server == &first ? second : first;
        EXPECT_EQ(other.requests().size(), &other == &first ? first_before : second_before);
        const Recorded seen = c.expect_server->requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, c.expect_target);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.values("content-type"), c.expect_content_type);
        // The right side is true for the GET and DELETE rows, which must carry no Content-Length,
        // and false for the others, which must carry one. The method is part of the condition
        // because a POST with an empty body still announces a length of zero, though no row here
        // sends one.
        EXPECT_EQ(seen.values("content-length").empty(), c.body.empty() && c.method != "POST");
        EXPECT_TRUE(seen.values("x-only-here").size() == (c.method == "PUT" ? 1U : 0U));
        EXPECT_TRUE(seen.values("expect").empty());
    }
    // Five of the rows go to the first server: two to /v1/a and one each to /v1/b, /v1/c and
    // /v1/e. They share one connection, so neither the PUT to the other server nor the refused URL
    // in between made the client drop it.
    EXPECT_EQ(first.accepts(), 1);
}
// Promises 1000 bytes, sends the seven of "partial" and then cuts the connection. It answers false
// because the socket is already closed and no further request can be read from it.
asio::awaitable<bool> head_then_reset(tcp::socket& s, const Recorded&) {
    co_await write_all(s, "HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\npartial");
    // A linger time of zero makes close() discard the connection and send a reset. An ordinary
    // close would send a FIN, and the client would see an early end of the body instead of a
    // failed read.
    s.set_option(asio::socket_base::linger(true, 0));
    boost::system::error_code ec;
    s.close(ec);  // RST
    co_return false;
}

// Gives nothing both when the head fails and when the body arrives whole. A value therefore proves
// that the head came through and that the fault lay in the body.
asio::awaitable<std::optional<BodyError>> body_error_of(std::shared_ptr<UpstreamClient> client, std::string url) {
    auto outcome = co_await send_upstream_request(base_request(client, url));
    if (!outcome) co_return std::nullopt;
    auto all = co_await read_whole(outcome->body);
    if (all) co_return std::nullopt;
    co_return all.error();
}

TEST(UpstreamClient, AResetMidBodyIsABodyReadFault) {
    TestServer server(head_then_reset);
    Runtime rt;
    auto error = rt.run(body_error_of(rt.client(), server.url()));
    ASSERT_TRUE(error.has_value());
    // Checked with ASSERT because the lines after it read error->transport, which belongs to this
    // kind of error.
    ASSERT_EQ(error->kind, BodyError::Kind::transport);
    EXPECT_TRUE(describe_transport_error("stream", error->transport).starts_with("stream body read failed"))
        << describe_transport_error("stream", error->transport);
}

TEST(UpstreamClient, ARefusedConnectionIsATransportFailure) {
    std::uint16_t port = 0;
    {
        // Port 0 lets the kernel pick an unused port. The acceptor closes at the end of this
        // block, so nothing listens on that port when the client dials it and the kernel refuses
        // the connection.
        asio::io_context ctx;
        tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    Runtime rt;
    auto got = rt.run(send_and_read(base_request(rt.client(), "http://127.0.0.1:" + std::to_string(port) + "/")));
    ASSERT_FALSE(got.outcome.has_value());
    const auto& f = got.outcome.error();
    EXPECT_EQ(f.failure_class, FailureClass::transport);
    EXPECT_TRUE(f.retryable_same_deployment);
    ASSERT_TRUE(f.provider_detail.has_value());
    // The word "connect" places the failure in the dialling step. A request refused before
    // dialling, as with the bad headers above, reads "open failed" instead.
    EXPECT_TRUE(f.provider_detail->starts_with("open connect failed")) << *f.provider_detail;
    // The dialled address is redacted like any other in a detail.
    EXPECT_EQ(f.provider_detail->find("127.0.0.1"), std::string::npos) << *f.provider_detail;
}

// Sits out thirty seconds, which is longer than the waits that are meant to run out against it.
// The timer's error goes into ec, so a cancelled wait ends the handler quietly instead of throwing
// out of the coroutine.
asio::awaitable<bool> never_answer(tcp::socket& s, const Recorded&) {
    asio::steady_timer t(s.get_executor(), 30s);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return false;
}

TEST(UpstreamClient, TimeoutsGiveTheTimeoutClass) {
    // A TLS handshake that never gets an answer runs into the connect timeout.
    asio::io_context ctx;
    // Nothing accepts on this socket and its context is never run, yet the kernel completes the
    // TCP handshake from the listen queue. The client thus connects and sends its TLS hello to a
    // peer that stays silent, and libcurl counts the TLS handshake as part of the connect time.
    tcp::acceptor silent(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    TestServer slow(never_answer);

    Runtime rt;
    ClientSettings settings;
    // The setting belongs to the client and so holds for all three cases. The two cleartext ones
    // connect over loopback well inside 200 ms and are decided by their header wait.
    settings.connect_timeout = 200ms;
    auto client = rt.client(settings);

    struct Case {
        const char* name;
        std::string url;
        std::chrono::nanoseconds header_wait;
    };
    // In the first case the header wait is thirty seconds, so the 200 ms connect timeout is the
    // one that runs out. In the second the connection is made at once and the 300 ms header wait
    // runs out.
    const Case cases[] = {
        {"connect timeout", silent_url, 30s},
        {"no head within the header wait", slow.url(), 300ms},
        {"a zero header wait", slow.url(), 0ns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = base_request(client, c.url);
        request.header_wait = c.header_wait;
        auto got = rt.run(send_and_read(std::move(request)));
        ASSERT_FALSE(got.outcome.has_value());
        const auto& f = got.outcome.error();
        EXPECT_EQ(f.failure_class, FailureClass::timeout);
        EXPECT_EQ(f.safe_message, "provider did not send response headers in time");
        // A timeout is not tried again on the same deployment but may move on to another one,
        // unlike the transport failures above, which allow both.
        EXPECT_FALSE(f.retryable_same_deployment);
        EXPECT_TRUE(f.failover_eligible);
        EXPECT_FALSE(f.provider_detail.has_value());
    }
    // The zero wait sent nothing: only the header-wait case reached the server.
    EXPECT_EQ(slow.accepts(), 1);
}

// A large body and a consumer that does not read: the transfer pauses and memory stays bounded.
constexpr std::size_t kLargeBody = 32u << 20;

// Atomic because the server's handler sets it while the client's coroutine reads it on another
// thread.
struct LargeSend {
    std::atomic<bool> finished{false};
};

// Writes the 32 MiB body in blocks of 64 KiB and sets finished after the last one. 32 MiB is
// exactly 512 such blocks, so the bytes sent match the announced length. A failed write ends the
// handler with finished still false.
asio::awaitable<bool> send_large(LargeSend* state, tcp::socket& s, const Recorded&) {
    // Keeps the kernel from taking in much of the body on the server's side. With the client
    // paused the writes then stop making progress, so finished stays false for as long as the
    // pause lasts.
    s.set_option(asio::socket_base::send_buffer_size(64 * 1024));
    co_await write_all(s, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kLargeBody) + "\r\n\r\n");
    std::string block(64 * 1024, '\0');
    for (std::size_t sent = 0; sent < kLargeBody; sent += block.size()) {
        // The value of a byte depends on its offset in the whole body. 251 does not divide the
        // block size: 65536 % 251 is 25, so the second block starts with 25 where the first starts
        // with 0. A lost, repeated or swapped block therefore breaks the run.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((sent + i) % 251);
        if (!co_await write_all(s, block)) co_return false;
    }
    state->finished = true;
    co_return true;
}

// The defaults for paused, server_finished_while_paused and total are the failing answers, so a
// request that never gets a head fails the test's checks without a special case.
struct PauseSeen {
    bool paused = false;
    bool server_finished_while_paused = true;
    std::size_t buffered_while_paused = 0;
    std::size_t total = 0;
    bool intact = true;

    // The large body's bytes run (offset % 251); a piece out of that run marks the body broken.
    void take(std::string_view piece) {
        // total is the offset of the piece's first byte, so it is advanced after the check. A
        // piece that starts at offset 500 must begin with 500 % 251 = 249. Checking stops at the
        // first wrong byte, but the count goes on.
        for (std::size_t i = 0; i < piece.size() && intact; ++i) {
            intact = static_cast<unsigned char>(piece[i]) == (total + i) % 251;
        }
        total += piece.size();
    }
};

// Leaves the body unread until the transfer has paused, notes the state at that moment and then
// drains the body, checking its bytes on the way.
asio::awaitable<PauseSeen> watch_pause(std::shared_ptr<UpstreamClient> client, std::string url, LargeSend* state) {
    PauseSeen seen;
    auto outcome = co_await send_upstream_request(base_request(client, url));
    if (!outcome) co_return seen;
    auto& body = outcome->body;
    // Waits at most 2000 times 5 ms, about ten seconds, so a transfer that fails to pause shows up
    // as paused == false and not as a hang.
    for (int i = 0; i < 2000 && !body.paused(); ++i) {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    // These three are read before the first next(), because reading takes bytes out of the buffer
    // and lets the transfer go on.
    seen.paused = body.paused();
    seen.buffered_while_paused = body.buffered_bytes();
    seen.server_finished_while_paused = state->finished.load();
    for (;;) {
        auto piece = co_await body.next();
        if (!piece || piece->empty()) break;
        seen.take(*piece);
    }
    co_return seen;
}

// A large body read by a consumer that waits until the transfer has paused. `delivery`: the most
// the client hands on at once beyond the limit.
void expect_slow_consumer_pauses(ClientSettings settings, std::size_t delivery) {
    LargeSend state;
    TestServer server([&](tcp::socket& s, const Recorded& r) { return send_large(&state, s, r); });
    Runtime rt;
    // Replaces whatever limit the caller's settings had, so that the bound checked below is known:
    // 64 KiB is tiny beside the 32 MiB body.
    settings.body_buffer_limit = 64 * 1024;
    auto seen = rt.run(watch_pause(rt.client(settings), server.url(), &state));
    EXPECT_TRUE(seen.paused);
    EXPECT_FALSE(seen.server_finished_while_paused);
    // The limit decides when to pause, and a delivery that has already begun is still taken in
    // whole. With libcurl's usual write size of 16384 that allows 65536 + 16384 = 81920 bytes;
    // with a delivery of 4096 it allows 69632.
    EXPECT_LE(seen.buffered_while_paused, 64u * 1024 + delivery);
    EXPECT_EQ(seen.total, kLargeBody);
    EXPECT_TRUE(seen.intact);
}

TEST(UpstreamClient, ASlowConsumerPausesTheTransfer) {
    // At most the limit plus one delivery of libcurl waits in the buffer.
    expect_slow_consumer_pauses({}, CURL_MAX_WRITE_SIZE);
}

// Every piece handed back after reading, as the relay does: the next bytes land in its storage.
asio::awaitable<PauseSeen> read_recycling(std::shared_ptr<UpstreamClient> client, std::string url,
                                          bool stream = false) {
    PauseSeen seen;
    auto request = base_request(client, url);
    // Chooses the kind of handle that the transfer runs on, as the test below counts when it
    // releases the spares.
    request.streamed = stream;
    auto outcome = co_await send_upstream_request(std::move(request));
    if (!outcome) co_return seen;
    auto& body = outcome->body;
    for (;;) {
        auto piece = co_await body.next();
        if (!piece || piece->empty()) break;
        // The bytes are checked before recycle() takes the string over, since the storage may be
        // filled with new bytes after that.
        seen.take(*piece);
        // Once a pause has been seen it stays recorded, because later pieces may arrive while the
        // transfer is running again.
        seen.paused = seen.paused || body.paused();
        body.recycle(std::move(*piece));
    }
    co_return seen;
}

// A body asked for as a stream is read with a smaller buffer: whichever the request, every byte
// comes through in order, and each kind of handle is kept for requests of its own kind.
TEST(UpstreamClient, PiecesGivenBackCarryTheNextBytesIntact) {
    LargeSend state;
    TestServer server([&](tcp::socket& s, const Recorded& r) { return send_large(&state, s, r); });
    Runtime rt;
    ClientSettings settings;
    settings.body_buffer_limit = 64 * 1024;
    auto client = rt.client(settings);
    // The two kinds alternate, so each second use of a kind comes after a transfer of the other
    // kind and shows whether its own handle was kept for it.
    for (const bool stream : {false, true, false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "buffered");
        auto seen = rt.run(read_recycling(client, server.url(), stream));
        EXPECT_EQ(seen.total, kLargeBody);
        EXPECT_TRUE(seen.intact);
    }
    // One spare of each kind remains after four transfers that ran one at a time. Four would mean
    // that no handle was used again, and one that both kinds shared a handle.
    EXPECT_EQ(rt.run(client->release_spares()), 2U);
}

// Two chunks in one read, then one chunk at a time, each sent once the client has taken the
// piece before it: a paced stream's shape.
struct LoneChunks {
    // Static so that the handler and the test agree on the number: the handler paces its writes by
    // it and the test derives the expected total from it.
    static constexpr int kLone = 6;
    std::atomic<int> taken{0};
};

// (Named texts only: g++ 12 can destroy a temporary made inside a co_await expression twice.)
asio::awaitable<bool> send_burst_then_lone(LoneChunks* state, tcp::socket& s, const Recorded&) {
    // A chunk's size is written in hexadecimal, so "64" announces the 100 bytes that follow.
    const std::string chunk = "64\r\n" + std::string(100, 'x') + "\r\n";
    const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + chunk + chunk;
    const std::string last = "0\r\n\r\n";
    if (!co_await write_all(s, head)) co_return false;
    // Round i waits until the client has taken i pieces. With the burst read as piece 1, round 1
    // sends the first lone chunk, round 6 the sixth, and round 7 waits for that one to be taken
    // before it sends the end of the body.
    for (int i = 1; i <= LoneChunks::kLone + 1; ++i) {
        while (state->taken.load() < i) {
            asio::steady_timer t(s.get_executor(), 1ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        const std::string& next = i <= LoneChunks::kLone ? chunk : last;
        if (!co_await write_all(s, next)) co_return false;
    }
    co_return true;
}

struct PieceSeen {
    std::size_t size = 0;
    std::size_t capacity = 0;
};

// Records how large each piece is and how much room its string has, then gives the string back.
// The server is paced through taken, so the client is back to waiting for data when the next chunk
// is sent.
asio::awaitable<std::vector<PieceSeen>> read_pieces_recycling(std::shared_ptr<UpstreamClient> client, std::string url,
                                                              LoneChunks* state) {
    std::vector<PieceSeen> seen;
    auto outcome = co_await send_upstream_request(base_request(client, url));
    if (!outcome) co_return seen;
    auto& body = outcome->body;
    for (;;) {
        auto piece = co_await body.next();
        if (!piece || piece->empty()) break;
        // Size and capacity are noted before the move, which may leave the string without its
        // storage.
        seen.push_back({piece->size(), piece->capacity()});
        body.recycle(std::move(*piece));
        // Raised after recycle(), so the storage is back with the body before the server may send
        // the next chunk. In the other order that chunk could arrive first and land in fresh
        // storage, and the test would not cover the case it is about.
        ++state->taken;
    }
    co_return seen;
}

TEST(UpstreamClient, AReadsWorthOfRoomIsNotKeptForPiecesOfOneChunk) {
    LoneChunks state;
    TestServer server([&](tcp::socket& s, const Recorded& r) { return send_burst_then_lone(&state, s, r); });
    Runtime rt;
    auto seen = rt.run(read_pieces_recycling(rt.client(), server.url(), &state));
    std::size_t total = 0, lone = 0;
    for (const auto& piece : seen) {
        total += piece.size;
        // Pieces of another size, such as the burst of 200 bytes, are left out, as a large
        // capacity is fine for them.
        if (piece.size != 100) continue;
        ++lone;
        // The burst's room (a read's size) given back is not where a lone chunk lands.
        EXPECT_LT(piece.capacity, 1024u) << "piece " << lone;
    }
    // The burst's two chunks and the six lone ones make 100 * (6 + 2) = 800 bytes.
    EXPECT_EQ(total, 100u * (LoneChunks::kLone + 2));
    // At least and not exactly six, since the burst may also reach the client as two pieces of 100
    // bytes, which then count as lone ones.
    EXPECT_GE(lone, static_cast<std::size_t>(LoneChunks::kLone));
}

// Picks the answer by path, so one server covers the whole table. A path without a branch of its
// own, "/500" among them, gets the 500 at the end.
asio::awaitable<bool> answer_error(tcp::socket& s, const Recorded& r) {
    if (r.target == "/429") {
        co_return co_await write_all(s,
                                     response(429, R"({"error":{"code":"rate_limit_exceeded","message":"slow down"}})",
                                              "Retry-After: 7\r\nx-ratelimit-remaining-requests: 0\r\n"));
    }
    // The 16400 filler bytes alone take the body past 16384, although it is otherwise a valid
    // error document that names a parameter.
    if (r.target == "/400-long") {
        co_return co_await write_all(
            s, response(400, R"({"error":{"param":"temperature","message":")" + std::string(16400, 'x') + R"("}})"));
    }
    if (r.target == "/400") {
        co_return co_await write_all(
            s, response(400, R"({"error":{"param":"temperature","message":"bad value for model m-1 in req_9f8e7d"}})"));
    }
    if (r.target == "/halvorn-403") co_return co_await write_all(s, response(403, "denied"));
    if (r.target == "/401") co_return co_await write_all(s, response(401, "denied"));
    co_return co_await write_all(s, response(500, R"({"error":{"message":"boom"}})"));
}

TEST(UpstreamClient, ErrorStatusesBecomeTheirFailures) {
    TestServer server(answer_error);
    Runtime rt;
    auto client = rt.client();
    // An empty optional means that the failure must carry no such value, so each row also checks
    // what is left out. decision_request comes last and has a default, which lets the ordinary
    // rows omit it.
    struct Case {
        std::string path;
        cvn::events::ProviderDialect dialect;
        FailureClass failure_class;
        std::optional<std::string> detail;
        std::optional<std::string> rejected;
        std::optional<std::uint32_t> retry;
        bool failover;
        bool decision_rejected;
        bool decision_request = false;
    };
    using D = cvn::events::ProviderDialect;
    // The details show what is taken from a body. For the 429 the error code is added to the
    // status and the message "slow down" is not. For the short 400 the message is used, with the
    // request id replaced by [redacted] and the model name kept. For the 500 the message "boom" is
    // dropped and the status stands alone.
    const Case cases[] = {
        {"/429", D::openai_responses, FailureClass::throttled, "http 429: rate_limit_exceeded", std::nullopt, 7, true,
         false},
        {"/400", D::openai_responses, FailureClass::invalid_request, "bad value for model m-1 in [redacted]",
         "temperature", std::nullopt, false, false},
        // A body over 16384 bytes is dropped whole: no parameter, no detail.
        {"/400-long", D::openai_responses, FailureClass::invalid_request, std::nullopt, std::nullopt, std::nullopt,
         false, false},
        {"/500", D::openai_responses, FailureClass::provider_internal, "http 500", std::nullopt, std::nullopt, true,
         false},
        {"/halvorn-403", D::typesafe_halvorn, FailureClass::provider_authentication, "http 403", std::nullopt,
         std::nullopt, false, true},
        // A decision request's rejection is marked on any dialect; only a 401 fails over, and
        // nothing it gets back is retried on the same rung.
        {"/400", D::openai_compatible, FailureClass::invalid_request, "bad value for model m-1 in [redacted]",
         "temperature", std::nullopt, false, true, true},
        {"/401", D::openai_compatible, FailureClass::provider_authentication, "http 401", std::nullopt, std::nullopt,
         true, true, true},
        {"/500", D::openai_compatible, FailureClass::provider_internal, "http 500", std::nullopt, std::nullopt, false,
         false, true},
        {"/401", D::openai_compatible, FailureClass::provider_authentication, "http 401", std::nullopt, std::nullopt,
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.decision_request ? " (decision)" : ""));
        auto request = base_request(client, server.url(c.path));
        request.dialect = c.dialect;
        request.decision_request = c.decision_request;
        auto got = rt.run(send_and_read(std::move(request)));
        ASSERT_FALSE(got.outcome.has_value());
        const auto& f = got.outcome.error();
        EXPECT_EQ(f.failure_class, c.failure_class);
        EXPECT_EQ(f.provider_detail, c.detail);
        EXPECT_EQ(f.rejected_parameter, c.rejected);
        // The 429 row expects 7, the number parsed from the Retry-After header that its answer
        // carries. No other answer has that header, so the remaining rows expect none.
        EXPECT_EQ(f.retry_after_seconds, c.retry);
        EXPECT_EQ(f.failover_eligible, c.failover);
        EXPECT_EQ(f.decision_provider_rejected, c.decision_rejected);
        // Checked for decision requests alone. The table has no column for the other rows, so
        // nothing is claimed about them here.
        if (c.decision_request) EXPECT_FALSE(f.retryable_same_deployment);
    }
    // The connection survives error answers whose bodies were read or skipped.
    auto got = rt.run(send_and_read(base_request(client, server.url("/429"))));
    ASSERT_FALSE(got.outcome.has_value());
    ASSERT_TRUE(got.outcome.error().rate_limit_headers.has_value());
    // The comparison covers the whole object: the names come out in lower case though the server
    // wrote "Retry-After", the values stay strings, and no other header of the answer is taken
    // along.
    EXPECT_EQ(cvn::json::serialize_json_value(*got.outcome.error().rate_limit_headers),
              R"({"retry-after":"7","x-ratelimit-remaining-requests":"0"})");
}

TEST(UpstreamClient, TakesAnHttpProxyFromTheEnvironment) {
    TestServer proxy(answer_ok);
    // Both spellings must work. libcurl by itself ignores the upper-case HTTP_PROXY, so that one
    // depends on the client reading the variable.
    for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
        SCOPED_TRACE(name);
        ::unsetenv("http_proxy");
        ::setenv(name, ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
        {
            // The runtime and its client are made inside this block, after the variable is set,
            // because the client looks at the environment when it is created. They are gone again
            // before the variable is removed.
            Runtime rt;
            // Names under .invalid are reserved and do not resolve, so an answer can have come
            // only through the proxy. The proxy must also be given the full URL as its target,
            // which is the form a request to an HTTP proxy takes.
            auto got = rt.run(send_and_read(base_request(rt.client(), "http://provider.invalid/v1/x")));
            ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().provider_detail.value_or("");
            EXPECT_EQ(proxy.requests().back().target, "http://provider.invalid/v1/x");
        }
        ::unsetenv(name);
    }
}

// Which way a transfer goes for each proxy variable, and for the exemptions that name its host:
// the client reads the environment when it is made, and a transfer that finds none set goes
// direct as libcurl would have.
TEST(UpstreamClient, FollowsTheProxyVariablesOfTheEnvironment) {
    TestServer proxy(answer_ok);
    TestServer direct(answer_ok);
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    const char* const all_names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                     "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    struct Case {
        const char* proxy_name;  // null: no proxy variable
        const char* exempt_name;  // null: no exemption; else names the provider's host
        bool via_proxy;
    };
    // The transfers go to an http URL, so https_proxy alone leaves them direct while all_proxy
    // applies. An exemption wins over a proxy variable whatever the case of either name, and an
    // exemption with no proxy set changes nothing.
    const Case cases[] = {
        {nullptr, nullptr, false},        {"http_proxy", nullptr, true},   {"HTTP_PROXY", nullptr, true},
        {"all_proxy", nullptr, true},     {"ALL_PROXY", nullptr, true},    {"https_proxy", nullptr, false},
        {"http_proxy", "no_proxy", false}, {"HTTP_PROXY", "NO_PROXY", false}, {"ALL_PROXY", "no_proxy", false},
        {nullptr, "NO_PROXY", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.proxy_name ? c.proxy_name : "-") + " " + (c.exempt_name ? c.exempt_name : "-"));
        // Clears the eight names before each case, so neither the shell that started the tests nor
        // the case before can influence the result.
        for (const char* name : all_names) ::unsetenv(name);
        if (c.proxy_name) ::setenv(c.proxy_name, proxy_url.c_str(), 1);
        if (c.exempt_name) ::setenv(c.exempt_name, "127.0.0.1", 1);
        // The two servers serve all the cases, so each case is judged by how far it moved their
        // counts: one of them must rise by one and the other must stay where it was.
        const std::size_t proxied = proxy.requests().size(), straight = direct.requests().size();
        {
            Runtime rt;
            auto got = rt.run(send_and_read(base_request(rt.client(), direct.url("/v1/x"))));
            ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().provider_detail.value_or("");
        }
        EXPECT_EQ(proxy.requests().size() - proxied, c.via_proxy ? 1U : 0U);
        EXPECT_EQ(direct.requests().size() - straight, c.via_proxy ? 0U : 1U);
        if (c.via_proxy) EXPECT_EQ(proxy.requests().back().target, direct.url("/v1/x"));
    }
    // Leaves no proxy variable behind for the tests that follow in this process.
    for (const char* name : all_names) ::unsetenv(name);
}

// ---------------------------------------------------------------------------------------------
// TLS

struct TlsFiles {
    // Holds the two PEM files below. The test that asked for them removes the directory when it is
    // done.
    std::filesystem::path dir;
    std::string cert, key;
};

// Writes a fresh P-256 key and a certificate signed with it. The certificate is its own issuer, so
// the same file serves as the server's certificate and, when given as ca_file, as the root that
// the client checks it against.
TlsFiles make_certificate() {
    TlsFiles files;
    // The process id keeps test processes that run side by side apart. Within one process the path
    // is the same each time, so a second call writes over the files of the first if they are still
    // there.
    files.dir = std::filesystem::temp_directory_path() / ("upstream_tls_" + std::to_string(::getpid()));
    std::filesystem::create_directories(files.dir);
    files.cert = (files.dir / "cert.pem").string();
    files.key = (files.dir / "key.pem").string();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // X.509 counts versions from zero, so 2 stands for version 3, the one that allows the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from a minute ago until a day from now. The minute keeps a small difference in clock
    // readings from making the certificate count as not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // Subject and issuer are the same certificate here, as it is self-signed. The extension code
    // takes its context from this.
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // Clients match the host against the alternative names, so both the name and the address that
    // these tests could dial are listed. CA:TRUE marks the certificate as one that may act as an
    // issuer.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(x, ext, -1);
        // X509_add_ext puts a copy into the certificate, so the extension made here still has to
        // be freed.
        X509_EXTENSION_free(ext);
    }
    // The signature covers the fields and extensions set above, so signing comes after them; a
    // later change would make it invalid.
    X509_sign(x, key, EVP_sha256());
    FILE* f = std::fopen(files.cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(files.key.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
    return files;
}

// Filled by the server's thread and read by the test's thread, with the mutex held on both sides.
struct TlsSeen {
    std::mutex mutex;
    std::vector<std::string> offered;  // ALPN protocols the client offered
    std::optional<Recorded> request;
};

// Reads the client's ALPN list, in which each name follows a byte with its length. For the names
// h2 and http/1.1 the bytes are 2, "h2", 8, "http/1.1": i goes from 0 to 3 and then to 12, the
// end. It records what is offered and picks http/1.1, the protocol read_request understands. The
// loop goes on after the match, so later names are recorded too.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void* arg) {
    auto* seen = static_cast<TlsSeen*>(arg);
    std::lock_guard lock(seen->mutex);
    for (unsigned i = 0; i < inlen;) {
        const unsigned n = in[i];
        seen->offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "http/1.1") {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(n);
        }
        i += n + 1;
    }
    return *outlen != 0 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

// Serves one connection and one request and then returns, which leaves its io_context without
// work. A failed accept, handshake or read leaves the coroutine as an exception, and how that is
// received depends on the completion token given to co_spawn.
asio::awaitable<void> serve_tls_once(tcp::acceptor& acceptor, asio::ssl::context& tls, TlsSeen* seen) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::string buffer;
    auto request = co_await read_request(stream, buffer);
    {
        std::lock_guard lock(seen->mutex);
        seen->request = request;
    }
    co_await write_all(stream, response(200, "secure"));
}

TEST(UpstreamClient, SpeaksTlsWithTheConfiguredRootsAndOffersHttp2) {
    const TlsFiles files = make_certificate();
    TlsSeen seen;
    asio::io_context server_ctx;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(files.cert);
    tls.use_private_key_file(files.key, asio::ssl::context::pem);
    // Set before the server thread starts, so the handshake finds it in place. It is given the
    // address of seen, which is declared earlier and outlives the context.
    SSL_CTX_set_alpn_select_cb(tls.native_handle(), select_alpn, &seen);
    tcp::acceptor acceptor(server_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    auto served = asio::co_spawn(server_ctx, serve_tls_once(acceptor, tls, &seen), asio::use_future);
    std::thread server_thread([&] { server_ctx.run(); });

    Runtime rt;
    ClientSettings settings;
    settings.ca_file = files.cert;
    // Dials by name, so the certificate has to match through its DNS entry for localhost. The
    // client knows this issuer only through ca_file.
    auto got = rt.run(send_and_read(base_request(
        rt.client(settings), "https://localhost:" + std::to_string(acceptor.local_endpoint().port()) + "/tls")));
    // run() returns by itself once the single connection has been served. The join comes before
    // the checks, so the server is done writing to seen when they read it.
    server_thread.join();
    std::filesystem::remove_all(files.dir);

    ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().provider_detail.value_or("");
    EXPECT_EQ(got.body, "secure");
    std::lock_guard lock(seen.mutex);
    ASSERT_TRUE(seen.request.has_value());
    EXPECT_EQ(seen.request->body, R"({"model":"m-1","input":"hi"})");
    // The server chose HTTP/1.1 for this exchange, so what the client offered is looked up in the
    // recorded list and not judged by the protocol in use.
    EXPECT_NE(std::find(seen.offered.begin(), seen.offered.end(), "h2"), seen.offered.end());
}

TEST(UpstreamClient, RefusesAServerOutsideTheTrustedRoots) {
    const TlsFiles files = make_certificate();
    TlsSeen seen;
    asio::io_context server_ctx;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(files.cert);
    tls.use_private_key_file(files.key, asio::ssl::context::pem);
    tcp::acceptor acceptor(server_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    // The client is expected to break off the handshake, so the exception this may cause on the
    // server's side is dropped by the detached token.
    asio::co_spawn(server_ctx, serve_tls_once(acceptor, tls, &seen), asio::detached);
    std::thread server_thread([&] { server_ctx.run(); });

    Runtime rt;
    // No ca_file is set here, so the client has its default roots, and the certificate made a
    // moment ago is not among them.
    auto got = rt.run(send_and_read(
        base_request(rt.client(), "https://localhost:" + std::to_string(acceptor.local_endpoint().port()) + "/tls")));
    // The server's coroutine may still be waiting on the connection at this point. Stopping the
    // context makes run() return, so the join cannot block on it.
    server_ctx.stop();
    server_thread.join();
    std::filesystem::remove_all(files.dir);

    ASSERT_FALSE(got.outcome.has_value());
    EXPECT_EQ(got.outcome.error().failure_class, FailureClass::transport);
    EXPECT_TRUE(got.outcome.error().provider_detail.value_or("").starts_with("open connect failed"));
}

// An HTTP/2 server over TLS (ALPN h2), one blocking thread per connection: answers every stream
// with "h2:" and the request body, and counts connections and streams.
class H2Server {
public:
    // The TLS context and the listening socket are set up before the accept thread starts, because
    // that thread uses both right away. listen_on_loopback also fills in port_, which the test
    // puts in its URLs.
    explicit H2Server(const TlsFiles& files) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, files.cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, files.key.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_alpn_select_cb(
            ctx_,
            [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
                unsigned char* selected = nullptr;
                // nghttp2 returns 1 when it found h2 in the client's list and 0 when it settled
                // for http/1.1. Anything but 1 is declined, as this server speaks nothing else.
                if (nghttp2_select_next_protocol(&selected, outlen, in, inlen) != 1) return SSL_TLSEXT_ERR_NOACK;
                *out = selected;
                return SSL_TLSEXT_ERR_OK;
            },
            nullptr);
        listen_ = cvn::test_support::listen_on_loopback(16, port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // Shutting the listening socket down wakes the blocked accept, which fails and ends the accept
    // thread. Once that is joined, connections_ no longer grows and its threads can be joined in
    // turn. They end when their peer hangs up, so the client has to be gone first. The context
    // they use is freed last.
    ~H2Server() {
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listen_);
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }
    int accepts() const { return accepts_.load(); }
    int streams() const { return streams_.load(); }

private:
    // One request and its answer. sent is how much of answer has been handed to nghttp2 so far.
    struct Stream {
        std::string path, body, answer;
        std::size_t sent = 0;
    };
    struct Connection {
        H2Server* server;
        // The answer's data source points at a Stream in here while more streams are being added.
        // A std::map keeps its elements in place on insertion, which a vector would not, and
        // entries stay until the connection ends.
        std::map<std::int32_t, Stream> streams;
    };

    // Runs until accept4 fails, which is how the destructor's shutdown reaches it. A connection is
    // counted here, before its handshake, so the count includes one whose handshake fails.
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            accepts_.fetch_add(1);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // nghttp2 calls this when it can send more of an answer. It copies up to length bytes from
    // where the last call stopped and sets the EOF flag with the final ones, which ends the
    // stream. The nine bytes of "h2:/s0:b0" fit in a single call.
    static ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* st = static_cast<Stream*>(source->ptr);
        const std::size_t n = std::min(length, st->answer.size() - st->sent);
        std::memcpy(buf, st->answer.data() + st->sent, n);
        st->sent += n;
        if (st->sent == st->answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    // Runs one connection from handshake to close on a thread of its own. The nghttp2 session does
    // no input or output itself: bytes from SSL_read are fed to it, its callbacks fill the Stream
    // entries and queue answers, and the loop below writes out what it has ready. The callbacks
    // reach this state through the Connection pointer.
    void serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            Connection conn{this, {}};
            nghttp2_session_callbacks* cbs = nullptr;
            nghttp2_session_callbacks_new(&cbs);
            nghttp2_session_callbacks_set_on_header_callback(
                cbs, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                        const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
                    auto& c = *static_cast<Connection*>(user);
                    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":path") {
                        c.streams[frame->hd.stream_id].path.assign(reinterpret_cast<const char*>(value), valuelen);
                    }
                    return 0;
                });
            nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
                cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                        void* user) {
                    static_cast<Connection*>(user)->streams[id].body.append(reinterpret_cast<const char*>(data), len);
                    return 0;
                });
            nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session* session,
                                                                         const nghttp2_frame* frame, void* user) {
                auto& c = *static_cast<Connection*>(user);
                // A request ends with the frame that carries END_STREAM: the HEADERS frame if
                // there is no body, the last DATA frame otherwise. The data callback has stored
                // that frame's bytes by then, so st.body is complete when the answer is put
                // together.
                const bool request_ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                                          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
                if (!request_ends) return 0;
                c.server->streams_.fetch_add(1);
                Stream& st = c.streams[frame->hd.stream_id];
                st.answer = "h2:" + st.path + ":" + st.body;
                static const std::string status = "200";
                nghttp2_nv nva[] = {{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
                                     const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(status.data())), 7,
                                     status.size(), NGHTTP2_NV_FLAG_NONE}};
                nghttp2_data_provider provider{};
                provider.source.ptr = &st;
                provider.read_callback = &H2Server::read_answer;
                // This only queues the answer. It goes out when control is back in the loop below
                // and nghttp2_session_mem_send is called.
                nghttp2_submit_response(session, frame->hd.stream_id, nva, 1, &provider);
                return 0;
            });
            nghttp2_session* session = nullptr;
            nghttp2_session_server_new(&session, cbs, &conn);
            // The session has taken its own copy of the callbacks, so the set can be deleted right
            // after it is created.
            nghttp2_session_callbacks_del(cbs);
            // An HTTP/2 server has to open with a SETTINGS frame. Queued here, it is the first
            // thing the loop writes.
            nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
            std::array<std::uint8_t, 16384> buf{};
            for (;;) {
                const std::uint8_t* out = nullptr;
                ssize_t n = 0;
                bool write_failed = false;
                // Writes out whatever the session has queued before the blocking read below. If it
                // read first, an answer could sit in the session while the client waited for it.
                // After a failed write the loop still empties the queue but writes no more.
                while ((n = nghttp2_session_mem_send(session, &out)) > 0) {
                    write_failed = write_failed || SSL_write(ssl, out, static_cast<int>(n)) <= 0;
                }
                if (write_failed || (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)))
                    break;
                // Blocks until the client sends something. Zero or less means that the client
                // closed or the connection failed, and either ends this thread's work.
                const int got = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (got <= 0 || nghttp2_session_mem_recv(session, buf.data(), static_cast<std::size_t>(got)) < 0) break;
            }
            nghttp2_session_del(session);
        }
        SSL_free(ssl);
        ::close(fd);
    }

    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepts_{0};
    std::atomic<int> streams_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor thread, joined after it
};

// Puts the result into one string, "200 " and the body or "failure: " and the detail, so a test
// can compare both cases in one step. The string is written when the task completes, so it has to
// stay in place until the caller has waited for that.
asio::awaitable<void> send_into(UpstreamRequest request, std::string* out) {
    auto got = co_await send_and_read(std::move(request));
    *out = got.outcome ? std::to_string(got.outcome->status) + " " + got.body
                       : "failure: " + got.outcome.error().provider_detail.value_or("");
}

// Answers only once `want` requests are in flight together (or after a generous bound, saying
// so), so a client that holds later requests back behind the first answer is seen.
struct Barrier {
    std::atomic<int> want = 0;  // a test may raise it between rounds
    int arrived = 0;            // server thread only
};

// The request counts itself first and then waits for the others. arrived is not reset, so once the
// barrier has been met a later request is answered at once unless want is raised. The wait is
// bounded at 1000 times 10 ms, about ten seconds, after which the answer is "alone".
asio::awaitable<bool> answer_when_all_arrived(Barrier* barrier, tcp::socket& s, const Recorded&) {
    ++barrier->arrived;
    asio::steady_timer pause(s.get_executor());
    for (int i = 0; i < 1000 && barrier->arrived < barrier->want; ++i) {
        pause.expires_after(10ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return co_await write_all(s, response(200, barrier->arrived >= barrier->want ? "together" : "alone"));
}

// Sends `n` requests at once and answers what each got.
std::vector<std::string> send_together(Runtime& rt, const std::shared_ptr<UpstreamClient>& client, const std::string& url,
                                       int n) {
    // Sized once before the tasks start, so the addresses handed to them stay valid. Each task
    // writes its own element.
    std::vector<std::string> answers(n);
    std::vector<std::future<void>> running;
    for (int i = 0; i < n; ++i)
        running.push_back(asio::co_spawn(asio::make_strand(rt.context()), send_into(base_request(client, url), &answers[i]),
                                         asio::use_future));
    // Waits for all the tasks before the vector is returned, and rethrows an exception from one
    // that failed.
    for (auto& f : running) f.get();
    return answers;
}

TEST(UpstreamClient, ConcurrentFirstRequestsToACleartextServerDoNotQueue) {
    // A cleartext server speaks HTTP/1.1 only: each request needs a connection of its own at once.
    Barrier barrier{.want = 4};
    TestServer server([&](tcp::socket& s, const Recorded& r) { return answer_when_all_arrived(&barrier, s, r); });
    Runtime rt;
    auto client = rt.client();
    for (const auto& a : send_together(rt, client, server.url(), 4)) EXPECT_EQ(a, "200 together");
    // A client that queued a request behind another would use fewer connections and get the answer
    // "alone".
    EXPECT_EQ(server.accepts(), 4);
}

TEST(UpstreamClient, SparesOfEndedTransfersAreReleasedOnDemandAndTransfersGoOn) {
    Barrier barrier{.want = 4};
    TestServer server([&](tcp::socket& s, const Recorded& r) { return answer_when_all_arrived(&barrier, s, r); });
    Runtime rt;
    auto client = rt.client();
    for (const auto& a : send_together(rt, client, server.url(), 4)) EXPECT_EQ(a, "200 together");
    // Four transfers at once left four handles behind; once released none is left to release.
    EXPECT_EQ(rt.run(client->release_spares()), 4U);
    EXPECT_EQ(rt.run(client->release_spares()), 0U);
    // (The barrier stays met: a later request is answered at once.)
    auto again = rt.run(send_and_read(base_request(client, server.url())));
    ASSERT_TRUE(again.outcome.has_value());
    EXPECT_EQ(again.body, "together");
    // The request after the release had to make a new handle, and that one is now the single
    // spare.
    EXPECT_EQ(rt.run(client->release_spares()), 1U);
}

TEST(UpstreamClient, MultiplexesConcurrentRequestsOverOneHttp2Connection) {
    const TlsFiles files = make_certificate();
    // One transfer per multi handle as well: an HTTP/2 provider's transfers stay on one handle,
    // so they share its connection.
    for (const std::size_t per_handle : {std::size_t{64}, std::size_t{1}}) {
        std::vector<std::string> answers(3);
        {
            // Declared before the runtime, so the client goes first and closes its connection. The
            // server's destructor joins the connection threads, which end when that happens.
            H2Server server(files);
            Runtime rt;
            ClientSettings settings;
            settings.ca_file = files.cert;
            settings.transfers_per_handle = per_handle;
            auto client = rt.client(settings);
            for (int round = 0; round < 2; ++round) {
                std::vector<std::future<void>> running;
                for (int i = 0; i < 3; ++i) {
                    auto request = base_request(client, "https://localhost:" + std::to_string(server.port()) + "/s" +
                                                            std::to_string(i));
                    request.raw_body = "b" + std::to_string(i);
                    running.push_back(asio::co_spawn(asio::make_strand(rt.context()),
                                                     send_into(std::move(request), &answers[i]), asio::use_future));
                }
                for (auto& f : running) f.get();
                for (int i = 0; i < 3; ++i) {
                    // Every request has its own path and body, so an answer delivered to the wrong
                    // stream would show: request 1 must get "200 h2:/s1:b1".
                    EXPECT_EQ(answers[i], "200 h2:/s" + std::to_string(i) + ":b" + std::to_string(i)) << per_handle;
                }
            }
            // In the first round three requests start while no connection exists yet. They have to
            // wait for the one being opened and share it; a dial for each would count three here.
            EXPECT_EQ(server.accepts(), 1) << per_handle;
            // Two rounds of three requests, each on a stream of its own.
            EXPECT_EQ(server.streams(), 6) << per_handle;
        }
    }
    std::filesystem::remove_all(files.dir);
}

// Holds every request until its whole group of `group` is in, then answers: the group's sockets
// turn ready together, more of them than one look at the shard's socket set takes.
struct Groups {
    int group = 0;
    int arrived = 0;  // server thread only
};

asio::awaitable<bool> answer_by_group(Groups* groups, tcp::socket& s, const Recorded& r) {
    // The count at which this request's group is complete, worked out before the request counts
    // itself. With a group of 96, arrivals 0 to 95 wait for 96 and arrival 96 starts the next
    // group, which waits for 192.
    const int due = (groups->arrived / groups->group + 1) * groups->group;
    ++groups->arrived;
    asio::steady_timer pause(s.get_executor());
    for (int i = 0; i < 2000 && groups->arrived < due; ++i) {
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
    // (g++ 12 destroys a temporary built inside a co_await's arguments twice.)
    const std::string answer = response(200, groups->arrived >= due ? "together:" + r.body : "alone");
    co_return co_await write_all(s, answer);
}

// Two groups of 96 transfers at once: the first group's connections come back together, the pool
// keeps its idle bound (64) of them, which the second group takes up and dials the rest.
void expect_groups_at_once_reuse_the_bound(ClientSettings settings) {
    // More than the idle bound of 64, so some connections of the first group have to be closed.
    // The second group then needs new ones as well as the kept ones.
    constexpr int kGroup = 96;
    Groups groups{.group = kGroup};
    TestServer server([&](tcp::socket& s, const Recorded& r) { return answer_by_group(&groups, s, r); });
    Runtime rt;
    auto client = rt.client(settings);
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> answers(kGroup);
        std::vector<std::future<void>> running;
        for (int i = 0; i < kGroup; ++i) {
            auto request = base_request(client, server.url());
            // The index as the body makes each echoed answer distinct, so one that reached the
            // wrong transfer is noticed.
            request.raw_body = std::to_string(i);
            running.push_back(asio::co_spawn(asio::make_strand(rt.context()),
                                             send_into(std::move(request), &answers[i]), asio::use_future));
        }
        for (auto& f : running) f.get();
        for (int i = 0; i < kGroup; ++i)
            EXPECT_EQ(answers[i], "200 together:" + std::to_string(i)) << round << " " << settings.transfers_per_handle;
    }
    // The first round dials 96. 64 of those are kept, so the second round dials the other 32,
    // which makes 128 accepted connections. A higher count would mean that idle connections were
    // passed over.
    EXPECT_EQ(server.accepts(), kGroup + (kGroup - 64)) << settings.transfers_per_handle;
}

TEST(UpstreamClient, ManyTransfersReadyAtOnceOnOneShardAllFinishAndTheirConnectionsReturn) {
    // However the shard spreads its transfers over multi handles (96 on two, on twenty-four),
    // each new transfer is sent where a pooled connection waits, their sockets still registered.
    for (const std::size_t per_handle : {std::size_t{64}, std::size_t{4}}) {
        ClientSettings settings;
        settings.transfers_per_handle = per_handle;
        expect_groups_at_once_reuse_the_bound(settings);
    }
}

// Two chunks and the end in one write: with a buffer limit below the first chunk the transfer
// pauses on the second with the whole answer read, and ends only once its consumer resumes it.
asio::awaitable<bool> answer_in_two_chunks(tcp::socket& s, const Recorded&) {
    co_return co_await write_all(
        s, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n");
}

// Returns the body while its transfer is still live, after taking the first chunk out of it.
// Failures are thrown and not returned, so they come out of get() on the future in the calling
// test.
asio::awaitable<ResponseBody> open_to_first_chunk(std::shared_ptr<UpstreamClient> client, std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    auto head = co_await client->exchange(std::move(request), std::nullopt);
    if (!head) throw std::runtime_error("no head");
    auto first = co_await head->body.next();
    if (!first || *first != "first") throw std::runtime_error("not the first chunk");
    // The body is moved out because the rest of the head ends with this coroutine. The transfer
    // goes on for as long as the caller holds the body.
    co_return std::move(head->body);
}

// Resumes every paused body before any of them runs again, so all their transfers end in the
// same libcurl action, then reads each to its end.
asio::awaitable<std::vector<std::string>> resume_together(std::vector<ResponseBody>& bodies) {
    std::vector<std::string> rest(bodies.size());
    // This loop has no co_await, so the shard's single thread cannot move any transfer forward
    // between one resume and the next. try_next() finds the buffer empty, lets the transfer go on
    // and returns nothing yet. A piece at this point would mean that the transfer had not been
    // held back.
    for (auto& body : bodies) {
        if (!body.paused()) throw std::runtime_error("a transfer is not paused");
        if (body.try_next().has_value()) throw std::runtime_error("a piece came before the resume");
    }
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        auto all = co_await read_whole(bodies[i]);
        rest[i] = all ? *all : "error";
    }
    // The vector belongs to the caller on the test's thread. Emptying it here has the bodies
    // destroyed on the shard's thread, before the result is handed over.
    bodies.clear();
    co_return rest;
}

// One shard on a thread of its own, and a client on it whose transfers pause on their second
// chunk (a body limit of four bytes).
class PausingShard {
public:
    // Five bytes of "first" already exceed the limit of four, so the second chunk is held back. A
    // single executor gives the client a single shard. If the client cannot be made, client_ stays
    // null and the failure is recorded.
    explicit PausingShard(ClientSettings settings) {
        settings.body_buffer_limit = 4;
        auto made = UpstreamClient::create(std::vector<asio::any_io_executor>{shard_.get_executor()}, settings);
        EXPECT_TRUE(made.has_value());
        if (made) client_ = *made;
    }
    // The client is let go while the shard still runs, so work it leaves there can complete.
    // Dropping the work guard then allows run() to return once nothing is pending, and the join
    // waits for that.
    ~PausingShard() {
        client_.reset();
        work_.reset();
        runner_.join();
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        // Blocks the calling thread until the task is done, so it must not be called from the
        // shard's own thread, which has to run the task.
        return asio::co_spawn(shard_, std::move(task), asio::use_future).get();
    }
    const std::shared_ptr<UpstreamClient>& client() const { return client_; }
    // Holds `n` transfers live at once, each needing a connection of its own, then resumes them
    // so they all end in the same libcurl action; answers what each read after its first chunk.
    std::vector<std::string> end_together(int n, const std::string& url) {
        // All the tasks are started before the first get(), and each future becomes ready when its
        // body has given its first chunk. After the loop over them n transfers are therefore open
        // at the same time.
        std::vector<std::future<ResponseBody>> opening;
        for (int i = 0; i < n; ++i)
            opening.push_back(asio::co_spawn(shard_, open_to_first_chunk(client_, url), asio::use_future));
        std::vector<ResponseBody> bodies;
        for (auto& f : opening) bodies.push_back(f.get());
        return run(resume_together(bodies));
    }

private:
    asio::io_context shard_;
    // The order of these members matters. The context exists before the guard, and the guard
    // before the thread; without the guard in place run() could find no work and return before the
    // first task arrives.
    asio::executor_work_guard<asio::io_context::executor_type> work_{shard_.get_executor()};
    std::thread runner_{[this] { shard_.run(); }};
    std::shared_ptr<UpstreamClient> client_;
};

TEST(UpstreamClient, TransfersEndingInOneActionLeaveNoMoreIdleConnectionsThanTheBound) {
    constexpr int kTransfers = 6;
    constexpr long kIdleBound = 2;
    TestServer server(answer_in_two_chunks);
    ClientSettings settings;
    settings.max_idle_connections = kIdleBound;
    PausingShard shard(settings);
    // The second round takes up what the first left idle and dials the rest.
    for (int round = 0; round < 2; ++round) {
        for (const auto& r : shard.end_together(kTransfers, server.url())) EXPECT_EQ(r, "second") << round;
    }
    // The first round dials six connections and leaves two idle. The second takes up those two and
    // dials four, which makes ten in all.
    EXPECT_EQ(server.accepts(), kTransfers + (kTransfers - kIdleBound));
}

// This process's TCP client sockets still open (shut down or not), the listeners and the server
// side's accepted sockets of `server_port` left out.
int open_client_sockets(std::uint16_t server_port) {
    // Goes through the process's open descriptors and counts what passes the checks below.
    // Descriptors that are not sockets, the one for this directory among them, fail getsockname
    // and are skipped. The other connections of the test process are counted too, so callers
    // compare two readings and do not use one by itself.
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.ss_family != AF_INET) continue;
        int type = 0, listening = 0;
        socklen_t optlen = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &optlen) != 0 || type != SOCK_STREAM) continue;
        optlen = sizeof listening;
        // A listening socket is a TCP stream socket as well, and this option is what tells it
        // apart.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || listening != 0) continue;
        // Both ends of a loopback connection live in this process. The accepted end has the
        // server's port as its local port, while the client's end has one chosen by the kernel, so
        // each connection is counted once.
        if (ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port) == server_port) continue;
        ++n;
    }
    return n;
}

TEST(UpstreamClient, AnIdleClientLetsGoOfTheConnectionsShutAboveTheBound) {
    // One transfer per multi handle: each ended transfer's handle keeps its connection, the
    // connections above the bound are shut down, and libcurl closes those only when their handle
    // next starts or ends a transfer, which an idle gateway's never do.
    constexpr int kTransfers = 6;
    constexpr long kIdleBound = 2;
    TestServer server(answer_in_two_chunks);
    // Read after the server is up and before the client exists, so the difference below is made up
    // of the client's connections.
    const int before = open_client_sockets(server.port());
    ClientSettings settings;
    settings.max_idle_connections = kIdleBound;
    settings.transfers_per_handle = 1;
    PausingShard shard(settings);
    for (const auto& r : shard.end_together(kTransfers, server.url())) EXPECT_EQ(r, "second");
    // The call reports how many spare handles it released, but what counts here is its effect on
    // the connections that were shut down: they are closed as their handles go.
    shard.run(shard.client()->release_spares());
    // Of the six connections four were above the bound, and their descriptors are gone. The two
    // within it are still open.
    EXPECT_EQ(open_client_sockets(server.port()) - before, kIdleBound);
    // The kept ones still serve.
    auto again = shard.run(open_to_first_chunk(shard.client(), server.url()));
    EXPECT_EQ(shard.run(read_whole(again)).value_or("error"), "second");
    // Still the six of the first group, so the extra request went over a kept connection and did
    // not dial.
    EXPECT_EQ(server.accepts(), kTransfers);
}

// "/hold" answers once released; "/once" answers and closes the connection, which the client
// then holds idle with the peer gone.
struct HoldAndClose {
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
};

// Tells the two paths apart by the target. The false after "once" closes the connection although
// the answer says nothing about it, so the client learns of the close from the socket.
asio::awaitable<bool> hold_or_close(HoldAndClose* state, tcp::socket& s, const Recorded& r) {
    if (r.target == "/once") {
        co_await write_all(s, response(200, "once"));
        co_return false;
    }
    while (state->released.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer t(s.get_executor(), 1ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    co_return co_await write_all(s, response(200, "held"));
}

// Three answers that each close their connection while another transfer is held.
void expect_closed_idle_connections_dialled_again(ClientSettings settings) {
    // Runs with the settings it is given, so libcurl's connections and the client's own are held
    // to the same behaviour.
    HoldAndClose state;
    TestServer server([&](tcp::socket& s, const Recorded& r) { return hold_or_close(&state, s, r); });
    Runtime rt;
    auto client = rt.client(settings);
    std::string held;
    // A live transfer keeps the shard watching its sockets while the closed one sits idle.
    auto holding = asio::co_spawn(asio::make_strand(rt.context()),
                                  send_into(base_request(client, server.url("/hold")), &held), asio::use_future);
    // Each round finds the connection of the round before closed by the server. It has to dial
    // again and succeed, instead of failing on the dead connection.
    for (int i = 0; i < 3; ++i) {
        auto got = rt.run(send_and_read(base_request(client, server.url("/once"))));
        ASSERT_TRUE(got.outcome.has_value()) << i;
        EXPECT_EQ(got.body, "once");
    }
    // Set before the wait on the next line. In the other order the test would wait for an answer
    // that the server is still holding back.
    state.release.set_value();
    holding.get();
    EXPECT_EQ(held, "200 held");
    // One connection for the held request and one for each of the three short ones.
    EXPECT_EQ(server.accepts(), 4);
}

TEST(UpstreamClient, AnIdleConnectionThePeerClosedIsDialledAgainWhileOthersRun) {
    expect_closed_idle_connections_dialled_again({});
}

TEST(UpstreamClient, PooledConnectionsCloseOnDemandAndAConnectionInUseGoesOn) {
    // One transfer per multi handle: the held transfer's handle is busy, so the three that follow
    // go to handles of their own, which the release lets go of.
    HoldAndClose state;
    // The held transfer has a server of its own, so the number of connections accepted by the
    // other one speaks for the pool alone.
    TestServer holder([&](tcp::socket& s, const Recorded& r) { return hold_or_close(&state, s, r); });
    Barrier barrier{.want = 3};
    TestServer pooled([&](tcp::socket& s, const Recorded& r) { return answer_when_all_arrived(&barrier, s, r); });
    Runtime rt;
    ClientSettings settings;
    settings.transfers_per_handle = 1;
    auto client = rt.client(settings);
    std::string held;
    auto holding = asio::co_spawn(asio::make_strand(rt.context()),
                                  send_into(base_request(client, holder.url("/hold")), &held), asio::use_future);
    while (holder.accepts() == 0) std::this_thread::sleep_for(1ms);
    // (Counts the held connection's two ends too: from here on, only the pool's move.)
    const int before = open_client_sockets(pooled.port());
    for (const auto& a : send_together(rt, client, pooled.url(), 3)) EXPECT_EQ(a, "200 together");
    // ASSERT because the release below is judged from here: the three connections must be open and
    // idle before it can be shown to close them.
    ASSERT_EQ(open_client_sockets(pooled.port()) - before, 3);

    // The count covers the three idle connections and leaves out the one whose transfer is still
    // held. The second call finds nothing left to close.
    EXPECT_EQ(rt.run(client->release_pooled_connections()), 3U);
    EXPECT_EQ(open_client_sockets(pooled.port()) - before, 0);
    EXPECT_EQ(rt.run(client->release_pooled_connections()), 0U);
    state.release.set_value();
    holding.get();
    EXPECT_EQ(held, "200 held");
    // The next request dials again.
    auto again = rt.run(send_and_read(base_request(client, pooled.url())));
    ASSERT_TRUE(again.outcome.has_value());
    EXPECT_EQ(again.body, "together");
    // Three connections from the group and one more after the release. The barrier asks for three
    // arrivals and has been met already, so the late request is answered without a wait.
    EXPECT_EQ(pooled.accepts(), 4);
}

// This process's open Unix-domain sockets: each libcurl multi handle holds a socket pair.
int open_unix_sockets() {
    // Works like open_client_sockets but keeps Unix-domain sockets. The number also takes in
    // sockets that have nothing to do with the client, so the test uses differences between
    // readings.
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_UNIX) ++n;
    }
    return n;
}

TEST(UpstreamClient, AnIdleClientKeepsOneMultiHandleAndOpensTheOthersAgainUnderLoad) {
    // One transfer per multi handle: four at once need four handles. Released, the client keeps
    // its first handle (made anew) and lets go of the other three, and the next four at once
    // open them again.
    Barrier barrier{.want = 4};
    TestServer server([&](tcp::socket& s, const Recorded& r) { return answer_when_all_arrived(&barrier, s, r); });
    Runtime rt;
    ClientSettings settings;
    settings.transfers_per_handle = 1;
    auto client = rt.client(settings);
    // Taken after the client is made and before its first transfer. That is the state of the
    // client with its first handle alone, and the releases below must lead back to it.
    const int one_handle = open_unix_sockets();
    for (const auto& a : send_together(rt, client, server.url(), 4)) EXPECT_EQ(a, "200 together");
    // The number of sockets one handle holds is measured and not assumed: three more handles were
    // opened, so the growth is divided by three. The check on the full sum below would catch a
    // growth that does not divide evenly.
    const int pair = (open_unix_sockets() - one_handle) / 3;
    ASSERT_GT(pair, 0);
    EXPECT_EQ(open_unix_sockets(), one_handle + 3 * pair);
    EXPECT_EQ(rt.run(client->release_pooled_connections()), 4U);
    EXPECT_EQ(open_unix_sockets(), one_handle);
    EXPECT_EQ(rt.run(client->release_pooled_connections()), 0U);
    // Each round's four are answered together, the first's over connections dialled again.
    for (int round = 0; round < 2; ++round) {
        // The barrier's count of arrivals runs on from four, so it is raised to 8 and then to 12.
        // Otherwise it would count as met and let these requests through one by one, with no need
        // for four handles.
        barrier.want += 4;
        for (const auto& a : send_together(rt, client, server.url(), 4)) EXPECT_EQ(a, "200 together") << round;
        EXPECT_EQ(open_unix_sockets(), one_handle + 3 * pair) << round;
    }
    // Four connections from the first group and four dialled after the release. The second round
    // of the loop reused those.
    EXPECT_EQ(server.accepts(), 8);
    // The first release keeps a handle while a pooled connection of its waits.
    EXPECT_EQ(rt.run(client->release_spares()), 4U);
    EXPECT_EQ(open_unix_sockets(), one_handle + 3 * pair);  // each still keeps its connection
    EXPECT_EQ(rt.run(client->release_pooled_connections()), 4U);
    EXPECT_EQ(open_unix_sockets(), one_handle);
}

}  // namespace

namespace {

// The head and a first piece, then nothing until the client leaves; counts the leaves.
struct HeldAnswer {
    // heads counts answers that have been started and leaves counts connections the client has
    // given up. The two are equal once each started answer has been abandoned.
    std::atomic<int> heads{0};
    std::atomic<int> leaves{0};
};

asio::awaitable<bool> head_then_hold(HeldAnswer* held, tcp::socket& s, const Recorded&) {
    co_await write_all(s, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    // Raised after the write, so the test that waits for it knows the head is on its way to the
    // client.
    held->heads.fetch_add(1);
    char byte = 0;
    boost::system::error_code ec;
    // A read of one byte, since a client that sends nothing more makes it complete only by closing
    // the connection. The error goes into ec, so an end of file and a reset are counted alike.
    co_await s.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    held->leaves.fetch_add(1);
    co_return false;
}

// After the first piece the server sends nothing more, so the loop waits inside next() until the
// cancellation ends it. Once cancelled, the coroutine's locals are destroyed with it, and with
// them the outcome that holds the transfer.
asio::awaitable<void> read_until_cancelled(std::shared_ptr<UpstreamClient> client, std::string url) {
    auto outcome = co_await send_upstream_request(base_request(client, url));
    if (!outcome) co_return;
    for (;;) {
        auto piece = co_await outcome->body.next();
        if (!piece || piece->empty()) co_return;
    }
}

// A caller cancelled around the moment its head arrives (the wake-up already queued, so Asio
// throws at its next co_await) still ends the transfer: the provider sees every connection close.
void expect_callers_cancelled_at_their_heads_close_their_connections(ClientSettings settings) {
    HeldAnswer held;
    TestServer server([&](tcp::socket& s, const Recorded& r) { return head_then_hold(&held, s, r); });
    Runtime rt;
    auto client = rt.client(settings);
    // The cancellation has to fall within a very short time around the head's arrival, so many
    // rounds with different delays are run.
    constexpr int kRounds = 150;
    for (int i = 0; i < kRounds; ++i) {
        // The coroutine and the emit() below run on this strand. A cancellation signal must not be
        // used from two threads at once, and the runtime has several.
        auto strand = asio::make_strand(rt.context());
        auto signal = std::make_shared<asio::cancellation_signal>();
        // Fulfilled by the completion handler whether the coroutine ended by cancellation, by an
        // error or normally. The handler holds a reference to it, so the round waits for the
        // future before the promise goes out of scope.
        std::promise<void> ended;
        asio::co_spawn(strand, read_until_cancelled(client, server.url()),
                       asio::bind_cancellation_slot(signal->slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
        // The cancellation races the head's arrival at the client, landing on either side of it.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (held.heads.load() <= i && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        // The loop above ends on its ten second limit as well as on success, and this tells the
        // two apart. The message gives the number of earlier connections that were not seen to
        // close.
        ASSERT_GT(held.heads.load(), i) << "round " << i << ": no head (connections left open: " << i - held.leaves.load()
                                        << ")";
        // Varies the moment of the cancellation. Every third round has no sleep at all, and the
        // others ask for 0 to 120 microseconds: round 5 asks for 20 * 5 = 100.
        if (i % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(20 * (i % 7)));
        // The posted handler holds the signal by shared pointer, so it still exists when the
        // handler runs on the strand.
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready) << "round " << i;
    }
    // The server notices a closed connection a little later than the caller ends, so the count is
    // given up to 500 times 10 ms, about five seconds, to reach the number of rounds.
    for (int i = 0; i < 500 && held.leaves.load() < kRounds; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(held.leaves.load(), kRounds);
}

}  // namespace

TEST(UpstreamClient, ACallerCancelledAsItsHeadArrivesClosesTheConnection) {
    expect_callers_cancelled_at_their_heads_close_their_connections({});
}

// The client's own cleartext connections (the server's client has them on) keep what the tests
// above ask of libcurl's: the pool, its bound and its release, pauses, and the end of every
// transfer a caller leaves. upstream_own_test.cpp compares the bytes.
namespace {

// Takes the settings by value and returns them with the one switch turned on, so a test can
// combine it with limits of its own or call it with the defaults.
ClientSettings own_connections(ClientSettings settings = {}) {
    settings.own_cleartext_connections = true;
    return settings;
}

// Answers the first request on a connection, then reads the next one and closes without an
// answer: a server that closed an idle connection just as the next request went out.
asio::awaitable<bool> answer_once_per_connection(std::atomic<int>* answered, tcp::socket& s, const Recorded&) {
    if (answered->fetch_add(1) % 2 == 1) co_return false;
    co_return co_await write_all(s, response(200, "fresh"));
}

}  // namespace

TEST(UpstreamClientOwnConnections, ReuseTheirConnectionsAndDialAgainForOnesThePeerClosed) {
    {
        TestServer server(answer_ok);
        Runtime rt;
        auto client = rt.client(own_connections());
        for (int i = 0; i < 3; ++i) {
            auto got = rt.run(send_and_read(base_request(client, server.url())));
            ASSERT_TRUE(got.outcome.has_value());
            EXPECT_EQ(got.body, R"(echo:{"model":"m-1","input":"hi"})");
        }
        EXPECT_EQ(server.accepts(), 1);
    }
    // Closed while idle, seen by the idle connection's read before the next request.
    expect_closed_idle_connections_dialled_again(own_connections());
    {
        // Closed as the request went out: sent again on a new connection, as libcurl does.
        std::atomic<int> answered{0};
        TestServer server(
            [&](tcp::socket& s, const Recorded& r) { return answer_once_per_connection(&answered, s, r); });
        Runtime rt;
        auto client = rt.client(own_connections());
        for (int i = 0; i < 3; ++i) {
            auto got = rt.run(send_and_read(base_request(client, server.url())));
            ASSERT_TRUE(got.outcome.has_value()) << i << ": " << got.outcome.error().provider_detail.value_or("");
            EXPECT_EQ(got.body, "fresh");
        }
        // One new connection for each of the three requests, because the second and the third each
        // lost the connection they were first sent on. The caller saw no failure for it.
        EXPECT_EQ(server.accepts(), 3);
    }
}

TEST(UpstreamClientOwnConnections, ASlowConsumerPausesTheTransferAndEveryByteComesThrough) {
    // At most the limit plus one read (4 KiB) waits in the buffer.
    expect_slow_consumer_pauses(own_connections(), 4096);
    // A separate run for pieces that are given back, since the check above reads the body without
    // recycling. Both kinds of request are tried on the same client.
    LargeSend state;
    TestServer server([&](tcp::socket& s, const Recorded& r) { return send_large(&state, s, r); });
    Runtime rt;
    ClientSettings settings;
    settings.body_buffer_limit = 64 * 1024;
    auto client = rt.client(own_connections(settings));
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "buffered");
        auto recycled = rt.run(read_recycling(client, server.url(), stream));
        EXPECT_EQ(recycled.total, kLargeBody);
        EXPECT_TRUE(recycled.intact);
    }
}

TEST(UpstreamClientOwnConnections, KeepTheIdleBoundAndCloseTheirPoolOnDemand) {
    expect_groups_at_once_reuse_the_bound(own_connections());
    {
        // Ending together on one shard, they keep no more idle than the bound.
        constexpr int kTransfers = 6;
        constexpr long kIdleBound = 2;
        TestServer server(answer_in_two_chunks);
        const int before = open_client_sockets(server.port());
        ClientSettings settings;
        settings.max_idle_connections = kIdleBound;
        PausingShard shard(own_connections(settings));
        for (int round = 0; round < 2; ++round) {
            for (const auto& r : shard.end_together(kTransfers, server.url())) EXPECT_EQ(r, "second") << round;
        }
        EXPECT_EQ(server.accepts(), kTransfers + (kTransfers - kIdleBound));
        // The connections above the bound are already closed here, with no release call before the
        // reading, unlike the libcurl test above, which calls release_spares first.
        EXPECT_EQ(open_client_sockets(server.port()) - before, kIdleBound);
        // The release reports the two idle connections that it closed, the next reading shows
        // their descriptors gone, and a second release has nothing to do.
        EXPECT_EQ(shard.run(shard.client()->release_pooled_connections()), static_cast<std::size_t>(kIdleBound));
        EXPECT_EQ(open_client_sockets(server.port()) - before, 0);
        EXPECT_EQ(shard.run(shard.client()->release_pooled_connections()), 0U);
        // The next request dials again.
        auto again = shard.run(open_to_first_chunk(shard.client(), server.url()));
        EXPECT_EQ(shard.run(read_whole(again)).value_or("error"), "second");
        // Ten connections from the two rounds, as worked out for the libcurl test, and one dialled
        // after the pool was emptied.
        EXPECT_EQ(server.accepts(), kTransfers + (kTransfers - kIdleBound) + 1);
    }
}

TEST(UpstreamClientOwnConnections, ACallerCancelledAsItsHeadArrivesClosesTheConnection) {
    expect_callers_cancelled_at_their_heads_close_their_connections(own_connections());
}
