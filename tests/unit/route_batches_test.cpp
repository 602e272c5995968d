// The batch and file routes' own readers: the listing query, the reply rule, the text of an
// upload's parts, the execution slot they wait for, and the slot's return when a request is
// dropped.
#include "route_batches.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "async/fifo_semaphore.hpp"
#include "support/fake_control_plane.hpp"
#include "support/run_awaitable.hpp"

namespace cvn::route_batches {
namespace {

using namespace std::chrono_literals;

TEST(BatchListQuery, ReadsLimitAndAfterAsAFormWould) {
    struct Case {
        std::string_view query;
        std::optional<std::uint32_t> limit;
        std::optional<std::string> after;
    };
    // An absent key gives nullopt, while "after=" gives a present but empty string. A bare plus
    // decodes to a space and %2B to a plus sign, so "limit=%2B7" reads as +7 and is accepted.
    // 4294967295 is the largest 32-bit value, and the byte FF, which is not valid UTF-8, becomes
    // the replacement character.
    const Case cases[] = {
        {"", std::nullopt, std::nullopt},
        {"limit=0", 0u, std::nullopt},
        {"limit=%2B7", 7u, std::nullopt},  // an escaped plus sign stays a sign
        {"limit=4294967295", 4294967295u, std::nullopt},
        {"after=", std::nullopt, ""},
        {"after=c%201+x&other=1&limit=5", 5u, "c 1 x"},
        {"&&after=%zz&", std::nullopt, "%zz"},  // a broken escape stands as written
        {"after=%FF", std::nullopt, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_batch_list_query(c.query);
        ASSERT_TRUE(parsed) << c.query << ": " << parsed.error();
        EXPECT_EQ(parsed->limit, c.limit) << c.query;
        EXPECT_EQ(parsed->after, c.after) << c.query;
    }
}

TEST(BatchListQuery, RefusesWhatIsNotOneUnsignedLimit) {
    // "limit=+7" decodes to a space and 7, unlike the escaped sign above. 4294967296 is one past
    // the 32-bit maximum, and the twenty-digit value overflows 64 bits too. A repeated limit or
    // after is refused even though each value alone would do.
    for (const std::string_view query : {"limit=-1", "limit=", "limit=4294967296", "limit=1.5", "limit=+7",
                                         "limit=1&limit=2", "after=a&after=b", "limit=99999999999999999999"}) {
        EXPECT_FALSE(parse_batch_list_query(query)) << query;
    }
}

TEST(ControlPlaneReply, StatusAndBodyAreReadApart) {
    const std::string internal =
        R"({"error":{"message":"The gateway request failed. Retry the request; if this persists, ask the gateway )"
        R"(operator to inspect the server logs.","type":"api_error","param":null,"code":"internal_error"}})";
    struct Case {
        std::string_view reply;
        std::uint16_t status;
        std::string body;
    };
    // The status must be written as an integer: 201.0 and 2e2 give 500 although their values are
    // whole. A bad status does not discard the body, and a missing body becomes null. Whitespace
    // around the object is accepted, but a second value after it makes the whole reply unreadable
    // and yields the internal error.
    const Case cases[] = {
        {R"({"status":201,"body":{"id":"b","n":[1,2.5]},"extra":1})", 201, R"({"id":"b","n":[1,2.5]})"},
        {R"({"body":{"x":1},"status":404})", 404, R"({"x":1})"},
        {R"({"status":"201","body":{"x":1}})", 500, R"({"x":1})"},
        {R"({"status":201.0,"body":"t"})", 500, R"("t")"},
        {R"({"status":2e2,"body":true})", 500, "true"},
        {R"({"status":99,"body":1})", 500, "1"},
        {R"({"status":1000,"body":1})", 500, "1"},
        {R"({"status":-200,"body":1})", 500, "1"},
        {R"({"status":700,"body":1})", 500, "1"},  // in range, but no status a client can act on
        {R"({"status":101,"body":1})", 500, "1"},
        {R"({"status":200})", 200, "null"},
        {R"({"body":[]})", 500, "[]"},
        {R"([{"status":200,"body":1}])", 500, "null"},
        {R"( {"status":200,"body":1}
)",
         200, "1"},
        {"not json", 500, internal},
        {R"({"status":200,"body":1} {})", 500, internal},
    };
    for (const auto& c : cases) {
        const server::Response r = respond_with_control_plane_reply(c.reply);
        EXPECT_EQ(r.status, c.status) << c.reply;
        EXPECT_EQ(r.body, c.body) << c.reply;
        // Asserted rather than expected, because the next check indexes the first header.
        ASSERT_EQ(r.headers.size(), 1u) << c.reply;
        EXPECT_EQ(r.headers[0].value, "application/json") << c.reply;
    }
}

TEST(UploadText, DecodesInThePartsCharset) {
    struct Case {
        std::string_view bytes;
        std::optional<std::string_view> content_type;
        std::string text;
    };
    // Latin-1 labels decode as windows-1252, so byte 80 becomes the euro sign. The UTF-16 views
    // carry explicit lengths because a NUL would otherwise end them early. In the five-byte case,
    // 3D D8 is a high surrogate with no partner and the last byte is half a unit, so each becomes
    // a replacement character around the h. An iso-2022-kr part collapses to one replacement
    // character unless it is empty. Literals such as "a\xFF" "b" are split so that b is not read
    // as a hex digit.
    const Case cases[] = {
        {"batch", std::nullopt, "batch"},
        {"\xE9t\xE9", "text/plain; charset=iso-8859-1", "\xC3\xA9t\xC3\xA9"},
        {"\x80\x81", "text/plain;charset=\" Latin1 \"", "\xE2\x82\xAC\xC2\x81"},  // windows-1252 high bytes
        {"a\xFF" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},
        {"a\xFF" "b", "text/plain; charset=klingon", "a\xEF\xBF\xBD" "b"},
        {"\xEF\xBB\xBFok", "text/plain; charset=latin1", "ok"},  // the mark wins over the label
        {std::string_view("\xFF\xFEh\0i\0", 6), std::nullopt, "hi"},
        {std::string_view("\0h\xD8\x3D\xDE\x00", 6), "text/plain; charset=utf-16be", "h\xF0\x9F\x98\x80"},
        {std::string_view("\x3D\xD8h\0!", 5), "text/plain; charset=utf-16", "\xEF\xBF\xBDh\xEF\xBF\xBD"},
        {"anything", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
        {"", "text/plain; charset=iso-2022-kr", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_part_text(c.bytes, c.content_type), c.text) << c.content_type.value_or("(none)");
    }
}

// A status of 0 means that the permit should be granted, and the code and retry_after are then not
// looked at. In a refusal, an empty retry_after means that the error must carry none.
struct GateCase {
    std::string name;
    bool hold_the_slot;
    bool close;
    std::uint16_t status;
    std::string code;
    std::optional<std::uint32_t> retry_after;
};

TEST(BatchPermit, WaitsAtMostTheRequestTimeout) {
    const GateCase cases[] = {
        {"free", false, false, 0, "", std::nullopt},
        {"held", true, false, 429, "unavailable_route", std::nullopt},
        {"closed", false, true, 503, "gateway_draining", 10u},
    };
    for (const auto& c : cases) {
        server::GatewayState state;
        state.admission = std::make_shared<async::FifoSemaphore>(1);
        state.request_timeout = 20ms;
        // The permit has to live until the end of the iteration: if it were released earlier, the
        // semaphore's one slot would be free and the held case would succeed instead of timing out
        // after 20ms.
        std::optional<async::Permit> held;
        if (c.hold_the_slot) held = std::move(*state.admission->try_acquire());
        // Closing happens before the acquire, with the slot still free, so the 503 comes from the
        // closed state and not from a lack of slots.
        if (c.close) state.admission->close();
        auto got = test_support::run(acquire_batch_permit(state));
        if (c.status == 0) {
            EXPECT_TRUE(got) << c.name;
            continue;
        }
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().status_code, c.status) << c.name;
        EXPECT_EQ(got.error().code, c.code) << c.name;
        EXPECT_EQ(got.error().retry_after_seconds, c.retry_after) << c.name;
    }
}

TEST(BatchPermit, ATimeoutTooLongForTheClockStillWaits) {
    server::GatewayState state;
    state.admission = std::make_shared<async::FifoSemaphore>(1);
    // This is about 292 years. Added to the present time on a nanosecond clock, it would overflow
    // 64 bits and could look like a deadline already past. The slot is free, so the permit must be
    // granted.
    state.request_timeout = std::chrono::nanoseconds::max();
    auto got = test_support::run(acquire_batch_permit(state));
    EXPECT_TRUE(got);
}

// An empty content type adds no header at all, whereas a body object is set even for a GET, with
// empty contents.
server::Request request_for(std::string method, std::string target, std::string content_type = "",
                            std::string body = "") {
    server::Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers.add("Authorization", "Bearer sk-test");
    if (!content_type.empty()) request.headers.add("Content-Type", std::move(content_type));
    request.body = std::make_unique<server::WholeBody>(std::move(body));
    return request;
}

struct DroppedCase {
    std::string name;
    server::RouteHandler handler;
    std::string method, target;
    server::PathParams params;
    std::string hanging;  // the control-plane call the request is dropped in
    std::string content_type, body;
};

// A client that goes away mid-call drops the handler: its slot goes back at once.
TEST(BatchRoutes, ADroppedRequestGivesItsSlotBack) {
    const std::string upload = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--b--\r\n";
    // Each case hangs in a different control-plane call. "create at the key" hangs in authenticate
    // and must already hold the slot there, so the slot has to be taken before the key is checked.
    // Fields left off the end of a row are empty strings.
    const DroppedCase cases[] = {
        {"list", &handle_batch_list, "GET", "/v1/batches?limit=1", {}, "batch_list"},
        {"retrieve", &handle_batch_retrieve, "GET", "/v1/batches/b", {"b"}, "batch_retrieve"},
        {"cancel", &handle_batch_cancel, "POST", "/v1/batches/b/cancel", {"b"}, "batch_cancel"},
        {"create at the key", &handle_batch_create, "POST", "/v1/batches", {}, "authenticate", "", "{}"},
        {"create", &handle_batch_create, "POST", "/v1/batches", {}, "batch_create", "", "{}"},
        {"file", &handle_file_retrieve, "GET", "/v1/files/f", {"f"}, "file_retrieve"},
        {"content", &handle_file_content, "GET", "/v1/files/f/content", {"f"}, "file_content"},
        {"upload", &handle_file_create, "POST", "/v1/files", {}, "file_create", "multipart/form-data; boundary=b",
         upload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plane = std::make_shared<test_support::FakeControlPlane>();
        plane->answer(c.hanging, test_support::hang_like_the_bridge());
        server::GatewayState state;
        state.control_plane = plane;
        state.admission = std::make_shared<async::FifoSemaphore>(1);
        state.request_timeout = 60s;
        server::Request request = request_for(c.method, c.target, c.content_type, c.body);
        boost::asio::io_context ctx(1);
        boost::asio::cancellation_signal cancel;
        // The cancellation slot is bound to the completion token, which is how the signal reaches
        // the spawned coroutine. The state is passed without a move because the test still reads
        // its semaphore afterwards.
        auto done = boost::asio::co_spawn(ctx, c.handler(state, request, c.params),
                                          boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
        // Steps one handler at a time and stops once the hanging call is recorded. If the context
        // runs out of work first, run_one() returns 0 and the assertion below fails instead of the
        // test looping forever.
        while (plane->of(c.hanging).empty() && ctx.run_one() > 0) {
        }
        ASSERT_EQ(plane->of(c.hanging).size(), 1u);
        EXPECT_FALSE(state.admission->try_acquire());
        // A coroutine started by co_spawn responds only to terminal cancellation by default, so a
        // weaker type would leave it suspended.
        cancel.emit(boost::asio::cancellation_type::terminal);
        ctx.run();
        // Waiting for zero seconds only looks at the future, so the handler must have finished
        // within run(). Since get() is not called, an exception stored by the cancelled handler is
        // not rethrown here.
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
        EXPECT_TRUE(state.admission->try_acquire());
    }
}

// One that goes away while it waits for a slot leaves the queue without taking one.
TEST(BatchRoutes, ADroppedWaiterTakesNoSlot) {
    auto plane = std::make_shared<test_support::FakeControlPlane>();
    server::GatewayState state;
    state.control_plane = plane;
    state.admission = std::make_shared<async::FifoSemaphore>(1);
    state.request_timeout = 60s;
    std::optional<async::Permit> held = std::move(*state.admission->try_acquire());
    server::Request request = request_for("GET", "/v1/batches");
    boost::asio::io_context ctx(1);
    boost::asio::cancellation_signal cancel;
    auto done = boost::asio::co_spawn(ctx, handle_batch_list(state, request, {}),
                                      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
    // poll() takes the handler as far as its wait for the slot and then returns. A run() here
    // would block until the 60s timeout, because the only slot is held.
    ctx.poll();
    cancel.emit(boost::asio::cancellation_type::terminal);
    ctx.run();
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    // The slot is released only after the waiter has been cancelled. Were the waiter still queued,
    // it would be handed the slot and the try_acquire() below would fail.
    held.reset();
    EXPECT_TRUE(state.admission->try_acquire());
    // No call at all, not even authenticate, may be recorded, which confirms that the handler
    // waits for its slot before it contacts the control plane.
    EXPECT_TRUE(plane->calls().empty());
}

}  // namespace
}  // namespace cvn::route_batches
