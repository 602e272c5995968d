// HTTP/1.1 on the wire for the upstream client's own cleartext connections: the request head as
// libcurl writes it for the same request, and an incremental reader of the response (status
// line, header lines, then the body framed by length, by chunks or by the connection's end),
// with libcurl's words for each fault. Pure: no sockets, no state beyond one reader's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http_headers.hpp"

namespace cvn::upstream::http1 {

// Where a cleartext URL points, as libcurl reads the same URL; none when the URL is one the
// own connections do not take (not http, a user name, no host, or one libcurl would not parse:
// libcurl then reports it in its own words).
struct Target {
    std::string host;         // as in the URL, IPv6 in brackets
    std::uint16_t port = 80;  // the URL's or the scheme's
    std::string host_header;  // "host" or "host:port", as libcurl sends it
    std::string path;         // the path and query the request line names
    std::uint64_t origin = 0;  // the host and port, hashed: requests to one share connections
};
[[nodiscard]] std::optional<Target> parse_target(const std::string& url);

// A request whose headers ask for something the own connections do not do (a chunked request
// body, an expectation, a connection option) goes to libcurl instead.
[[nodiscard]] bool plain_request(std::span<const server::Header> headers) noexcept;

// Appends the request head: the request line, Host and Accept unless the headers name them,
// the headers in order (an empty value sent as "Name:"), Content-Length when `with_length`
// unless the headers name it, and the blank line.
void append_request_head(std::string& out, std::string_view method, const Target& target,
                         std::span<const server::Header> headers, std::size_t body_size, bool with_length);

// Whether a request of `method` with a body of `body_size` bytes carries a length (a POST, or any
// request with a body), as libcurl sends it.
[[nodiscard]] inline bool sends_length(std::string_view method, std::size_t body_size) noexcept {
    return method == "POST" || body_size != 0;
}

// A fault of the response, in libcurl's error codes and words.
struct Fault {
    int code = 0;  // the CURLcode libcurl ends such a transfer with
    std::string text;
};

// What a reader hands on of the response, as it reads it.
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    // Each header line of the final head, without its line end (the status is the reader's).
    virtual void head_line(std::string_view line) = 0;
    virtual void head_end() = 0;
    // Body bytes, the chunk framing taken off; false when the sink takes none of them now (its
    // consumer is behind): the reader then stops before them.
    virtual bool body(std::string_view bytes) = 0;
};

// Reads one response from the bytes as they arrive: informational heads are skipped, the body is
// framed by Content-Length, by chunks or by the connection's end, and what does not parse fails
// as libcurl fails it.
class ResponseReader {
public:
    enum class Step : std::uint8_t { more, done, fault, paused };

    // Reads `bytes` until the response ends (bytes past it are excess: the connection closes), or
    // until the sink takes no more body (paused: feed what is left from consumed() again later).
    Step feed(std::string_view bytes, ResponseSink& sink);
    // Bytes of the last feed read when it paused.
    [[nodiscard]] std::size_t consumed() const noexcept { return consumed_; }
    // The connection ended: the response ends with it when its body runs to the end (or its head
    // was cut after the status line, as libcurl takes it), else a fault.
    Step end_of_input(ResponseSink& sink);

    [[nodiscard]] const Fault& fault() const noexcept { return fault_; }
    [[nodiscard]] std::uint16_t status() const noexcept { return status_; }
    // The connection may carry the next request once the response is done.
    [[nodiscard]] bool reusable() const noexcept { return keep_alive_ && !excess_ && state_ == State::done; }
    // Whether any byte of the response arrived.
    [[nodiscard]] bool started() const noexcept { return started_; }
    // Whether the final head was read whole.
    [[nodiscard]] bool head_done() const noexcept { return head_done_; }

private:
    enum class State : std::uint8_t {
        status_line,
        headers,
        body_length,
        body_to_close,
        chunk_size,
        chunk_line,
        chunk_data,
        chunk_data_end,
        trailers,
        done,
        failed,
    };

    Step fail(int code, std::string text);
    Step pause(std::size_t at);
    // A whole line of the head (`line_`, its end taken off).
    Step head_line(std::string_view line, ResponseSink& sink);
    Step end_head(ResponseSink& sink);
    // The line being read (`line_size` bytes so far, `whole` once it ended) and the head as a
    // whole within libcurl's bounds.
    Step bound_head(bool whole, std::size_t line_size);
    // Takes a line's bytes up to its LF; true once the line is whole, `line` then the line without
    // its end (in `bytes`, or in `line_` when it came in pieces).
    bool take_line(std::string_view bytes, std::size_t& at, std::string_view& line);

    State state_ = State::status_line;
    std::string line_;  // a head or trailer line, gathered across reads
    std::size_t head_bytes_ = 0;
    std::size_t consumed_ = 0;
    std::uint16_t status_ = 0;
    bool started_ = false;
    bool head_done_ = false;
    bool status_read_ = false;  // the status line of the head being read
    bool http10_ = false;
    bool keep_alive_ = true;
    bool connection_close_ = false;
    bool connection_keep_ = false;
    bool excess_ = false;
    bool chunked_ = false;
    std::optional<std::uint64_t> length_;
    std::uint64_t left_ = 0;
    std::uint64_t chunk_ = 0;  // the chunk size being read
    int hex_digits_ = 0;
    Fault fault_;
};

}  // namespace cvn::upstream::http1
