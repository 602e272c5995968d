// The upstream client: libcurl's multi interface, multi handles per runtime shard, the
// provider request builder and the header wait. Owns the multi handles, their sockets and
// timers, the transfers in flight and each response's bounded body buffer.
#include "upstream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "async/one_shot.hpp"
#include "async/wait_list.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "respond.hpp"
#include "runtime.hpp"
#include "spare_buffers.hpp"
#include "stream_errors.hpp"
#include "upstream/http1.hpp"
#include "upstream/network.hpp"

namespace cvn::upstream {

namespace asio = boost::asio;
using records::Failure;
using records::FailureClass;

namespace {

using server::ascii_iequals;
using server::is_header_value;
using server::is_token;

void curl_global() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The state shared by one exchange's transfer (on its shard) and its consumer (anywhere).

struct ClientShard;
struct Lane;
struct Transfer;
struct OwnTransfer;

namespace detail {

struct Head {
    std::uint16_t status = 0;
    std::vector<server::Header> headers;
};

struct Exchange final : async::detail::WaitCore {
    std::shared_ptr<UpstreamClient::Impl> client;
    ClientShard* shard = nullptr;  // where its transfer runs; kept alive by `client`
    std::size_t limit = 0;
    // Guarded by mutex.
    std::optional<std::expected<Head, HeadError>> head;
    std::string body;         // what arrived since the consumer last took it
    std::string spare;        // empty storage for the body once the consumer takes it
    std::size_t in_hand = 0;  // bytes the consumer took last, counted until it asks again
    bool finished = false;
    std::optional<TransportError> error;
    bool paused = false;
    bool head_taken = false;
    async::detail::WaitList waiters;
    // Its live transfer (libcurl's or over a connection of the client's own), touched only on
    // its shard's thread (no lock); null once dropped.
    Transfer* transfer = nullptr;
    OwnTransfer* own = nullptr;
};

}  // namespace detail

namespace {

// A socket libcurl uses, as the shard's epoll set holds it.
struct SocketWatch {
    Lane* lane = nullptr;      // the multi handle that uses it
    bool owned = false;        // opened by the client (closed on libcurl's request) or only watched
    int want = 0;              // libcurl's last wish (CURL_POLL_*); 0 once it removed the socket
    std::uint32_t events = 0;  // the events the epoll set holds for it; 0 when not in the set
    std::uint32_t serial = 0;  // tells a readiness report for this socket from one for an earlier
                               // socket of the same number
};

}  // namespace

// A provider URL as libcurl parsed it, shared by the transfers that use it.
using CurlUrl = std::shared_ptr<CURLU>;

// A request's header lines as the list libcurl reads (CURLOPT_HTTPHEADER, which it neither
// copies nor changes), in storage the shard hands from one transfer to the next:
// curl_slist_append made two allocations per line, and the list's release freed them again.
struct HeaderLines {
    std::string text;                 // the lines, each ended by a NUL
    std::vector<std::size_t> starts;  // where each line begins in `text`
    std::vector<curl_slist> nodes;

    void clear() noexcept {
        text.clear();
        starts.clear();
        nodes.clear();
    }
    // The next line is what is appended to `text` until end_line().
    void begin_line() { starts.push_back(text.size()); }
    void end_line() { text.push_back('\0'); }
    void add(std::string_view line) {
        begin_line();
        text.append(line);
        end_line();
    }
    // The list over the lines, or null for none; valid until the lines change.
    curl_slist* list() {
        nodes.resize(starts.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].data = text.data() + starts[i];
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        return nodes.empty() ? nullptr : nodes.data();
    }
};

struct Transfer {
    // From the shard's per-thread block lists, as coroutine frames are: one per transfer, made and
    // freed on the shard.
    static void* operator new(std::size_t bytes) { return async::detail::allocate_frame(bytes); }
    static void operator delete(void* block, std::size_t bytes) noexcept {
        async::detail::deallocate_frame(block, bytes);
    }

    ClientShard* shard = nullptr;
    Lane* lane = nullptr;
    std::uint64_t origin = 0;  // the provider's scheme, host and port, hashed
    bool tls = false;
    // Sent to its handle for this pooled connection there, until libcurl gives it a socket.
    bool claims_idle = false;
    curl_socket_t claimed_fd = CURL_SOCKET_BAD;
    std::uint32_t claimed_serial = 0;
    std::shared_ptr<detail::Exchange> exchange;
    std::size_t slot = 0;  // its place in the shard's live transfers
    CURL* easy = nullptr;
    bool streamed = false;  // which of the shard's spare lists the handle goes back to
    CurlUrl url;  // libcurl copies it when it sets the connection up, which may come late
    std::unique_ptr<HeaderLines> headers;
    curl_slist* resolve = nullptr;
    std::string body;
    std::uint16_t status = 0;
    std::vector<server::Header> head_headers;
    bool head_delivered = false;
    // Until the head comes the shard may spin for it, as for a control-plane reply: a provider
    // that answers within the spin spares the shard a wake-up.
    runtime::AwaitedReply head_due;
    std::string guard_refusal;
    char errbuf[CURL_ERROR_SIZE] = {};
    // The socket libcurl last named for this transfer, and its serial.
    curl_socket_t socket = CURL_SOCKET_BAD;
    std::uint32_t socket_serial = 0;

    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(resolve);
    }
};

// A cleartext HTTP/1.1 connection of the client's own, on one shard: idle in the shard's pool,
// where a read stays outstanding that only the peer's close (or bytes nobody asked for)
// completes, or carrying one transfer, whose response that same read then brings. Handlers hold
// it and take the shard from `owner` first: a shard going away elsewhere (the client's last
// reference dropped on another thread) is not touched, and its connections are closed then.
struct OwnConnection {
    OwnConnection(ClientShard& s, std::weak_ptr<ClientShard> o, const asio::any_io_executor& ex,
                  std::size_t read_size)
        : shard(&s), owner(std::move(o)), socket(ex), in(std::make_unique<char[]>(read_size)), in_size(read_size) {}
    ClientShard* shard;
    std::weak_ptr<ClientShard> owner;
    asio::ip::tcp::socket socket;
    std::unique_ptr<char[]> in;  // the receive buffer
    std::size_t in_size;
    // Bytes of the last read the transfer's consumer was not ready for, read once it is.
    std::size_t pending_at = 0;
    std::size_t pending_end = 0;
    std::uint64_t origin = 0;
    OwnTransfer* user = nullptr;  // null while idle
    bool reading = false;
    bool writing = false;
    std::uint64_t write_id = 0;  // the transfer whose write is under way; 0 once it is done with
    std::size_t written = 0;     // bytes of that write out so far
    bool closed = false;
    bool reused = false;     // it carried a response before the one it carries now
    bool timed_out = false;  // its dial ran out of time
};

// One exchange over an own connection; the shard's, made and freed on it. It reads the response
// into its exchange as libcurl's callbacks do.
struct OwnTransfer final : http1::ResponseSink {
    static void* operator new(std::size_t bytes) { return async::detail::allocate_frame(bytes); }
    static void operator delete(void* block, std::size_t bytes) noexcept {
        async::detail::deallocate_frame(block, bytes);
    }

    ClientShard* shard = nullptr;
    std::shared_ptr<detail::Exchange> exchange;
    std::shared_ptr<const http1::Target> target;
    std::shared_ptr<OwnConnection> conn;
    std::uint64_t id = 0;  // tells a write's completion for this transfer from an earlier one's
    std::size_t slot = 0;  // its place in the shard's own transfers
    bool streamed = false;
    bool paused = false;  // the consumer is behind: no read until it catches up
    int retries = 0;
    std::string head;  // the request head
    std::string payload;
    http1::ResponseReader reader;
    std::vector<server::Header> head_headers;
    bool head_delivered = false;
    runtime::AwaitedReply head_due;

    void head_line(std::string_view line) override;
    void head_end() override;
    bool body(std::string_view bytes) override;
};

// One multi handle of a shard and its timer. libcurl walks every connection of a handle when a
// transfer starts (the pool search, in-use connections included) and again when one is
// removed; with a thousand live streams on one handle those walks were a twentieth of the
// shard's time. So a shard opens another handle once each of its handles carries
// `transfers_per_handle` transfers, and sends a new transfer where a pooled connection to its
// provider waits.
struct Lane {
    Lane(ClientShard& s, asio::any_io_executor ex) : shard(s), timer(std::move(ex)) {}
    ClientShard& shard;
    CURLM* multi = nullptr;
    // libcurl moves its timeout on almost every call; re-arming an Asio timer each time costs a
    // timerfd_settime. The timer is armed only when the wanted time comes earlier than the armed
    // one; firing early just re-arms it for the wanted time.
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point timer_wanted = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point timer_armed = std::chrono::steady_clock::time_point::max();
    bool timeout_posted = false;  // a zero timeout's socket_action is posted, not yet run
    // Inside curl_multi_add_handle: a zero timeout is run by the adding call itself, at once.
    bool adding = false;
    bool due_now = false;  // libcurl asked for that action while adding
    std::size_t live = 0;         // transfers added to the handle
    std::size_t idle_here = 0;    // the shard's idle HTTP/1 connections that are this handle's
    long cache_size = 0;
};

// What the shard learned of a TLS provider: whether its connections multiplex (HTTP/2), and
// then the one handle all its transfers go to, so they share its connections.
struct OriginRoute {
    enum class Multiplex : std::uint8_t { unknown, yes, no } multiplex = Multiplex::unknown;
    Lane* home = nullptr;
};

// An HTTP/1 connection an ended transfer handed back to its handle's pool.
struct IdleConnection {
    curl_socket_t fd = CURL_SOCKET_BAD;
    std::uint32_t serial = 0;
    Lane* lane = nullptr;
    std::uint64_t origin = 0;
    // A new transfer was sent to its handle for it. libcurl hands the transfer a connection only
    // later, and may hand it another idle one of the handle (which then leaves the list, and
    // this one is free again), so the claim only keeps the next transfers from counting on it.
    bool claimed = false;
};

// libcurl's receive buffer, held by every transfer for its whole length (and by every spare
// handle). A large body takes four reads of 4 KiB where it took one of libcurl's 16 KiB. An
// answer asked for as a stream arrives an event of a few hundred bytes at a time and can stay
// open for minutes: libcurl's least, 1 KiB, holds what a read brings then, and a thousand live
// streams hold 3 MiB less.
constexpr long kReceiveBufferSize = 4096;
constexpr long kStreamReceiveBufferSize = 1024;
constexpr std::array<long, 2> kReceiveBufferSizes{kReceiveBufferSize, kStreamReceiveBufferSize};
// A transfer's place in kReceiveBufferSizes and in a shard's spare lists.
constexpr std::size_t buffer_kind(bool streamed) noexcept { return streamed ? 1 : 0; }

// The multi handles and everything they drive, on one shard: every libcurl call for its
// transfers runs on that shard's thread (a multi handle is not thread-safe), so nothing here
// takes a lock.
struct ClientShard : std::enable_shared_from_this<ClientShard> {
    ClientShard(UpstreamClient::Impl& o, asio::any_io_executor ex, long idle, bool public_only)
        : owner(o),
          public_upstreams_only(public_only),
          executor(std::move(ex)),
          poller(executor),
          idle_cap(idle) {
        // Without lock callbacks: only this shard's thread touches its handles.
        if (tls_sessions) curl_share_setopt(tls_sessions.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~ClientShard();

    // Alive while an exchange of this shard is (the exchange holds it); a socket or timer
    // wake-up may come after it, so those read only this shard.
    UpstreamClient::Impl& owner;
    const bool public_upstreams_only;
    asio::any_io_executor executor;
    // The first made at creation and always open; the others made as the load asks. An idle
    // gateway lets go of the others' multi handles (`multi` null: parked) and opens them again
    // as the load asks, where a new handle would be made.
    std::vector<std::unique_ptr<Lane>> lanes;
    std::unordered_map<std::uint64_t, OriginRoute> origins;
    // The curl sockets live in an epoll set of the shard's own, each added once and changed only
    // when libcurl's wish changes; Asio waits on that set's descriptor alone, so a pass costs one
    // re-arm of it and one epoll_wait for every ready transfer. Level-triggered: data that came
    // while nothing waited is reported on the next pass.
    asio::posix::stream_descriptor poller;
    bool poll_armed = false;  // a wait on the set, or the rest of a pass, is queued
    // A pass's ready sockets not yet handed to libcurl: a pass takes a few at a time and queues
    // the rest behind the shard's other work (see poll_pass).
    std::array<epoll_event, 64> ready{};
    int ready_count = 0;
    int ready_at = 0;
    std::size_t wanted = 0;  // sockets libcurl wants events for
    std::uint32_t next_serial = 0;
    std::unordered_map<curl_socket_t, SocketWatch> sockets;
    // HTTP/1 connections ended transfers handed back, oldest first, until one is taken up again
    // or closes (HTTP/2 connections are left to libcurl's own count).
    std::vector<IdleConnection> idle;
    // The live transfers, in no order (each knows its place; the exchange points at it).
    std::vector<std::unique_ptr<Transfer>> transfers;
    // One TLS session cache for the shard's handles, which would each keep a table of their own
    // (0.9 KB a handle, TLS or not): a connection dialled again resumes the last session to its
    // provider, whichever handle made it. Freed after the handles, which the destructor lets go.
    std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> tls_sessions{curl_share_init(), &curl_share_cleanup};
    // Easy handles of ended transfers, kept for the next ones with the options all transfers
    // share still set; by receive buffer, as libcurl fixes a handle's buffer at its first transfer
    // (the second list for answers asked for as streams).
    std::array<std::vector<CURL*>, 2> spare_easy;
    // Header line storage of ended transfers, as many as spare handles.
    std::vector<std::unique_ptr<HeaderLines>> spare_lines;
    // Small body buffers the consumers on this shard gave back, for the next bytes of any of its
    // transfers: a paced stream holds none between two events, where each exchange kept two.
    SpareBuffers spare_bodies{static_cast<std::size_t>(kReceiveBufferSize), 64};
    // Each URL parsed once: a transfer handed the parsed form spares libcurl its own parse of the
    // text and the rebuild of the normalised text from the parts.
    std::unordered_map<std::string, CurlUrl> parsed_urls;
    // Idle connections this shard's handles may keep together; live transfers come on top
    // (libcurl counts connections in use against its cache size).
    long idle_cap = 1;
    // Inside a libcurl call: work asked for now waits for a post instead of re-entering it.
    bool in_curl = false;
    // The client's own cleartext connections: the transfers over them (in no order, each knows its
    // place), the idle ones (oldest first, counted with libcurl's against the one idle bound), the
    // targets of URLs seen (null for one they do not take) and request heads' storage for reuse.
    std::vector<std::unique_ptr<OwnTransfer>> own_transfers;
    std::vector<std::shared_ptr<OwnConnection>> own_idle;
    std::unordered_map<std::string, std::shared_ptr<const http1::Target>> own_targets;
    std::vector<std::string> own_heads;
    std::uint64_t own_serial = 0;

    // Idle connections of both kinds.
    [[nodiscard]] std::size_t idle_total() const noexcept { return idle.size() + own_idle.size(); }

    // Frees the spare easy handles; answers how many.
    std::size_t release_spares() noexcept {
        std::size_t n = 0;
        for (auto& spares : spare_easy) {
            n += spares.size();
            for (CURL* e : spares) curl_easy_cleanup(e);
            std::vector<CURL*>().swap(spares);
        }
        std::vector<std::unique_ptr<HeaderLines>>().swap(spare_lines);
        std::vector<std::string>().swap(own_heads);
        spare_bodies.release();
        return n;
    }

    // Whether the calling thread may touch this shard now.
    bool here() const noexcept;
    // Runs `op` for the exchange on this shard: now when the caller is on it, else posted.
    template <typename Op>
    void run(const std::shared_ptr<detail::Exchange>& ex, Op op);
};

struct UpstreamClient::Impl {
    ClientSettings settings;
    // In the order of the executors given; a caller on none of them is served by them in turn.
    std::vector<asio::any_io_executor> executors;
    std::vector<std::shared_ptr<ClientShard>> shards;
    std::atomic<std::size_t> next_foreign{0};
    // libcurl reads only the lower-case http_proxy (a CGI precaution that does not apply here);
    // the upper-case spelling is honoured too, with NO_PROXY still applied by libcurl.
    std::string http_proxy_upper;
    // Cleartext HTTP/1.1 goes over the client's own connections (asked for, and no proxy applies).
    bool own_cleartext = false;
    // Whether the environment names a proxy, or hosts exempt from one, as read when the client
    // was made (as HTTP_PROXY is). With none, each transfer says so itself: libcurl would
    // otherwise read five variables for every transfer.
    bool proxy_in_env = false;
    bool no_proxy_in_env = false;

    explicit Impl(ClientSettings s) : settings(std::move(s)) {}
    ~Impl() { shards.clear(); }

    // The caller's own shard, or the next one in turn for a caller on none.
    ClientShard& shard_for_caller() {
        if (auto i = runtime::shard_here(executors)) return *shards[*i];
        return *shards[next_foreign.fetch_add(1, std::memory_order_relaxed) % shards.size()];
    }
};

ClientShard::~ClientShard() {
    for (auto& t : transfers) {
        curl_multi_remove_handle(t->lane->multi, t->easy);
        t->exchange->transfer = nullptr;
    }
    transfers.clear();
    for (auto& t : own_transfers) {
        t->exchange->own = nullptr;
        if (t->conn) own_idle.push_back(std::move(t->conn));
    }
    own_transfers.clear();
    for (auto& c : own_idle) {
        c->closed = true;
        boost::system::error_code ignored;
        c->socket.close(ignored);
    }
    own_idle.clear();
    release_spares();
    for (auto& lane : lanes) {
        // Closes the cached connections through on_close.
        if (lane->multi != nullptr) curl_multi_cleanup(lane->multi);
    }
    const int set = poller.native_handle();
    for (auto& [fd, w] : sockets) {
        if (w.events != 0) ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
        if (w.owned) ::close(fd);
    }
    sockets.clear();
}

bool ClientShard::here() const noexcept {
    // The thread first: `in_curl` belongs to the shard's thread and is read only there.
    return runtime::shard_here(std::span<const asio::any_io_executor>(&executor, 1)).has_value() && !in_curl;
}

template <typename Op>
void ClientShard::run(const std::shared_ptr<detail::Exchange>& ex, Op op) {
    if (here()) {
        op(*this);
        return;
    }
    asio::post(executor, [self = shared_from_this(), ex, op = std::move(op)]() mutable { op(*self); });
}

namespace {

// A shard's live transfers of one kind, in no order: each knows its place in the list, and its
// exchange points at it (`link`) while it is live. The shard owns it from add_live on.
template <typename T>
void add_live(std::vector<std::unique_ptr<T>>& live, std::unique_ptr<T> t, T* detail::Exchange::*link) {
    t->slot = live.size();
    (*t->exchange).*link = t.get();
    live.push_back(std::move(t));
}

// Out of the list (the last one takes its place); the caller owns it then.
template <typename T>
std::unique_ptr<T> take_live(std::vector<std::unique_ptr<T>>& live, T& t, T* detail::Exchange::*link) {
    const std::size_t slot = t.slot;
    std::unique_ptr<T> taken = std::move(live[slot]);
    if (slot + 1 != live.size()) {
        live[slot] = std::move(live.back());
        live[slot]->slot = slot;
    }
    live.pop_back();
    (*taken->exchange).*link = nullptr;
    return taken;
}

// libcurl asks for "100-continue" before a request body larger than this.
constexpr std::size_t kExpectThreshold = 1024 * 1024;

// A header line of a response head (no line end) as a pair: lines without a colon are passed over.
void add_head_line(std::vector<server::Header>& headers, std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
}

void hand_over_head(detail::Exchange& ex, std::uint16_t status, std::vector<server::Header>& headers) {
    std::lock_guard lock(ex.mutex);
    ex.head.emplace(detail::Head{status, std::move(headers)});
    ex.waiters.settle_all(async::detail::WaitStatus::woken);
}

// The transfer ended, with `error` when it failed: the head's error before the head came, the
// body's after it.
void end_exchange(detail::Exchange& ex, std::optional<TransportError> error) {
    std::lock_guard lock(ex.mutex);
    if (error) {
        if (!ex.head) {
            ex.head.emplace(std::unexpected(HeadError{HeadError::Kind::transport, std::move(*error)}));
        } else {
            ex.error = std::move(*error);
        }
    }
    ex.finished = true;
    ex.waiters.settle_all(async::detail::WaitStatus::woken);
}

// Appends body bytes for the consumer, under the exchange's lock (held by the caller).
void buffer_body(ClientShard& shard, detail::Exchange& ex, bool streamed, std::string_view bytes);

// What a transfer that ended with `rc` failed with; `cause` its text.
TransportError transport_error_for(CURLcode rc, bool head_delivered, std::string cause) {
    TransportError e;
    e.cause = std::move(cause);
    e.kind = head_delivered ? TransportErrorKind::body : TransportErrorKind::request;
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: e.timeout = true; break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_PROXY:
        case CURLE_UNSUPPORTED_PROTOCOL:
            e.connect = true;
            e.kind = TransportErrorKind::request;
            break;
        case CURLE_BAD_CONTENT_ENCODING: e.kind = TransportErrorKind::decode; break;
        case CURLE_TOO_MANY_REDIRECTS: e.kind = TransportErrorKind::redirect; break;
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT: e.kind = TransportErrorKind::builder; break;
        default: break;
    }
    return e;
}

// The client's own cleartext path; defined after the libcurl callbacks it shares the pool with.
struct OwnPath {
    static std::shared_ptr<const http1::Target> target_for(ClientShard& shard, const std::string& url);
    static void start(ClientShard& shard, const std::shared_ptr<detail::Exchange>& ex, HttpRequest& request,
                      std::shared_ptr<const http1::Target> target);
    static void drop(ClientShard& shard, detail::Exchange* key);
    static void unpause(ClientShard& shard, detail::Exchange* key);
    // Closes every idle connection; answers how many.
    static std::size_t close_idle(ClientShard& shard);
    static void close(OwnConnection& c);
};

struct Callbacks {
    // --- libcurl callbacks (all on the shard's thread, inside a multi call) ---

    static curl_socket_t on_open(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
        auto* t = static_cast<Transfer*>(clientp);
        ClientShard& shard = *t->shard;
        if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
        if (address->family != AF_INET && address->family != AF_INET6) return CURL_SOCKET_BAD;
        if (shard.public_upstreams_only) {
            boost::asio::ip::address dialled;
            if (address->family == AF_INET) {
                const auto* sa = reinterpret_cast<const sockaddr_in*>(&address->addr);
                asio::ip::address_v4::bytes_type b;
                std::memcpy(b.data(), &sa->sin_addr, 4);
                dialled = asio::ip::address_v4(b);
            } else {
                const auto* sa = reinterpret_cast<const sockaddr_in6*>(&address->addr);
                asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &sa->sin6_addr, 16);
                dialled = asio::ip::address_v6(b);
            }
            if (!is_public_provider_ip(dialled)) {
                t->guard_refusal = std::string(kNonPublicDnsMessage);
                return CURL_SOCKET_BAD;
            }
        }
        const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        if (auto stale = shard.sockets.find(fd); stale != shard.sockets.end()) forget(shard, stale);
        shard.sockets.emplace(fd, SocketWatch{.lane = t->lane, .owned = true, .serial = ++shard.next_serial});
        return fd;
    }

    static int on_close(void* clientp, curl_socket_t fd) {
        auto& shard = *static_cast<ClientShard*>(clientp);
        if (auto it = shard.sockets.find(fd); it != shard.sockets.end()) forget(shard, it);
        return ::close(fd);
    }

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
        auto& lane = *static_cast<Lane*>(userp);
        auto& shard = lane.shard;
        auto it = shard.sockets.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it == shard.sockets.end()) return 0;
            if (!it->second.owned) {
                forget(shard, it);  // libcurl closes it next: out of the set before that
                return 0;
            }
            // A socket of ours stays in the set until it closes or reports readiness nobody
            // wants: a pooled connection taken up again with the same wish costs no epoll_ctl.
            set_want(shard, it->second, 0);
            return 0;
        }
        if (it == shard.sockets.end()) {
            // A descriptor libcurl opened itself (its resolver's wake-up pair): watched, never closed here.
            it = shard.sockets.emplace(fd, SocketWatch{.owned = false, .serial = ++shard.next_serial}).first;
        }
        it->second.lane = &lane;
        // A transfer uses the socket: it is not idle, and it is this transfer's connection.
        Transfer* user = nullptr;
        if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&user));
        if (user != nullptr && user->claims_idle) release_claim(shard, *user);
        leave_idle(shard, fd);
        if (user != nullptr) {
            user->socket = fd;
            user->socket_serial = it->second.serial;
        }
        set_want(shard, it->second, what);
        if (!watch_events(shard, fd, it->second, epoll_events_for(what))) return -1;
        arm_poll(shard);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto& impl = *static_cast<Lane*>(userp);
        using SteadyClock = std::chrono::steady_clock;
        if (timeout_ms < 0) {
            // The armed wait, if any, finds nothing wanted when it fires.
            impl.timer_wanted = SteadyClock::time_point::max();
            return 0;
        }
        const auto now = SteadyClock::now();
        impl.timer_wanted = now + std::chrono::milliseconds(timeout_ms);
        if (timeout_ms == 0) {
            if (impl.adding) {
                impl.due_now = true;
                return 0;
            }
            if (!impl.timeout_posted) {
                impl.timeout_posted = true;
                asio::post(impl.shard.executor, [weak = impl.shard.weak_from_this(), lane = &impl] {
                    auto self = weak.lock();
                    if (!self) return;
                    lane->timeout_posted = false;
                    if (lane->timer_wanted > SteadyClock::now()) return;  // moved or removed meanwhile
                    lane->timer_wanted = SteadyClock::time_point::max();
                    socket_action(*lane, CURL_SOCKET_TIMEOUT, 0);
                });
            }
            return 0;
        }
        if (impl.timer_armed <= impl.timer_wanted) return 0;
        arm_timer(impl, impl.timer_wanted);
        return 0;
    }

    static void arm_timer(Lane& impl, std::chrono::steady_clock::time_point at) {
        impl.timer_armed = at;
        impl.timer.expires_at(at);
        impl.timer.async_wait([weak = impl.shard.weak_from_this(), lane = &impl](boost::system::error_code ec) {
            if (ec) return;  // re-armed earlier, or the shard is going
            auto self = weak.lock();
            if (!self) return;
            lane->timer_armed = std::chrono::steady_clock::time_point::max();
            const auto wanted = lane->timer_wanted;
            if (wanted == std::chrono::steady_clock::time_point::max()) return;
            if (wanted > std::chrono::steady_clock::now()) {
                arm_timer(*lane, wanted);
                return;
            }
            lane->timer_wanted = std::chrono::steady_clock::time_point::max();
            socket_action(*lane, CURL_SOCKET_TIMEOUT, 0);
        });
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
        auto& t = *static_cast<Transfer*>(userp);
        const std::size_t n = size * count;
        if (t.head_delivered) return n;  // trailers
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            t.head_headers.clear();
            // Room a head of a few headers grows to anyway, without the copies on the way there.
            t.head_headers.reserve(8);
            t.status = 0;
            const auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                unsigned v = 0;
                std::size_t i = sp + 1;
                for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && v < 1000; ++i)
                    v = v * 10 + (line[i] - '0');
                t.status = static_cast<std::uint16_t>(v);
            }
            return n;
        }
        if (line.empty()) {
            // The end of a head; informational heads are followed by the real one.
            if (t.status >= 200 || t.status == 0) deliver_head(t);
            return n;
        }
        add_head_line(t.head_headers, line);
        return n;
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp) {
        auto& t = *static_cast<Transfer*>(userp);
        const std::size_t n = size * count;
        if (!t.head_delivered) deliver_head(t);
        auto& ex = *t.exchange;
        std::lock_guard lock(ex.mutex);
        if (ex.body.size() + ex.in_hand >= ex.limit) {
            ex.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        buffer_body(t.lane->shard, ex, t.streamed, std::string_view(data, n));
        return n;
    }

    static void deliver_head(Transfer& t) {
        t.head_delivered = true;
        t.head_due.arrived();
        if (t.status == 0) {
            long code = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
            t.status = static_cast<std::uint16_t>(code);
        }
        hand_over_head(*t.exchange, t.status, t.head_headers);
    }

    // --- driving the multi handle ---

    static std::uint32_t epoll_events_for(int want) {
        std::uint32_t events = 0;
        if (want & CURL_POLL_IN) events |= EPOLLIN;
        if (want & CURL_POLL_OUT) events |= EPOLLOUT;
        return events;
    }

    static void set_want(ClientShard& shard, SocketWatch& w, int want) {
        if ((w.want != 0) != (want != 0)) {
            if (want != 0) {
                ++shard.wanted;
            } else {
                --shard.wanted;
            }
        }
        w.want = want;
    }

    // Gives the socket `events` in the shard's epoll set (0: takes it out); false when the kernel
    // refuses.
    static bool watch_events(ClientShard& shard, curl_socket_t fd, SocketWatch& w, std::uint32_t events) {
        if (events == w.events) return true;
        const int set = shard.poller.native_handle();
        if (events == 0) {
            ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
            w.events = 0;
            return true;
        }
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = (static_cast<std::uint64_t>(w.serial) << 32) | static_cast<std::uint32_t>(fd);
        if (::epoll_ctl(set, w.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) return false;
        w.events = events;
        return true;
    }

    // Out of the set and out of the table, before the socket closes: a copy of the descriptor
    // (a forked child's) would otherwise keep a level-triggered entry reporting.
    static void forget(ClientShard& shard, std::unordered_map<curl_socket_t, SocketWatch>::iterator it) {
        leave_idle(shard, it->first);
        set_want(shard, it->second, 0);
        watch_events(shard, it->first, it->second, 0);
        shard.sockets.erase(it);
    }

    // One wait on the epoll set at a time, only while libcurl wants some socket's events.
    static void arm_poll(ClientShard& shard) {
        if (shard.poll_armed || shard.wanted == 0) return;
        shard.poll_armed = true;
        shard.poller.async_wait(asio::posix::stream_descriptor::wait_read,
                                [weak = shard.weak_from_this()](boost::system::error_code ec) {
                                    if (ec) return;  // the shard is going
                                    auto self = weak.lock();
                                    if (!self) return;
                                    poll_pass(*self);
                                });
    }

    // Every ready socket to libcurl, a few at a time. The ended transfers are collected after each
    // action, not once per pass: libcurl checks its cache size when a transfer hands its
    // connection back, and the size follows the live transfers only as they are dropped. One
    // epoll_wait takes up to 64, but after every kSlice of them the rest waits behind the shard's
    // other work (replies, writes, new requests), which would otherwise wait for the whole batch:
    // a request's calls each cross the shard's queue, and a long queue made every stream's start
    // late (2,000 paced streams: more frames delivered, and fewer connections idle long enough to
    // be closed and dialled again). The set is level-triggered, so what comes meanwhile is
    // reported by the next epoll_wait.
    static void poll_pass(ClientShard& shard) {
        constexpr int kSlice = 8;
        if (shard.ready_at >= shard.ready_count) {
            shard.ready_at = 0;
            shard.ready_count = std::max(0, ::epoll_wait(shard.poller.native_handle(), shard.ready.data(),
                                                        static_cast<int>(shard.ready.size()), 0));
        }
        const int end = std::min(shard.ready_count, shard.ready_at + kSlice);
        while (shard.ready_at < end) {
            const epoll_event event = shard.ready[static_cast<std::size_t>(shard.ready_at++)];
            const auto fd = static_cast<curl_socket_t>(event.data.u64 & 0xffffffffU);
            auto it = shard.sockets.find(fd);
            // Closed, or its number taken by a new socket, by an earlier action of this pass.
            if (it == shard.sockets.end() || it->second.serial != (event.data.u64 >> 32)) continue;
            SocketWatch& w = it->second;
            const std::uint32_t got = event.events;
            int mask = 0;
            if ((w.want & CURL_POLL_IN) && (got & (EPOLLIN | EPOLLERR | EPOLLHUP))) mask |= CURL_CSELECT_IN;
            if ((w.want & CURL_POLL_OUT) && (got & (EPOLLOUT | EPOLLERR | EPOLLHUP))) mask |= CURL_CSELECT_OUT;
            if (mask == 0) {
                // An idle pooled socket that became readable (the peer closed it): out of the set
                // until libcurl wants it again. A wish changed earlier in this pass keeps its entry.
                if (w.want == 0) watch_events(shard, fd, w, 0);
                continue;
            }
            socket_action(*w.lane, fd, mask);
        }
        if (shard.ready_at < shard.ready_count) {
            asio::post(shard.executor, [weak = shard.weak_from_this()] {
                if (auto self = weak.lock()) poll_pass(*self);
            });
            return;
        }
        shard.poll_armed = false;
        arm_poll(shard);
    }

    // Keeps a handle's cache at its connections in use plus the shard's idle share: libcurl
    // counts the connections in use against its cache size, so a fixed size would close the
    // connection of every transfer that ends while many others are live. The cache is checked
    // when a transfer hands its connection back, while that transfer is still counted here, so
    // one less. (The shard's handles together keep no more idle connections than the share:
    // close_idle_above_bound.)
    static void size_cache(Lane& lane) {
        if (lane.multi == nullptr) return;  // parked
        const ClientShard& shard = lane.shard;
        const long live = static_cast<long>(lane.live);
        // What the shard's other handles keep idle counts against this one's share. (libcurl reads
        // 0 as no bound, so a handle may keep one idle connection whatever the others keep.)
        const long elsewhere = static_cast<long>(shard.idle_total() - lane.idle_here);
        const long share = std::max(shard.idle_cap - elsewhere, 0L);
        const long wanted = std::max(std::max(live, 1L) - 1 + share, 1L);
        if (wanted == lane.cache_size) return;
        lane.cache_size = wanted;
        curl_multi_setopt(lane.multi, CURLMOPT_MAXCONNECTS, wanted);
    }

    // The tasks this action wakes on this shard (a head, bytes, an end) run when it is done,
    // after the ended transfers were collected, rather than by a post each: a reader woken by
    // its head finds the end of a short answer already there, and libcurl is not re-entered.
    static void socket_action(Lane& lane, curl_socket_t fd, int mask) {
        if (lane.multi == nullptr) return;  // parked: a timeout wanted by the handle it let go of
        async::detail::ResumeHere here;
        ClientShard& shard = lane.shard;
        int running = 0;
        shard.in_curl = true;
        curl_multi_socket_action(lane.multi, fd, mask, &running);
        shard.in_curl = false;
        collect_finished(lane);
    }

    static void collect_finished(Lane& lane) {
        ClientShard& shard = lane.shard;
        int left = 0;
        bool ended = false;
        while (CURLMsg* msg = curl_multi_info_read(lane.multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
            const CURLcode rc = msg->data.result;
            if (t == nullptr) continue;
            note_returned_connection(shard, *t);
            finish(*t, rc);
            ended = true;
        }
        close_idle_above_bound(shard);
        // The idle connections moved: every handle's share of the bound with them.
        if (ended && shard.lanes.size() > 1) {
            for (auto& other : shard.lanes) size_cache(*other);
        }
    }

    // An ended HTTP/1 transfer whose socket is still open handed its connection back to the pool.
    static void note_returned_connection(ClientShard& shard, const Transfer& t) {
        long version = 0;
        curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
        const bool http1 = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
        if (t.tls && version != 0) learn_origin(shard, t, http1);
        auto it = shard.sockets.find(t.socket);
        if (it == shard.sockets.end() || it->second.serial != t.socket_serial || !it->second.owned) return;
        if (!http1) return;
        leave_idle(shard, t.socket);
        shard.idle.push_back({t.socket, t.socket_serial, t.lane, t.origin});
        ++t.lane->idle_here;
    }

    // Takes the idle connections `drop` names out of the shard's list.
    template <typename Drop>
    static void erase_idle(ClientShard& shard, Drop drop) {
        std::erase_if(shard.idle, [&drop](const IdleConnection& entry) {
            if (!drop(entry)) return false;
            --entry.lane->idle_here;
            return true;
        });
    }

    static void leave_idle(ClientShard& shard, curl_socket_t fd) {
        erase_idle(shard, [fd](const IdleConnection& entry) { return entry.fd == fd; });
    }

    // The transfer got a socket or ended: the connection it claimed, if still idle, is free.
    static void release_claim(ClientShard& shard, Transfer& t) {
        t.claims_idle = false;
        for (auto& entry : shard.idle) {
            if (entry.fd == t.claimed_fd && entry.serial == t.claimed_serial) {
                entry.claimed = false;
                return;
            }
        }
    }

    // Origins remembered per shard; past this many the table starts over.
    static constexpr std::size_t origin_limit = 256;

    static OriginRoute& origin_route(ClientShard& shard, std::uint64_t origin) {
        auto it = shard.origins.find(origin);
        if (it != shard.origins.end()) return it->second;
        if (shard.origins.size() >= origin_limit) shard.origins.clear();
        return shard.origins.emplace(origin, OriginRoute{}).first->second;
    }

    static void learn_origin(ClientShard& shard, const Transfer& t, bool http1) {
        OriginRoute& route = origin_route(shard, t.origin);
        route.multiplex = http1 ? OriginRoute::Multiplex::no : OriginRoute::Multiplex::yes;
        if (route.home == nullptr) route.home = t.lane;
    }

    // The handle for a new transfer: the one holding the newest pooled connection to its origin,
    // which the transfer claims; for a TLS provider that may multiplex, its one home handle; else
    // the least loaded, opening another when every handle is full.
    static Lane& pick_lane(ClientShard& shard, Transfer& t) {
        const std::uint64_t origin = t.origin;
        for (auto it = shard.idle.rbegin(); it != shard.idle.rend(); ++it) {
            if (it->origin != origin || it->claimed) continue;
            it->claimed = true;
            t.claims_idle = true;
            t.claimed_fd = it->fd;
            t.claimed_serial = it->serial;
            return *it->lane;
        }
        OriginRoute* route = t.tls ? &origin_route(shard, origin) : nullptr;
        if (route != nullptr && route->multiplex != OriginRoute::Multiplex::no && route->home != nullptr)
            return *route->home;
        Lane& lane = least_loaded(shard);
        if (route != nullptr && route->home == nullptr) route->home = &lane;
        return lane;
    }

    static Lane& least_loaded(ClientShard& shard) {
        Lane* best = shard.lanes.front().get();  // never parked
        Lane* parked = nullptr;
        for (auto& lane : shard.lanes) {
            if (lane->multi == nullptr) {
                if (parked == nullptr) parked = lane.get();
            } else if (lane->live < best->live) {
                best = lane.get();
            }
        }
        if (best->live < per_handle(shard)) return *best;
        if (parked != nullptr) {
            parked->multi = open_multi(*parked);
            if (parked->multi != nullptr) return *parked;
        }
        if (shard.lanes.size() >= max_lanes) return *best;
        if (Lane* added = add_lane(shard)) return *added;
        return *best;  // libcurl could not make another: the walks grow instead
    }

    // Each handle holds a hash table of its own and a wake-up socket pair.
    static constexpr std::size_t max_lanes = 64;

    static std::size_t per_handle(const ClientShard& shard) {
        return std::max<std::size_t>(shard.owner.settings.transfers_per_handle, 1);
    }

    // A new multi handle for the shard, or null when libcurl cannot make one.
    static Lane* add_lane(ClientShard& shard) {
        auto lane = std::make_unique<Lane>(shard, shard.executor);
        lane->multi = open_multi(*lane);
        if (lane->multi == nullptr) return nullptr;
        shard.lanes.push_back(std::move(lane));
        return shard.lanes.back().get();
    }

    // A multi handle that reports to `lane`, or null.
    static CURLM* open_multi(Lane& lane) {
        CURLM* m = curl_multi_init();
        if (m == nullptr) return nullptr;
        CURLMcode rc = CURLM_OK;
        auto set = [&](CURLMcode code) {
            if (rc == CURLM_OK) rc = code;
        };
        set(curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Callbacks::on_socket));
        set(curl_multi_setopt(m, CURLMOPT_SOCKETDATA, &lane));
        set(curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Callbacks::on_timer));
        set(curl_multi_setopt(m, CURLMOPT_TIMERDATA, &lane));
        set(curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX));
        set(curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, lane.shard.idle_cap));
        if (rc != CURLM_OK) {
            curl_multi_cleanup(m);
            return nullptr;
        }
        lane.cache_size = lane.shard.idle_cap;
        return m;
    }

    // For an idle gateway: a handle with no transfer, no idle HTTP/1 connection and no HTTP/2
    // provider at home holds only what libcurl has not let go of (its tables, its wake-up socket
    // pair, and connections shut down above the bound, which it closes only when that handle
    // next starts or ends a transfer). The shard's first handle is made anew, empty; the others
    // are let go of and parked, for the next load to open again (made anew after a burst, some
    // 25 KB each sat among the burst's free memory, each pinning its pages). With `pooled`, so
    // are the handles whose connections wait in the pool: libcurl closes those as it lets the
    // old go. Answers how many idle HTTP/1 connections went.
    static std::size_t renew_quiet_lanes(ClientShard& shard, bool pooled) {
        std::size_t closed = 0;
        for (auto& held : shard.lanes) {
            Lane& lane = *held;
            if (lane.live != 0 || lane.multi == nullptr) continue;
            if (!pooled) {
                if (lane.idle_here != 0) continue;
                const bool home = std::any_of(shard.origins.begin(), shard.origins.end(), [&lane](const auto& o) {
                    return o.second.home == &lane && o.second.multiplex != OriginRoute::Multiplex::no;
                });
                if (home) continue;
            }
            const bool first = &lane == shard.lanes.front().get();
            CURLM* fresh = nullptr;
            if (first) {
                fresh = open_multi(lane);
                if (fresh == nullptr) continue;  // kept as it is
            } else {
                for (auto& entry : shard.origins) {
                    if (entry.second.home == &lane) entry.second.home = nullptr;
                }
            }
            closed += lane.idle_here;
            CURLM* old = std::exchange(lane.multi, fresh);
            curl_multi_cleanup(old);  // closes its connections through on_close
            lane.timer_wanted = std::chrono::steady_clock::time_point::max();
        }
        return closed;
    }

    // The scheme, host and port of a URL, hashed: transfers to one of them can share connections.
    static std::uint64_t origin_of(std::string_view url) {
        const auto scheme_end = url.find("://");
        const std::size_t host_at = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
        const auto host_end = url.find_first_of("/?#", host_at);
        return std::hash<std::string_view>{}(url.substr(0, host_end));
    }

    // libcurl checks its cache size once per connection handed back, against the size set before
    // the action: when several transfers end in one action, all but the first find room that the
    // ones before them already took, and the pool keeps more idle connections than the bound. The
    // oldest of those are shut down here; libcurl finds them dead when it next looks at its pool
    // and closes them through on_close, so no descriptor is closed under it. Connections in use
    // are never touched.
    static void close_idle_above_bound(ClientShard& shard) {
        const auto bound = static_cast<std::size_t>(shard.idle_cap);
        if (shard.idle_total() <= bound) return;
        std::size_t excess = shard.idle_total() - bound;
        // The client's own go first, oldest first: they close at once.
        std::size_t own = std::min(excess, shard.own_idle.size());
        excess -= own;
        for (std::size_t i = 0; i < own; ++i) OwnPath::close(*shard.own_idle[i]);
        shard.own_idle.erase(shard.own_idle.begin(), shard.own_idle.begin() + static_cast<std::ptrdiff_t>(own));
        if (excess == 0) return;
        // A claimed one is about to be taken up: the oldest of the others go.
        erase_idle(shard, [&excess](const IdleConnection& entry) {
            if (excess == 0 || entry.claimed) return false;
            --excess;
            ::shutdown(entry.fd, SHUT_RDWR);
            return true;
        });
    }

    static TransportError transport_error(const Transfer& t, CURLcode rc) {
        std::string cause;
        if (!t.guard_refusal.empty()) {
            cause = t.guard_refusal;
        } else if (t.errbuf[0] != '\0') {
            cause = t.errbuf;
        } else {
            cause = curl_easy_strerror(rc);
        }
        return transport_error_for(rc, t.head_delivered, std::move(cause));
    }

    static void finish(Transfer& t, CURLcode rc) {
        auto exchange = t.exchange;
        if (rc == CURLE_OK && !t.head_delivered) deliver_head(t);
        end_exchange(*exchange, rc == CURLE_OK ? std::nullopt : std::optional(transport_error(t, rc)));
        drop(*t.shard, exchange.get());
    }

    static void add_transfer(ClientShard& shard, std::unique_ptr<Transfer> t) {
        add_live(shard.transfers, std::move(t), &detail::Exchange::transfer);
    }

    static std::unique_ptr<Transfer> take_transfer(ClientShard& shard, Transfer& t) {
        return take_live(shard.transfers, t, &detail::Exchange::transfer);
    }

    static void drop(ClientShard& shard, detail::Exchange* key) {
        if (key->own != nullptr) return OwnPath::drop(shard, key);
        if (key->transfer == nullptr) return;
        std::unique_ptr<Transfer> t = take_transfer(shard, *key->transfer);
        if (t->claims_idle) release_claim(shard, *t);
        Lane& lane = *t->lane;
        shard.in_curl = true;
        curl_multi_remove_handle(lane.multi, t->easy);
        shard.in_curl = false;
        --lane.live;
        recycle(shard, *t);
        size_cache(lane);
    }

    // Up to this many reset easy handles wait per shard for the next transfers. Enough for the
    // churn between one transfer's end and the next one's start; every spare keeps its receive
    // buffer, and hundreds of them kept after a burst pinned the heap long after the load.
    static constexpr std::size_t spare_easy_limit = 32;

    // A kept handle is not reset (a reset and the options set again cost more than the rest of the
    // handle's start): what pointed into the ended transfer is cleared, and start() sets every
    // option that differs between transfers.
    static void recycle(ClientShard& shard, Transfer& t) {
        if (t.headers && shard.spare_lines.size() < spare_easy_limit) {
            t.headers->clear();
            shard.spare_lines.push_back(std::move(t.headers));
        }
        auto& spares = shard.spare_easy[buffer_kind(t.streamed)];
        if (t.easy == nullptr || spares.size() >= spare_easy_limit) return;
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(e, CURLOPT_RESOLVE, nullptr);
        curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
        spares.push_back(std::exchange(t.easy, nullptr));
    }

    // The options every transfer of the client shares, set once per handle.
    static void configure_easy(ClientShard& shard, CURL* e, bool streamed) {
        const ClientSettings& settings = shard.owner.settings;
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Callbacks::on_header);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Callbacks::on_write);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Callbacks::on_open);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Callbacks::on_close);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &shard);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSizes[buffer_kind(streamed)]);
        if (shard.tls_sessions) curl_easy_setopt(e, CURLOPT_SHARE, shard.tls_sessions.get());
        const auto connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings.connect_timeout).count();
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(connect_ms, 1)));
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
        if (!settings.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
        if (settings.public_upstreams_only) {
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
            curl_easy_setopt(e, CURLOPT_PROXY, "");
            // No proxy to exempt a host from: spares libcurl reading no_proxy for every transfer.
            curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        } else {
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
            if (!shard.owner.no_proxy_in_env) curl_easy_setopt(e, CURLOPT_NOPROXY, "");
            // Without HTTP_PROXY to apply to http:// URLs alone, every transfer has the same proxy:
            // "" is none, as libcurl finds none in the environment; null leaves libcurl to read it.
            if (shard.owner.http_proxy_upper.empty())
                curl_easy_setopt(e, CURLOPT_PROXY, shard.owner.proxy_in_env ? nullptr : "");
        }
    }

    static CURL* take_easy(ClientShard& shard, bool streamed) {
        auto& spares = shard.spare_easy[buffer_kind(streamed)];
        if (spares.empty()) {
            CURL* e = curl_easy_init();
            if (e != nullptr) configure_easy(shard, e, streamed);
            return e;
        }
        CURL* e = spares.back();
        spares.pop_back();
        return e;
    }

    // Parsed URLs kept per shard; past this many the table starts over.
    static constexpr std::size_t parsed_url_limit = 64;

    // The URL parsed as libcurl parses a URL given as text, or none when it does not parse (libcurl
    // then parses the text itself and reports the fault in its own words).
    static CurlUrl parsed_url(ClientShard& shard, const std::string& url) {
        if (auto it = shard.parsed_urls.find(url); it != shard.parsed_urls.end()) return it->second;
        CurlUrl parsed(curl_url(), &curl_url_cleanup);
        if (!parsed) return nullptr;
        if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK)
            return nullptr;
        if (shard.parsed_urls.size() >= parsed_url_limit) shard.parsed_urls.clear();
        shard.parsed_urls.emplace(url, parsed);
        return parsed;
    }

    static void fail_start(const std::shared_ptr<detail::Exchange>& ex, TransportError e) {
        end_exchange(*ex, std::move(e));
    }

    static void start(ClientShard& shard, const std::shared_ptr<detail::Exchange>& ex, HttpRequest& request,
                      std::optional<std::string> resolve) {
        // (An answer to HEAD has a length and no body: libcurl's to read.)
        if (shard.owner.own_cleartext && !resolve && request.method != "HEAD" &&
            http1::plain_request(request.headers)) {
            if (auto target = OwnPath::target_for(shard, request.url)) {
                OwnPath::start(shard, ex, request, std::move(target));
                return;
            }
        }
        auto t = std::make_unique<Transfer>();
        t->shard = &shard;
        t->exchange = ex;
        t->streamed = request.streamed;
        t->easy = take_easy(shard, request.streamed);
        if (t->easy == nullptr) {
            fail_start(ex, TransportError{TransportErrorKind::builder, false, false, "out of memory"});
            return;
        }
        CURL* e = t->easy;
        Transfer* tp = t.get();
        // Waiting for a connection that may multiplex only pays where HTTP/2 can be offered (TLS);
        // over cleartext HTTP/1.1 it queues every new request behind the first response head.
        t->tls = request.url.size() > 8 && ascii_iequals(request.url.substr(0, 8), "https://");
        t->origin = origin_of(request.url);
        t->lane = &pick_lane(shard, *t);
        t->body = std::move(request.body);
        bool has_content_type = false, has_expect = false;
        if (shard.spare_lines.empty()) {
            t->headers = std::make_unique<HeaderLines>();
        } else {
            t->headers = std::move(shard.spare_lines.back());
            shard.spare_lines.pop_back();
        }
        HeaderLines& lines = *t->headers;
        for (const auto& h : request.headers) {
            has_content_type = has_content_type || ascii_iequals(h.name, "content-type");
            has_expect = has_expect || ascii_iequals(h.name, "expect");
            // "Name;" is libcurl's spelling of a header with an empty value.
            lines.begin_line();
            lines.text += h.name;
            if (h.value.empty()) {
                lines.text += ';';
            } else {
                lines.text += ": ";
                lines.text += h.value;
            }
            lines.end_line();
        }
        // libcurl would add a form content type to a POST body and "Expect: 100-continue" to one
        // past 1 MiB; the provider gets only the headers it was given. (Each entry of the list is
        // walked for every header libcurl looks for, so the one against Expect goes only where
        // libcurl would add it.)
        if (!has_content_type) lines.add("Content-Type:");
        if (!has_expect && t->body.size() > kExpectThreshold) lines.add("Expect:");
        if (resolve) t->resolve = curl_slist_append(nullptr, resolve->c_str());

        // The text too: libcurl keeps it as the transfer's URL, where it would otherwise rebuild it
        // from the parts.
        t->url = parsed_url(shard, request.url);
        curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(e, CURLOPT_CURLU, t->url.get());
        curl_easy_setopt(e, CURLOPT_PRIVATE, tp);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, tp);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, tp);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, tp);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines.list());
        curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, t->tls ? 1L : 0L);
        if (const std::string& http_proxy_upper = shard.owner.http_proxy_upper;
            !shard.public_upstreams_only && !http_proxy_upper.empty()) {
            const bool upper = request.url.size() > 7 && ascii_iequals(request.url.substr(0, 7), "http://");
            // (Set only when the environment names one: HTTP_PROXY is read that way.)
            curl_easy_setopt(e, CURLOPT_PROXY, upper ? http_proxy_upper.c_str() : nullptr);
        }
        const std::string& method = request.method;
        if (method == "POST" || !t->body.empty()) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
        } else {
            // (Setting the fields makes a POST: the GET comes after them.)
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
        const bool custom = method != "POST" && !(method == "GET" && t->body.empty());
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, custom ? method.c_str() : nullptr);
        t->head_due = runtime::AwaitedReply::here();
        Lane& lane = *t->lane;
        add_transfer(shard, std::move(t));
        ++lane.live;
        size_cache(lane);
        shard.in_curl = true;
        lane.adding = true;
        const CURLMcode added = curl_multi_add_handle(lane.multi, e);
        lane.adding = false;
        shard.in_curl = false;
        if (added != CURLM_OK) {
            if (tp->claims_idle) release_claim(shard, *tp);
            take_transfer(shard, *tp);
            --lane.live;
            size_cache(lane);
            fail_start(ex, TransportError{TransportErrorKind::builder, false, false, "could not add the transfer"});
        }
        // The new transfer (and whatever else is due on the handle) runs now, not a turn later:
        // a pooled connection sends the request before the caller waits for the head.
        if (std::exchange(lane.due_now, false) && lane.timer_wanted <= std::chrono::steady_clock::now()) {
            lane.timer_wanted = std::chrono::steady_clock::time_point::max();
            socket_action(lane, CURL_SOCKET_TIMEOUT, 0);
        }
    }

    static void unpause(ClientShard& shard, detail::Exchange* key) {
        if (key->own != nullptr) return OwnPath::unpause(shard, key);
        Transfer* t = key->transfer;
        if (t == nullptr) return;
        Lane& lane = *t->lane;
        async::detail::ResumeHere here;
        shard.in_curl = true;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        shard.in_curl = false;
        collect_finished(lane);
    }
};

void buffer_body(ClientShard& shard, detail::Exchange& ex, bool streamed, std::string_view bytes) {
    const std::size_t n = bytes.size();
    // Bytes that pile up before the consumer takes them (a short answer's chunks, one write each
    // within one read) grow the buffer to four times the pile, up to the transfer's read size,
    // rather than by doubling from the first chunk's; a lone chunk, as a paced stream's, is kept
    // at its size. (A read's size at once gave a stream's two-chunk first read room that then
    // went round for the stream's whole length, in each of the exchange's buffers.)
    if (ex.body.empty()) {
        // On the shard's thread (the transfers call back only there).
        shard.spare_bodies.take(ex.body, n);
    } else if (ex.body.capacity() - ex.body.size() < n) {
        const std::size_t piling = ex.body.size() + n;
        const auto read_size = static_cast<std::size_t>(kReceiveBufferSizes[buffer_kind(streamed)]);
        ex.body.reserve(std::max({piling, 2 * ex.body.capacity(), std::min(read_size, 4 * piling)}));
    }
    ex.body.append(bytes);
    // Told now, under the lock already held: every multi call and every read runs inside a
    // ResumeHere scope, so a reader parked on this shard runs when the call is done, and the bytes
    // of the call's later writes find no waiter left to wake.
    if (!ex.waiters.empty()) ex.waiters.settle_all(async::detail::WaitStatus::woken);
}

// ---------------------------------------------------------------------------------------------
// The client's own cleartext connections.

using tcp = asio::ip::tcp;
using OwnConnectionPtr = std::shared_ptr<OwnConnection>;

// A name's addresses through the operating system's resolver, unchecked (public upstreams never
// take this path: they speak https only).
ResolvedAddresses resolve_any_addresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
    std::vector<asio::ip::address> out;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
            out.emplace_back(asio::ip::address_v4(b));
        } else if (a->ai_family == AF_INET6) {
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
            out.emplace_back(asio::ip::address_v6(b));
        }
    }
    ::freeaddrinfo(found);
    if (out.empty()) return std::unexpected(std::string("no address"));
    return out;
}

struct OwnPathWork : OwnPath {
    // Request heads' storage kept per shard for the next requests, up to this many of this size.
    static constexpr std::size_t kSpareHeads = 32;
    static constexpr std::size_t kSpareHeadCapacity = 4096;
    // Targets kept per shard; past this many the table starts over.
    static constexpr std::size_t kTargetLimit = 64;
    // Times a request is sent again when a reused connection turns out dead before any byte of
    // its answer (libcurl's count).
    static constexpr int kMaxRetries = 5;

    static void add(ClientShard& shard, std::unique_ptr<OwnTransfer> t) {
        add_live(shard.own_transfers, std::move(t), &detail::Exchange::own);
    }

    // Its head's storage stays with the shard.
    static std::unique_ptr<OwnTransfer> take(ClientShard& shard, OwnTransfer& t) {
        std::unique_ptr<OwnTransfer> taken = take_live(shard.own_transfers, t, &detail::Exchange::own);
        if (shard.own_heads.size() < kSpareHeads && taken->head.capacity() <= kSpareHeadCapacity) {
            taken->head.clear();
            shard.own_heads.push_back(std::move(taken->head));
        }
        return taken;
    }

    // libcurl's handles count the own idle connections against their share of the bound.
    static void resize_lanes(ClientShard& shard) {
        for (auto& lane : shard.lanes) {
            if (lane->live != 0 || lane->idle_here != 0) Callbacks::size_cache(*lane);
        }
    }

    // The newest idle connection to the transfer's provider, or a new one dialled.
    static void connect(OwnTransfer& t) {
        ClientShard& shard = *t.shard;
        const std::uint64_t origin = t.target->origin;
        for (auto it = shard.own_idle.end(); it != shard.own_idle.begin();) {
            --it;
            if ((*it)->origin != origin) continue;
            OwnConnectionPtr c = std::move(*it);
            shard.own_idle.erase(it);
            resize_lanes(shard);
            c->user = &t;
            t.conn = std::move(c);
            send(t);
            return;
        }
        auto c = std::make_shared<OwnConnection>(
            shard, shard.weak_from_this(), shard.executor,
            static_cast<std::size_t>(kReceiveBufferSizes[buffer_kind(t.streamed)]));
        c->origin = origin;
        c->user = &t;
        t.conn = c;
        asio::co_spawn(shard.executor, dial(std::move(c), t.target, shard.owner.settings.connect_timeout),
                       asio::detached);
    }

    static std::string elapsed_ms(Clock::time_point since) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
    }

    // The target's addresses in turn, each given its share of the time left, as libcurl's connect
    // timeout bounds the lookup and the connects together.
    static asio::awaitable<void> dial(OwnConnectionPtr c, std::shared_ptr<const http1::Target> target,
                                      std::chrono::nanoseconds timeout) {
        const Clock::time_point started = Clock::now();
        const Clock::time_point deadline = started + std::chrono::duration_cast<Clock::duration>(timeout);
        // The shard, held while the dial works between its waits (and let go of across them).
        std::shared_ptr<ClientShard> alive = c->owner.lock();
        if (!alive || c->closed) co_return;
        alive.reset();
        std::vector<asio::ip::address> addresses;
        if (auto literal = parse_ip_literal(target->host)) {
            addresses.push_back(*literal);
        } else {
            auto answer = co_await lookup_addresses(&resolve_any_addresses, target->host, deadline);
            alive = c->owner.lock();
            if (!alive || c->closed) co_return;
            if (!answer) {
                if (answer.error() == LookupStop::timed_out)
                    fail(*c, CURLE_OPERATION_TIMEDOUT,
                         "Resolving timed out after " + elapsed_ms(started) + " milliseconds");
                co_return;
            }
            if (!*answer) {
                fail(*c, CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: " + target->host);
                co_return;
            }
            addresses = std::move(**answer);
        }
        alive = c->owner.lock();
        if (!alive || c->closed) co_return;
        boost::system::error_code ec = asio::error::host_not_found;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                c->timed_out = true;
                break;
            }
            asio::steady_timer timer(c->socket.get_executor(), now + (deadline - now) / (addresses.size() - i));
            timer.async_wait([c](boost::system::error_code waited) {
                const auto shard = c->owner.lock();
                if (waited || !shard || c->closed) return;
                c->timed_out = true;
                boost::system::error_code ignored;
                c->socket.close(ignored);
            });
            const tcp::endpoint to(addresses[i], target->port);
            c->socket.open(to.protocol(), ec);
            if (!ec) {
                // As libcurl dials.
                c->socket.set_option(tcp::no_delay(true), ec);
                alive.reset();
                co_await c->socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
            }
            alive = c->owner.lock();
            if (!alive || c->closed) co_return;  // the transfer was dropped, or the shard is going
            timer.cancel();
            if (!ec && !c->timed_out) break;
            boost::system::error_code ignored;
            c->socket.close(ignored);
            if (c->timed_out && i + 1 == addresses.size()) break;
            c->timed_out = false;
        }
        if (ec || c->timed_out) {
            if (c->timed_out) {
                fail(*c, CURLE_OPERATION_TIMEDOUT,
                     "Connection timed out after " + elapsed_ms(started) + " milliseconds");
            } else {
                fail(*c, CURLE_COULDNT_CONNECT, "Failed to connect to " + target->host + " port " +
                                                    std::to_string(target->port) + " after " + elapsed_ms(started) +
                                                    " ms: Couldn't connect to server");
            }
            co_return;
        }
        // Its writes are tried at once (send), its reads stay asynchronous.
        boost::system::error_code ignored;
        c->socket.non_blocking(true, ignored);
        read(c);
        send(*c->user);
    }

    // The connection's transfer fails with `code` (its dial, or the exchange on it).
    static void fail(OwnConnection& c, int code, std::string text) {
        if (c.user != nullptr) finish(*c.user, code, std::move(text));
    }

    static void send(OwnTransfer& t) {
        OwnConnection& c = *t.conn;
        c.writing = true;
        c.write_id = t.id;
        std::array<asio::const_buffer, 2> buffers{asio::buffer(t.head), asio::buffer(t.payload)};
        // Most requests fit the socket's buffer: out at once, so an answer that comes straight
        // back finds the connection done writing and it goes back to the pool.
        boost::system::error_code ec;
        const std::size_t n = c.socket.write_some(buffers, ec);
        c.written = ec ? 0 : n;
        if (c.written == t.head.size() + t.payload.size()) {
            c.writing = false;
            c.write_id = 0;
            return;
        }
        const std::size_t base = c.written;
        if (base < t.head.size()) {
            buffers[0] = asio::buffer(t.head) + base;
        } else {
            buffers[0] = asio::const_buffer();
            buffers[1] = asio::buffer(t.payload) + (base - t.head.size());
        }
        // The count of bytes out tells an answer that came after the whole request from one that
        // came before it (the write's completion may be queued behind the read's).
        asio::async_write(
            c.socket, buffers,
            [conn = &c, base](boost::system::error_code e, std::size_t done) -> std::size_t {
                conn->written = base + done;
                return asio::transfer_all()(e, done);
            },
            [conn = t.conn, id = t.id](boost::system::error_code e, std::size_t) { sent(conn, id, e); });
    }

    static void sent(const OwnConnectionPtr& c, std::uint64_t id, boost::system::error_code ec) {
        const auto shard = c->owner.lock();
        if (!shard) return;
        // A write the connection was done with (all its bytes were out when its answer ended).
        if (c->write_id != id) return;
        c->writing = false;
        c->write_id = 0;
        if (!ec || c->closed) return;
        OwnTransfer* t = c->user;
        if (t == nullptr || t->id != id) return;
        if (c->reused && retry(*t)) return;
        finish(*t, CURLE_SEND_ERROR, "Send failure: " + ec.message());
    }

    static void read(const OwnConnectionPtr& c) {
        c->reading = true;
        c->socket.async_read_some(asio::buffer(c->in.get(), c->in_size),
                                  [c](boost::system::error_code ec, std::size_t n) { received(c, ec, n); });
    }

    static void received(const OwnConnectionPtr& c, boost::system::error_code ec, std::size_t n) {
        const auto alive = c->owner.lock();
        if (!alive) return;
        c->reading = false;
        if (c->closed) return;
        OwnTransfer* t = c->user;
        if (t == nullptr) {
            // Idle: the peer closed it, or sent what nobody asked for.
            ClientShard& shard = *c->shard;
            std::erase(shard.own_idle, c);
            close(*c);
            resize_lanes(shard);
            return;
        }
        // Readers this wakes on the shard run once the bytes are in, after this handler's work.
        async::detail::ResumeHere here;
        if (!ec) return take_bytes(c, *t, 0, n);
        const bool dead = ec == asio::error::eof || ec == asio::error::connection_reset;
        if (dead && c->reused && !t->reader.started() && retry(*t)) return;
        if (ec != asio::error::eof) return finish(*t, CURLE_RECV_ERROR, "Recv failure: " + ec.message());
        went_on(c, *t, t->reader.end_of_input(*t));
    }

    // The received bytes [from, to) into the transfer; those its consumer is not ready for wait.
    static void take_bytes(const OwnConnectionPtr& c, OwnTransfer& t, std::size_t from, std::size_t to) {
        const auto step = t.reader.feed(std::string_view(c->in.get() + from, to - from), t);
        if (step == http1::ResponseReader::Step::paused) {
            c->pending_at = from + t.reader.consumed();
            c->pending_end = to;
            return;
        }
        c->pending_at = c->pending_end = 0;
        went_on(c, t, step);
    }

    // After the reader's step: the next read, or the transfer's end.
    static void went_on(const OwnConnectionPtr& c, OwnTransfer& t, http1::ResponseReader::Step step) {
        switch (step) {
            case http1::ResponseReader::Step::more: read(c); return;
            case http1::ResponseReader::Step::done: finish(t, CURLE_OK, {}); return;
            case http1::ResponseReader::Step::paused: return;
            case http1::ResponseReader::Step::fault: {
                const http1::Fault& fault = t.reader.fault();
                finish(t, fault.code, fault.text);
                return;
            }
        }
    }

    // The request again, on another connection: the one it went out on closed before any byte
    // of the answer came (the peer had closed it while idle), as libcurl retries it.
    static bool retry(OwnTransfer& t) {
        if (t.retries >= kMaxRetries || t.reader.started()) return false;
        ++t.retries;
        OwnConnectionPtr dead = std::move(t.conn);
        dead->user = nullptr;
        close(*dead);
        t.reader = http1::ResponseReader();
        t.id = ++t.shard->own_serial;
        connect(t);
        return true;
    }

    static void finish(OwnTransfer& t, int code, std::string text) {
        ClientShard& shard = *t.shard;
        auto exchange = t.exchange;
        const auto rc = static_cast<CURLcode>(code);
        if (rc == CURLE_OK && !t.head_delivered) t.head_end();
        std::optional<TransportError> error;
        if (rc != CURLE_OK) error = transport_error_for(rc, t.head_delivered, std::move(text));
        end_exchange(*exchange, std::move(error));
        OwnConnectionPtr c = std::move(t.conn);
        // An answer that came before the whole request went out leaves the connection mid-request.
        const bool written = c && (!c->writing || c->written == t.head.size() + t.payload.size());
        const bool reusable = rc == CURLE_OK && t.reader.reusable() && written;
        const std::unique_ptr<OwnTransfer> ended = take(shard, t);
        if (!c) return;
        c->user = nullptr;
        if (!reusable) {
            close(*c);
            return;
        }
        c->writing = false;
        c->write_id = 0;
        park(c);
    }

    // An idle connection into the shard's pool, read so that its peer's close is seen.
    static void park(OwnConnectionPtr c) {
        ClientShard& shard = *c->shard;
        c->reused = true;
        read(c);
        shard.own_idle.push_back(std::move(c));
        Callbacks::close_idle_above_bound(shard);
        resize_lanes(shard);
    }
};

std::shared_ptr<const http1::Target> OwnPath::target_for(ClientShard& shard, const std::string& url) {
    if (auto it = shard.own_targets.find(url); it != shard.own_targets.end()) return it->second;
    std::shared_ptr<const http1::Target> target;
    if (auto parsed = http1::parse_target(url)) target = std::make_shared<const http1::Target>(std::move(*parsed));
    if (shard.own_targets.size() >= OwnPathWork::kTargetLimit) shard.own_targets.clear();
    shard.own_targets.emplace(url, target);
    return target;
}

void OwnPath::start(ClientShard& shard, const std::shared_ptr<detail::Exchange>& ex, HttpRequest& request,
                    std::shared_ptr<const http1::Target> target) {
    auto owned = std::make_unique<OwnTransfer>();
    OwnTransfer& t = *owned;
    t.shard = &shard;
    t.exchange = ex;
    t.target = std::move(target);
    t.streamed = request.streamed;
    t.id = ++shard.own_serial;
    t.payload = std::move(request.body);
    if (!shard.own_heads.empty()) {
        t.head = std::move(shard.own_heads.back());
        shard.own_heads.pop_back();
    }
    http1::append_request_head(t.head, request.method, *t.target, request.headers, t.payload.size(),
                               http1::sends_length(request.method, t.payload.size()));
    // Room a head of a few headers grows to anyway, without the copies on the way there.
    t.head_headers.reserve(8);
    t.head_due = runtime::AwaitedReply::here();
    OwnPathWork::add(shard, std::move(owned));
    OwnPathWork::connect(t);
}

void OwnPath::drop(ClientShard& shard, detail::Exchange* key) {
    const std::unique_ptr<OwnTransfer> t = OwnPathWork::take(shard, *key->own);
    if (!t->conn) return;
    // Mid-answer: the connection cannot carry another request (libcurl closes it too).
    t->conn->user = nullptr;
    close(*t->conn);
}

void OwnPath::unpause(ClientShard&, detail::Exchange* key) {
    OwnTransfer& t = *key->own;
    if (!t.paused) return;
    t.paused = false;
    const OwnConnectionPtr c = t.conn;
    if (!c || c->closed) return;
    async::detail::ResumeHere here;
    if (c->pending_end > c->pending_at) return OwnPathWork::take_bytes(c, t, c->pending_at, c->pending_end);
    if (!c->reading) OwnPathWork::read(c);
}

std::size_t OwnPath::close_idle(ClientShard& shard) {
    const std::size_t n = shard.own_idle.size();
    for (auto& c : shard.own_idle) close(*c);
    shard.own_idle.clear();
    OwnPathWork::resize_lanes(shard);
    return n;
}

void OwnPath::close(OwnConnection& c) {
    c.closed = true;
    boost::system::error_code ignored;
    c.socket.close(ignored);
}

}  // namespace

void OwnTransfer::head_line(std::string_view line) { add_head_line(head_headers, line); }

void OwnTransfer::head_end() {
    head_delivered = true;
    head_due.arrived();
    hand_over_head(*exchange, reader.status(), head_headers);
}

bool OwnTransfer::body(std::string_view bytes) {
    auto& ex = *exchange;
    std::lock_guard lock(ex.mutex);
    // As libcurl's write callback pauses: the bytes wait in the connection's buffer.
    if (ex.body.size() + ex.in_hand >= ex.limit) {
        ex.paused = true;
        paused = true;
        return false;
    }
    buffer_body(*shard, ex, streamed, bytes);
    return true;
}


// ---------------------------------------------------------------------------------------------

ClientSettings client_settings_from(double connect_timeout_seconds, bool public_upstreams_only) {
    ClientSettings s;
    double seconds = connect_timeout_seconds;
    if (!(seconds >= 0.001)) seconds = 0.001;  // also NaN
    if (seconds > 86400.0) seconds = 86400.0;
    s.connect_timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    s.public_upstreams_only = public_upstreams_only;
    s.own_cleartext_connections = true;
    return s;
}

std::string describe_transport_error(std::string_view stage, const TransportError& error) {
    std::string_view label;
    if (error.timeout) {
        label = "timed out";
    } else if (error.connect) {
        label = "connect failed";
    } else {
        switch (error.kind) {
            case TransportErrorKind::request: label = "request failed"; break;
            case TransportErrorKind::redirect: label = "redirect refused"; break;
            case TransportErrorKind::body: label = "body read failed"; break;
            case TransportErrorKind::decode: label = "decode failed"; break;
            default: label = "failed"; break;
        }
    }
    std::string text(stage);
    text += ' ';
    text += label;
    std::string collapsed;
    std::string_view cause = error.cause;
    std::size_t i = 0;
    while (i < cause.size()) {
        while (i < cause.size() && std::isspace(static_cast<unsigned char>(cause[i]))) ++i;
        const std::size_t start = i;
        while (i < cause.size() && !std::isspace(static_cast<unsigned char>(cause[i]))) ++i;
        if (i > start) {
            if (!collapsed.empty()) collapsed += ' ';
            collapsed.append(cause.substr(start, i - start));
        }
    }
    if (!json::is_valid_utf8(collapsed)) collapsed = json::lossy_utf8(collapsed);
    const std::string redacted = stream_errors::format_provider_detail(collapsed, {});
    const std::string_view kept = stream_errors::first_characters(redacted, 120);
    if (!kept.empty()) {
        text += ": ";
        text.append(kept);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// ResponseBody

ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
    if (this != &other) {
        ResponseBody dropped(std::move(*this));
        exchange_ = std::move(other.exchange_);
    }
    return *this;
}

ResponseBody::~ResponseBody() {
    if (!exchange_) return;
    auto ex = std::move(exchange_);
    if (!ex->client) return;
    ex->shard->run(ex, [ex](ClientShard& shard) { Callbacks::drop(shard, ex.get()); });
}

bool ResponseBody::paused() const {
    if (!exchange_) return false;
    std::lock_guard lock(exchange_->mutex);
    return exchange_->paused;
}

std::size_t ResponseBody::buffered_bytes() const {
    if (!exchange_) return 0;
    std::lock_guard lock(exchange_->mutex);
    return exchange_->body.size();
}

namespace {

// What the consumer took under the exchange's lock: everything buffered, or the end.
struct BodyTake {
    std::string out;
    std::optional<BodyError> error;
    bool took = false;
    bool unpause = false;
};

// Under the lock. The piece taken last has been dealt with once the consumer asks again; until
// then it counts against the limit.
void take_body(detail::Exchange& ex, BodyTake& t) {
    ex.in_hand = 0;
    if (!ex.body.empty()) {
        t.out.swap(ex.body);
        ex.body.swap(ex.spare);
        ex.in_hand = t.out.size();
        t.took = true;
    } else if (ex.finished) {
        if (ex.error) t.error = BodyError{BodyError::Kind::transport, *ex.error};
        t.took = true;
    }
    if (ex.paused && ex.body.size() + ex.in_hand <= ex.limit / 2) {
        ex.paused = false;
        t.unpause = true;
    }
}

void resume_body_transfer(const std::shared_ptr<detail::Exchange>& ex, BodyTake& t) {
    if (!t.unpause || !ex->client) return;
    t.unpause = false;
    ex->shard->run(ex, [ex](ClientShard& shard) { Callbacks::unpause(shard, ex.get()); });
}

std::expected<std::string, BodyError> taken_piece(BodyTake& t) {
    if (t.error) return std::unexpected(std::move(*t.error));
    return std::move(t.out);
}

bool link_body_ready(async::detail::WaitCore& core, const std::shared_ptr<async::detail::Waiter>& waiter,
                     std::int64_t) {
    auto& ex = static_cast<detail::Exchange&>(core);
    if (!ex.body.empty() || ex.finished) return true;
    ex.waiters.push_back(waiter);
    return false;
}

}  // namespace

asio::awaitable<std::expected<std::string, BodyError>> ResponseBody::next(std::optional<Deadline> deadline) {
    auto ex = exchange_;
    if (!ex) co_return std::string();
    CVN_ASYNC_TAKE_TURN(std::unexpected(BodyError{BodyError::Kind::cancelled, {}}));
    BodyTake t;
    {
        std::lock_guard lock(ex->mutex);
        take_body(*ex, t);
    }
    resume_body_transfer(ex, t);
    while (!t.took) {
        auto waiter = async::detail::make_waiter<async::detail::Waiter>();
        auto attempt = [&]() -> std::optional<async::detail::WaitStatus> {
            take_body(*ex, t);
            if (t.took) return async::detail::WaitStatus::woken;
            ex->waiters.push_back(waiter);
            return std::nullopt;
        };
        // Parked as an operation: no frame of its own while the exchange is awaited.
        async::detail::WaitStatus status = async::detail::WaitStatus::cancelled;
        CVN_ASYNC_PARK(status, *ex, waiter, attempt, deadline);
        resume_body_transfer(ex, t);
        if (status == async::detail::WaitStatus::timed_out) {
            co_return std::unexpected(BodyError{BodyError::Kind::timed_out, {}});
        }
        if (status == async::detail::WaitStatus::cancelled) {
            co_return std::unexpected(BodyError{BodyError::Kind::cancelled, {}});
        }
    }
    co_return taken_piece(t);
}

std::optional<std::expected<std::string, BodyError>> ResponseBody::try_next() {
    auto& ex = exchange_;
    if (!ex) return std::string();
    BodyTake t;
    {
        std::lock_guard lock(ex->mutex);
        take_body(*ex, t);
    }
    resume_body_transfer(ex, t);
    if (!t.took) return std::nullopt;
    return taken_piece(t);
}

// Kept for reuse only up to this capacity, so a burst does not stay allocated for the stream.
constexpr std::size_t kSpareBodyCapacity = 64 * 1024;
// A piece's storage is kept only while it is small or no more than eight times what the piece
// carried: room a burst grew would otherwise go round (as body and spare) for the rest of a
// stream whose pieces are a frame each. The write callback's growth stays within that, so a
// stream's steady pieces neither drop nor grow their storage.
constexpr std::size_t kSmallSpare = 1024;

void ResponseBody::recycle(std::string piece) {
    if (!exchange_ || piece.capacity() > kSpareBodyCapacity) return;
    if (piece.capacity() > std::max(kSmallSpare, 8 * piece.size())) return;
    piece.clear();
    // A read's room or less, given back on the transfer's shard, serves whichever transfer of
    // the shard reads next.
    ClientShard* shard = exchange_->client ? exchange_->shard : nullptr;
    if (shard != nullptr && piece.capacity() <= static_cast<std::size_t>(kReceiveBufferSize) && shard->here()) {
        shard->spare_bodies.give_back(piece);
        return;
    }
    std::lock_guard lock(exchange_->mutex);
    if (piece.capacity() > exchange_->spare.capacity()) exchange_->spare.swap(piece);
}

std::optional<async::WatchPoint> ResponseBody::ready_point() const {
    if (!exchange_) return std::nullopt;
    return async::WatchPoint{exchange_, &link_body_ready, 0};
}

// ---------------------------------------------------------------------------------------------
// UpstreamClient

UpstreamClient::UpstreamClient(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

UpstreamClient::~UpstreamClient() = default;

std::expected<std::shared_ptr<UpstreamClient>, std::string> UpstreamClient::create(asio::any_io_executor executor,
                                                                                   ClientSettings settings) {
    // The executor may run on several threads: one strand keeps the multi handle to one.
    return create(std::vector<asio::any_io_executor>{asio::make_strand(executor)}, std::move(settings));
}

std::expected<std::shared_ptr<UpstreamClient>, std::string> UpstreamClient::create(
    std::vector<asio::any_io_executor> shards, ClientSettings settings) {
    curl_global();
    if (shards.empty()) return std::unexpected(std::string("no executor to run transfers on"));
    if (settings.ca_file.empty()) {
        if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') settings.ca_file = env;
    }
    auto impl = std::make_shared<Impl>(std::move(settings));
    if (!impl->settings.public_upstreams_only && std::getenv("http_proxy") == nullptr) {
        if (const char* upper = std::getenv("HTTP_PROXY"); upper != nullptr) impl->http_proxy_upper = upper;
    }
    if (!impl->settings.public_upstreams_only) {
        // The names libcurl reads for an http or https URL.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            impl->proxy_in_env = impl->proxy_in_env || std::getenv(name) != nullptr;
        impl->no_proxy_in_env = std::getenv("no_proxy") != nullptr || std::getenv("NO_PROXY") != nullptr;
        // Any proxy variable leaves every URL to libcurl, which reads them.
        impl->own_cleartext =
            impl->settings.own_cleartext_connections && !impl->proxy_in_env && impl->http_proxy_upper.empty();
    }
    impl->executors = std::move(shards);
    // The idle bound is split over the shards, so all of them together keep no more.
    const long idle_total = std::max(impl->settings.max_idle_connections, 1L);
    const long count = static_cast<long>(impl->executors.size());
    for (long i = 0; i < count; ++i) {
        const long share = std::max(idle_total / count + (i < idle_total % count ? 1 : 0), 1L);
        auto shard = std::make_shared<ClientShard>(*impl, impl->executors[static_cast<std::size_t>(i)], share,
                                                   impl->settings.public_upstreams_only);
        const int socket_set = ::epoll_create1(EPOLL_CLOEXEC);
        if (socket_set < 0) return std::unexpected(std::string("epoll_create1 failed: ") + std::strerror(errno));
        boost::system::error_code assigned;
        shard->poller.assign(socket_set, assigned);
        if (assigned) {
            ::close(socket_set);
            return std::unexpected("could not watch the socket set: " + assigned.message());
        }
        if (Callbacks::add_lane(*shard) == nullptr) return std::unexpected(std::string("curl_multi_init failed"));
        impl->shards.push_back(shard);
    }
    return std::shared_ptr<UpstreamClient>(new UpstreamClient(std::move(impl)));
}

bool UpstreamClient::public_upstreams_only() const noexcept { return impl_->settings.public_upstreams_only; }
const ClientSettings& UpstreamClient::settings() const noexcept { return impl_->settings; }

namespace {

// Merged in place: the pairs kept so far stay at the front.
std::optional<TransportError> check_request_headers(HttpRequest& request) {
    auto& headers = request.headers;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        auto& h = headers[i];
        if (!is_token(h.name)) {
            return TransportError{TransportErrorKind::builder, false, false, "invalid HTTP header name"};
        }
        if (!is_header_value(h.value)) {
            return TransportError{TransportErrorKind::builder, false, false, "invalid HTTP header value"};
        }
        bool replaced = false;
        for (std::size_t k = 0; k < kept; ++k) {
            if (ascii_iequals(headers[k].name, h.name)) {
                headers[k].value = std::move(h.value);
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        if (kept != i) headers[kept] = std::move(h);
        ++kept;
    }
    headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(kept), headers.end());
    return std::nullopt;
}

// "host:port:addr,addr" for CURLOPT_RESOLVE, so libcurl dials only the checked answer.
std::string resolve_entry(const std::string& host, std::uint16_t port,
                          const std::vector<boost::asio::ip::address>& addresses) {
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i != 0) entry += ',';
        if (addresses[i].is_v6()) {
            entry += '[' + addresses[i].to_string() + ']';
        } else {
            entry += addresses[i].to_string();
        }
    }
    return entry;
}

// Public mode: the host's checked addresses as a CURLOPT_RESOLVE entry (none for an address
// literal). Its own coroutine, so that the exchange's frame, held until the head, stays small.
asio::awaitable<std::expected<std::optional<std::string>, HeadError>> check_public_address(
    const UpstreamClient::Impl& impl, const std::string& url_text, std::optional<Deadline> deadline) {
    auto url = parse_absolute_url(url_text);
    if (!url) {
        co_return std::unexpected(
            HeadError{HeadError::Kind::transport, {TransportErrorKind::builder, false, false, "invalid URL"}});
    }
    if (parse_ip_literal(url->host)) co_return std::nullopt;
    AddressLookup lookup =
        impl.settings.address_lookup ? impl.settings.address_lookup : AddressLookup(resolve_public_addresses);
    auto answer = co_await lookup_addresses(std::move(lookup), url->host, deadline);
    if (!answer) {
        co_return std::unexpected(
            HeadError{answer.error() == LookupStop::cancelled ? HeadError::Kind::cancelled : HeadError::Kind::timed_out,
                      {}});
    }
    if (!*answer) {
        co_return std::unexpected(
            HeadError{HeadError::Kind::transport, {TransportErrorKind::request, false, true, answer->error()}});
    }
    const std::uint16_t port = url->port.value_or(url->scheme == "http" ? 80 : 443);
    co_return resolve_entry(url->host, port, **answer);
}

}  // namespace

asio::awaitable<std::expected<UpstreamResponse, HeadError>> UpstreamClient::exchange(HttpRequest request,
                                                                                     std::optional<Deadline> deadline) {
    auto impl = impl_;
    if (auto bad = check_request_headers(request))
        co_return std::unexpected(HeadError{HeadError::Kind::transport, *bad});

    std::optional<std::string> resolve;
    if (impl->settings.public_upstreams_only) {
        auto checked = co_await check_public_address(*impl, request.url, deadline);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
        resolve = std::move(*checked);
    }

    auto ex = std::allocate_shared<detail::Exchange>(async::detail::FrameBlockAllocator<detail::Exchange>{});
    ex->client = impl;
    ex->limit = std::max<std::size_t>(impl->settings.body_buffer_limit, 1);
    // On the caller's shard when it is on one: started here, without a hop.
    ex->shard = &impl->shard_for_caller();
    ex->shard->run(ex, [ex, req = std::move(request), resolve = std::move(resolve)](ClientShard& shard) mutable {
        Callbacks::start(shard, ex, req, std::move(resolve));
    });
    // Ends the transfer on every way out until the response takes it, an exception included: a
    // caller cancelled while the head's wake-up was queued resumes, and Asio then throws at the
    // next co_await, which would leave the transfer running with its connection open.
    ResponseBody owner(ex);

    std::optional<std::expected<detail::Head, HeadError>> head;
    for (;;) {
        auto waiter = async::detail::make_waiter<async::detail::Waiter>();
        auto attempt = [&]() -> std::optional<async::detail::WaitStatus> {
            if (ex->head) {
                head = std::move(*ex->head);
                ex->head_taken = true;
                return async::detail::WaitStatus::woken;
            }
            ex->waiters.push_back(waiter);
            return std::nullopt;
        };
        // Parked as an operation: no frame of its own while the exchange is awaited.
        async::detail::WaitStatus status = async::detail::WaitStatus::cancelled;
        CVN_ASYNC_PARK(status, *ex, waiter, attempt, deadline);
        if (head) break;
        if (status == async::detail::WaitStatus::timed_out || status == async::detail::WaitStatus::cancelled) {
            co_return std::unexpected(HeadError{status == async::detail::WaitStatus::timed_out
                                                    ? HeadError::Kind::timed_out
                                                    : HeadError::Kind::cancelled,
                                                {}});
        }
    }
    if (!*head) co_return std::unexpected(std::move(head->error()));
    UpstreamResponse response;
    response.status = (*head)->status;
    response.headers = server::Headers(std::move((*head)->headers));
    response.body = std::move(owner);
    co_return response;
}

namespace {

asio::awaitable<std::size_t> release_on_shard(std::shared_ptr<ClientShard> shard, bool pooled) {
    if (pooled) co_return Callbacks::renew_quiet_lanes(*shard, true) + OwnPath::close_idle(*shard);
    const std::size_t released = shard->release_spares();
    (void)Callbacks::renew_quiet_lanes(*shard, false);
    co_return released;
}

asio::awaitable<std::size_t> release_on_shards(std::shared_ptr<UpstreamClient::Impl> impl, bool pooled) {
    std::size_t released = 0;
    for (const auto& shard : impl->shards) {
        released += co_await asio::co_spawn(shard->executor, release_on_shard(shard, pooled), asio::use_awaitable);
    }
    co_return released;
}

}  // namespace

asio::awaitable<std::size_t> UpstreamClient::release_spares() { return release_on_shards(impl_, false); }

asio::awaitable<std::size_t> UpstreamClient::release_pooled_connections() { return release_on_shards(impl_, true); }

// ---------------------------------------------------------------------------------------------
// Provider requests

namespace {

Failure header_timeout_failure() {
    Failure f = build_failure(FailureClass::timeout, "provider did not send response headers in time");
    f.failover_eligible = true;
    return f;
}

Failure transport_failure(const TransportError& error) {
    Failure f = build_failure(FailureClass::transport, "provider transport failed; retry the request");
    f.retryable_same_deployment = true;
    f.failover_eligible = true;
    f.provider_detail = describe_transport_error("open", error);
    return f;
}

}  // namespace

std::expected<HttpRequest, Failure> build_provider_request(const UpstreamClient& client, std::string_view url) {
    HttpRequest request;
    request.method = "POST";
    if (client.public_upstreams_only()) {
        for (unsigned char c : url) {
            if (c <= 0x20 || c == 0x5C || c == 0x7F) return std::unexpected(build_endpoint_not_allowed_failure());
        }
        auto parsed = parse_absolute_url(url);
        if (!parsed) return std::unexpected(build_endpoint_not_allowed_failure());
        if (auto refused = check_public_https_endpoint(*parsed)) return std::unexpected(std::move(*refused));
    }
    request.url = std::string(url);
    return request;
}

void add_request_headers_and_body(HttpRequest& request, UpstreamRequest& upstream) {
    bool has_content_type = false;
    request.headers.reserve(request.headers.size() + upstream.headers.size() + 2);
    for (auto& h : upstream.headers) {
        if (ascii_iequals(h.name, "idempotency-key")) continue;
        has_content_type = has_content_type || ascii_iequals(h.name, "content-type");
        request.headers.push_back(std::move(h));
    }
    if (upstream.dialect != events::ProviderDialect::typesafe_halvorn) {
        request.headers.push_back({"Idempotency-Key", upstream.idempotency_key});
    }
    if (upstream.raw_body) {
        request.body = std::move(*upstream.raw_body);
    } else {
        request.body = json::serialize_json_value(upstream.json_body);
        if (!has_content_type) request.headers.push_back({"content-type", "application/json"});
    }
    request.streamed = upstream.streamed;
}

namespace {

asio::awaitable<UpstreamOutcome> ready_outcome(UpstreamOutcome outcome) { co_return outcome; }

// The head's wait. The body a failure is classified against is the caller's (`lent`) or, for a
// request built here, `owned`, kept with the client (`keep`) for as long as the wait.
asio::awaitable<UpstreamOutcome> wait_for_head(UpstreamClient& client,
                                               [[maybe_unused]] std::shared_ptr<UpstreamClient> keep,
                                               HttpRequest request, std::chrono::nanoseconds header_wait,
                                               const json::Value* lent, json::Value owned,
                                               events::ProviderDialect dialect, bool decision_request) {
    const json::Value& json_body = lent != nullptr ? *lent : owned;
    const Deadline start = Clock::now();
    if (header_wait <= std::chrono::nanoseconds::zero()) co_return std::unexpected(header_timeout_failure());
    std::optional<Deadline> deadline;
    if (header_wait < Deadline::max() - start)
        deadline = start + std::chrono::duration_cast<Clock::duration>(header_wait);

    auto result = co_await client.exchange(std::move(request), deadline);
    if (!result) {
        const HeadError& e = result.error();
        if (e.kind == HeadError::Kind::transport && !e.transport.timeout) {
            co_return std::unexpected(transport_failure(e.transport));
        }
        if (e.kind == HeadError::Kind::cancelled) {
            co_return std::unexpected(build_failure(FailureClass::cancelled, "request cancelled"));
        }
        co_return std::unexpected(header_timeout_failure());
    }
    const std::uint16_t status = result->status;
    if (status >= 200 && status <= 299) co_return std::move(*result);
    Failure failure =
        co_await read_upstream_failure(std::move(*result), header_wait, start, json_body, status, dialect);
    if (decision_request || dialect == events::ProviderDialect::typesafe_halvorn) {
        failure.retryable_same_deployment = false;
        failure.failover_eligible = status == 401;
        failure.decision_provider_rejected =
            status == 400 || status == 401 || status == 403 || status == 404 || status == 422;
    }
    co_return std::unexpected(std::move(failure));
}

}  // namespace

// Not a coroutine: the request is made at once and its body moves into the head's wait, one
// frame for both while the head is awaited.
asio::awaitable<UpstreamOutcome> build_upstream_request(UpstreamRequest upstream) {
    if (!upstream.client) {
        return ready_outcome(std::unexpected(transport_failure({TransportErrorKind::builder, false, false, ""})));
    }
    auto request = build_provider_request(*upstream.client, upstream.url);
    if (!request) return ready_outcome(std::unexpected(std::move(request.error())));
    add_request_headers_and_body(*request, upstream);
    UpstreamClient& client = *upstream.client;
    return wait_for_head(client, std::move(upstream.client), std::move(*request), upstream.header_wait, nullptr,
                         std::move(upstream.json_body), upstream.dialect, upstream.decision_request);
}

asio::awaitable<UpstreamOutcome> send_upstream_request(UpstreamRequest request) {
    return build_upstream_request(std::move(request));
}

asio::awaitable<UpstreamOutcome> await_upstream_response(UpstreamClient& client, HttpRequest request,
                                                         std::chrono::nanoseconds header_wait,
                                                         const json::Value& json_body,
                                                         events::ProviderDialect dialect, bool decision_request) {
    return wait_for_head(client, nullptr, std::move(request), header_wait, &json_body, json::Value(), dialect,
                         decision_request);
}

asio::awaitable<Failure> read_upstream_failure(UpstreamResponse response, std::chrono::nanoseconds header_wait,
                                               Deadline start, const json::Value& json_body, std::uint16_t status,
                                               events::ProviderDialect dialect) {
    std::optional<std::string> body;
    if (stream_errors::upstream_failure_reads_body(status, dialect)) {
        const auto now = Clock::now();
        auto budget = std::chrono::duration_cast<Clock::duration>(status == 429 ? std::chrono::milliseconds(250)
                                                                                : std::chrono::milliseconds(2000));
        const auto elapsed = now - start;
        const auto left = std::chrono::duration_cast<Clock::duration>(header_wait) - elapsed;
        if (left < budget) budget = std::max(left, Clock::duration::zero());
        const Deadline until = now + budget;
        std::string buffer;
        bool present = true;
        for (;;) {
            auto piece = co_await response.body.next(until);
            if (!piece) {
                // A read error keeps what arrived; a budget that ran out (or a cancel) loses it.
                if (piece.error().kind != BodyError::Kind::transport) present = false;
                break;
            }
            if (piece->empty()) break;
            if (buffer.size() + piece->size() > 16384) {
                present = false;
                break;
            }
            buffer += *piece;
        }
        if (present && json::is_valid_utf8(buffer)) body = std::move(buffer);
    }
    std::optional<std::string_view> view;
    if (body) view = *body;
    co_return stream_errors::classify_upstream_failure(status, response.headers, view, json_body, dialect,
                                                       std::chrono::system_clock::now());
}

}  // namespace cvn::upstream
