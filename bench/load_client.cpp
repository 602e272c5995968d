// An HTTP/1.1 load client: C keep-alive connections each send the same POST again as soon as the
// previous answer is complete (closed loop), or, with --rate R, on a fixed schedule of R requests/s
// over all connections (an answer that comes late sends the next at once; latency counts from the
// scheduled time, so a side that cannot keep up shows its queue). It measures what wrk and h2load do not: time to the
// first body byte and to the first content frame, server-sent event frames per second and the
// gaps between frames of paced streams. Prints one JSON object.
// At the start and the end of the measured window it can also take a sample of other processes
// (--sample-pid: context switches per thread and CPU time, of the process and its children) and
// of the fake provider's counters (--stats-port: GET /stats), so what they report covers exactly
// the requests this client counted.
// Usage: load_client --port P [--path /v1/chat/completions] [--body JSON] [--header 'K: V']...
//        [--connections 1] [--threads 1] [--duration 10] [--warmup 2] [--ramp-ms 0]
//        [--expect-deltas 0] [--pace-ms 0] [--rate 0] [--stats-port P] [--sample-pid PID]...
#include <boost/asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string path = "/v1/chat/completions";
    std::string body = R"({"model":"bench","messages":[{"role":"user","content":"hi"}]})";
    std::vector<std::string> headers;
    int connections = 1;
    int threads = 1;
    double duration = 10;
    double warmup = 2;
    int ramp_ms = 0;
    int expect_deltas = 0;
    int pace_ms = 0;
    double rate = 0;  // requests/s offered over all connections; 0: closed loop
    unsigned short stats_port = 0;
    std::vector<int> sample_pids;
};

// What one thread saw; merged at the end.
struct Stats {
    std::vector<std::int64_t> latency_ns;
    std::vector<std::int64_t> ttfb_ns;
    std::vector<std::int64_t> ttft_ns;  // to the first content frame of a stream
    std::vector<std::int64_t> gap_ns;   // between consecutive content frames of one stream, ending in the window
    std::uint64_t frames = 0;           // every "data:" event that arrived inside the window
    std::uint64_t streams = 0;
    std::uint64_t short_streams = 0;  // fewer content frames than expected
    std::uint64_t late_frames = 0;    // gap above twice the pacing, ending in the window
    std::uint64_t errors = 0;
    std::uint64_t non_200 = 0;
};

struct Window {
    Clock::time_point begin;  // end of warm-up
    Clock::time_point end;
};

// True when an event carries non-empty assistant content.
bool has_content(std::string_view ev) {
    auto pos = ev.find("\"content\":");
    while (pos != std::string_view::npos) {
        std::size_t i = pos + 10;
        while (i < ev.size() && ev[i] == ' ') ++i;
        if (i + 1 < ev.size() && ev[i] == '"' && ev[i + 1] != '"') return true;
        pos = ev.find("\"content\":", pos + 10);
    }
    return false;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::io_context& io, const Options& o, const std::string& request, const Window& w, Stats& s,
               std::atomic<bool>& stop)
        : socket_(io), timer_(io), options_(o), request_(request), window_(w), stats_(s), stop_(stop) {}

    void start(int delay_ms) {
        timer_.expires_after(std::chrono::milliseconds(delay_ms));
        timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->connect(); });
    }

private:
    void connect() {
        const tcp::endpoint ep(asio::ip::make_address(options_.host), options_.port);
        socket_.async_connect(ep, [self = shared_from_this()](boost::system::error_code ec) {
            if (ec) {
                ++self->stats_.errors;
                return;
            }
            self->socket_.set_option(tcp::no_delay(true));
            self->next_at_ = Clock::now();
            self->send();
        });
    }

    // Per connection, one request every connections / rate seconds.
    [[nodiscard]] Clock::duration interval() const {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options_.connections / options_.rate));
    }

    void send() {
        if (stop_.load(std::memory_order_relaxed)) return;
        if (options_.rate > 0 && Clock::now() < next_at_) {
            timer_.expires_at(next_at_);
            timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
                if (!ec) self->write_request(self->next_at_);
            });
            return;
        }
        write_request(options_.rate > 0 ? next_at_ : Clock::now());
    }

    void write_request(Clock::time_point scheduled) {
        if (stop_.load(std::memory_order_relaxed)) return;
        reset_response();
        sent_at_ = scheduled;
        if (options_.rate > 0) next_at_ += interval();
        asio::async_write(socket_, asio::buffer(request_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (ec) {
                                  ++self->stats_.errors;
                                  return;
                              }
                              self->read();
                          });
    }

    void read() {
        socket_.async_read_some(asio::buffer(buf_),
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                    if (ec) {
                                        if (!self->stop_.load()) ++self->stats_.errors;
                                        return;
                                    }
                                    const auto now = Clock::now();
                                    if (!self->feed(std::string_view(self->buf_.data(), n), now)) {
                                        ++self->stats_.errors;
                                        return;
                                    }
                                    if (self->done_) {
                                        self->finish(now);
                                        return self->send();
                                    }
                                    self->read();
                                });
    }

    void reset_response() {
        head_.clear();
        head_done_ = false;
        chunked_ = false;
        remaining_ = 0;
        chunk_state_ = ChunkState::size;
        size_line_.clear();
        done_ = false;
        first_byte_ = {};
        first_content_ = {};
        last_content_ = {};
        events_.clear();
        content_frames_ = 0;
        frames_ = 0;
        status_ = 0;
    }

    bool in_window(Clock::time_point now) const { return sent_at_ >= window_.begin && now <= window_.end; }

    void finish(Clock::time_point now) {
        if (!in_window(now)) return;
        if (status_ != 200) ++stats_.non_200;
        stats_.latency_ns.push_back((now - sent_at_).count());
        if (first_byte_ != Clock::time_point{}) stats_.ttfb_ns.push_back((first_byte_ - sent_at_).count());
        if (first_content_ != Clock::time_point{}) stats_.ttft_ns.push_back((first_content_ - sent_at_).count());
        if (frames_ > 0) {
            ++stats_.streams;
            if (options_.expect_deltas > 0 && content_frames_ < options_.expect_deltas) ++stats_.short_streams;
        }
    }

    // Body bytes after de-chunking: splits server-sent events and times content frames.
    void body(std::string_view data, Clock::time_point now) {
        if (data.empty()) return;
        if (first_byte_ == Clock::time_point{}) first_byte_ = now;
        events_.append(data);
        std::size_t start = 0;
        for (;;) {
            const auto end = events_.find("\n\n", start);
            if (end == std::string::npos) break;
            const std::string_view ev(events_.data() + start, end - start);
            if (ev.find("data:") != std::string_view::npos) {
                ++frames_;
                // Gaps count like frames, by when they arrive: a stream slower than the window
                // still shows its pacing.
                const bool inside = now >= window_.begin && now <= window_.end;
                if (inside) ++stats_.frames;
                if (has_content(ev)) {
                    ++content_frames_;
                    if (first_content_ == Clock::time_point{}) first_content_ = now;
                    if (last_content_ != Clock::time_point{} && inside) {
                        const auto gap = now - last_content_;
                        stats_.gap_ns.push_back(gap.count());
                        if (options_.pace_ms > 0 && gap > std::chrono::milliseconds(2 * options_.pace_ms)) {
                            ++stats_.late_frames;
                        }
                    }
                    last_content_ = now;
                }
            }
            start = end + 2;
        }
        events_.erase(0, start);
    }

    // False on a reply this client cannot read.
    bool feed(std::string_view data, Clock::time_point now) {
        if (!head_done_) {
            head_.append(data);
            const auto end = head_.find("\r\n\r\n");
            if (end == std::string::npos) return true;
            if (head_.compare(0, 9, "HTTP/1.1 ") != 0) return false;
            status_ = std::atoi(head_.c_str() + 9);
            if (status_ == 100) {  // an interim answer: the real head follows
                head_.erase(0, end + 4);
                return feed({}, now);
            }
            std::string lower = head_.substr(0, end + 2);
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
            if (!chunked_) {
                const auto cl = lower.find("content-length:");
                if (cl == std::string::npos) return false;
                remaining_ = std::strtoull(lower.c_str() + cl + 15, nullptr, 10);
            }
            head_done_ = true;
            const std::string rest = head_.substr(end + 4);
            head_.clear();
            if (!chunked_ && remaining_ == 0) done_ = true;
            return rest.empty() || feed(rest, now);
        }
        if (!chunked_) {
            const auto take = std::min<std::size_t>(remaining_, data.size());
            body(data.substr(0, take), now);
            remaining_ -= take;
            if (remaining_ == 0) done_ = true;
            return true;
        }
        std::size_t i = 0;
        while (i < data.size() && !done_) {
            switch (chunk_state_) {
                case ChunkState::size: {
                    const auto nl = data.find('\n', i);
                    if (nl == std::string_view::npos) {
                        size_line_.append(data.substr(i));
                        return true;
                    }
                    size_line_.append(data.substr(i, nl - i));
                    i = nl + 1;
                    remaining_ = std::strtoull(size_line_.c_str(), nullptr, 16);
                    size_line_.clear();
                    chunk_state_ = remaining_ == 0 ? ChunkState::trailer : ChunkState::data;
                    break;
                }
                case ChunkState::data: {
                    const auto take = std::min<std::size_t>(remaining_, data.size() - i);
                    body(data.substr(i, take), now);
                    i += take;
                    remaining_ -= take;
                    if (remaining_ == 0) chunk_state_ = ChunkState::data_end;
                    break;
                }
                case ChunkState::data_end: {
                    const auto nl = data.find('\n', i);
                    if (nl == std::string_view::npos) return true;
                    i = nl + 1;
                    chunk_state_ = ChunkState::size;
                    break;
                }
                case ChunkState::trailer: {
                    // No trailers expected: the empty line ends the reply.
                    const auto nl = data.find('\n', i);
                    if (nl == std::string_view::npos) return true;
                    done_ = true;
                    i = nl + 1;
                    break;
                }
            }
        }
        return true;
    }

    enum class ChunkState { size, data, data_end, trailer };

    tcp::socket socket_;
    asio::steady_timer timer_;
    const Options& options_;
    const std::string& request_;
    const Window& window_;
    Stats& stats_;
    std::atomic<bool>& stop_;
    std::array<char, 65536> buf_{};
    Clock::time_point sent_at_;
    Clock::time_point next_at_;
    std::string head_;
    bool head_done_ = false;
    bool chunked_ = false;
    std::uint64_t remaining_ = 0;
    ChunkState chunk_state_ = ChunkState::size;
    std::string size_line_;
    bool done_ = false;
    int status_ = 0;
    Clock::time_point first_byte_;
    Clock::time_point first_content_;
    Clock::time_point last_content_;
    std::string events_;
    int content_frames_ = 0;
    std::uint64_t frames_ = 0;
};

// ---- Samples of other processes at the window's edges ----

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
    return out + "\"";
}

std::uint64_t status_field(std::string_view status, std::string_view key) {
    const auto at = status.find(key);
    return at == std::string_view::npos ? 0 : std::strtoull(status.data() + at + key.size(), nullptr, 10);
}

// utime + stime of the whole process, from /proc/PID/stat, in µs.
std::uint64_t cpu_us(int pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    std::uint64_t ticks = 0;
    for (int i = 0; i <= 12 && fields >> field; ++i) {
        if (i == 11 || i == 12) ticks += std::strtoull(field.c_str(), nullptr, 10);  // utime, stime
    }
    return ticks * 1000000 / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
}

// {"pid":..,"cpu_us":..,"threads":[{"tid":..,"name":..,"voluntary":..,"nonvoluntary":..}]} for PID
// and each of its children.
void sample_process(int pid, std::string& out) {
    namespace fs = std::filesystem;
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    std::vector<int> children;
    std::string threads;
    for (const auto& task : fs::directory_iterator(task_dir, ec)) {
        const std::string dir = task.path().string();
        const std::string status = read_text(dir + "/status");
        if (status.empty()) continue;  // the thread ended meanwhile
        const auto name_at = status.find("Name:\t");
        const auto name_end = status.find('\n', name_at);
        const std::string_view name =
            name_at == std::string::npos ? "" : std::string_view(status).substr(name_at + 6, name_end - name_at - 6);
        if (!threads.empty()) threads += ',';
        threads += "{\"tid\":" + task.path().filename().string() + ",\"name\":" + json_string(name) +
                   ",\"voluntary\":" + std::to_string(status_field(status, "\nvoluntary_ctxt_switches:")) +
                   ",\"nonvoluntary\":" + std::to_string(status_field(status, "\nnonvoluntary_ctxt_switches:")) + "}";
        std::istringstream kids(read_text(dir + "/children"));
        for (int child; kids >> child;) children.push_back(child);
    }
    if (!out.empty()) out += ',';
    out += "{\"pid\":" + std::to_string(pid) + ",\"cpu_us\":" + std::to_string(cpu_us(pid)) + ",\"threads\":[" +
           threads + "]}";
    for (const int child : children) sample_process(child, out);
}

// The provider's GET /stats body, or null when it cannot be had.
std::string provider_stats(const Options& o) {
    try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address(o.host), o.stats_port));
        const std::string request = "GET /stats HTTP/1.1\r\nHost: " + o.host + "\r\nContent-Length: 0\r\n\r\n";
        asio::write(socket, asio::buffer(request));
        std::string reply;
        std::array<char, 4096> buf{};
        for (;;) {
            reply.append(buf.data(), socket.read_some(asio::buffer(buf)));
            const auto end = reply.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const auto cl = reply.find("Content-Length: ");
            if (cl == std::string::npos || cl > end) return "null";
            const auto length = std::strtoull(reply.c_str() + cl + 16, nullptr, 10);
            if (reply.size() >= end + 4 + length) return reply.substr(end + 4, length);
        }
    } catch (const std::exception&) {
        return "null";
    }
}

std::string take_sample(const Options& o) {
    std::string procs;
    for (const int pid : o.sample_pids) sample_process(pid, procs);
    return "{\"provider\":" + (o.stats_port ? provider_stats(o) : std::string("null")) + ",\"procs\":[" + procs + "]}";
}

double pct_us(std::vector<std::int64_t>& v, double p) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(std::min<double>(v.size() - 1, p / 100.0 * v.size()));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

void print_dist(const char* name, std::vector<std::int64_t>& v) {
    std::printf(",\"%s\":{\"count\":%zu,\"p50_us\":%.1f,\"p99_us\":%.1f,\"p999_us\":%.1f,\"max_us\":%.1f}", name,
                v.size(), pct_us(v, 50), pct_us(v, 99), pct_us(v, 99.9), pct_us(v, 100));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view f = argv[i];
        const char* v = argv[i + 1];
        if (f == "--host")
            o.host = v;
        else if (f == "--port")
            o.port = static_cast<unsigned short>(std::atoi(v));
        else if (f == "--path")
            o.path = v;
        else if (f == "--body")
            o.body = v;
        else if (f == "--header")
            o.headers.emplace_back(v);
        else if (f == "--connections")
            o.connections = std::max(1, std::atoi(v));
        else if (f == "--threads")
            o.threads = std::max(1, std::atoi(v));
        else if (f == "--duration")
            o.duration = std::atof(v);
        else if (f == "--warmup")
            o.warmup = std::atof(v);
        else if (f == "--ramp-ms")
            o.ramp_ms = std::atoi(v);
        else if (f == "--expect-deltas")
            o.expect_deltas = std::atoi(v);
        else if (f == "--pace-ms")
            o.pace_ms = std::atoi(v);
        else if (f == "--rate")
            o.rate = std::max(0.0, std::atof(v));
        else if (f == "--stats-port")
            o.stats_port = static_cast<unsigned short>(std::atoi(v));
        else if (f == "--sample-pid")
            o.sample_pids.push_back(std::atoi(v));
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (o.port == 0) {
        std::fprintf(stderr, "--port is required\n");
        return 2;
    }
    std::string request = "POST " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(o.body.size()) +
                          "\r\n";
    for (const auto& h : o.headers) request += h + "\r\n";
    request += "\r\n" + o.body;

    const auto started = Clock::now();
    Window window;
    window.begin = started + std::chrono::milliseconds(static_cast<long>(o.warmup * 1000));
    window.end = window.begin + std::chrono::milliseconds(static_cast<long>(o.duration * 1000));
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<Stats> stats(static_cast<std::size_t>(o.threads));
    for (int t = 0; t < o.threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
    for (int c = 0; c < o.connections; ++c) {
        const int t = c % o.threads;
        // A fixed rate spreads the first sends over one interval, so the schedule starts even.
        const int spread = o.rate > 0 ? static_cast<int>(1000.0 / o.rate * c) : 0;
        const int delay =
            spread + (o.ramp_ms > 0 ? static_cast<int>(static_cast<long>(o.ramp_ms) * c / o.connections) : 0);
        std::make_shared<Connection>(*contexts[t], o, request, window, stats[t], stop)->start(delay);
    }
    // Its own thread, so a sample never holds up a connection.
    std::array<std::string, 2> samples;
    std::thread sampler;
    if (o.stats_port != 0 || !o.sample_pids.empty()) {
        sampler = std::thread([&] {
            std::this_thread::sleep_until(window.begin);
            samples[0] = take_sample(o);
            std::this_thread::sleep_until(window.end);
            samples[1] = take_sample(o);
        });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        threads.emplace_back([&, t] {
            asio::steady_timer deadline(*contexts[t], window.end);
            deadline.async_wait([&](boost::system::error_code) {
                stop = true;
                contexts[t]->stop();
            });
            contexts[t]->run();
        });
    }
    for (auto& t : threads) t.join();
    if (sampler.joinable()) sampler.join();

    Stats all;
    for (auto& s : stats) {
        all.latency_ns.insert(all.latency_ns.end(), s.latency_ns.begin(), s.latency_ns.end());
        all.ttfb_ns.insert(all.ttfb_ns.end(), s.ttfb_ns.begin(), s.ttfb_ns.end());
        all.ttft_ns.insert(all.ttft_ns.end(), s.ttft_ns.begin(), s.ttft_ns.end());
        all.gap_ns.insert(all.gap_ns.end(), s.gap_ns.begin(), s.gap_ns.end());
        all.frames += s.frames;
        all.streams += s.streams;
        all.short_streams += s.short_streams;
        all.late_frames += s.late_frames;
        all.errors += s.errors;
        all.non_200 += s.non_200;
    }
    std::printf(
        "{\"connections\":%d,\"offered_rps\":%.1f,\"duration_s\":%.1f,\"requests\":%zu,\"rps\":%.1f,\"errors\":%llu,"
        "\"non_200\":%llu,\"streams\":%llu,\"frames\":%llu,\"frames_per_s\":%.1f,\"short_streams\":%llu,"
        "\"late_frames\":%llu",
        o.connections, o.rate, o.duration, all.latency_ns.size(), all.latency_ns.size() / o.duration,
        static_cast<unsigned long long>(all.errors), static_cast<unsigned long long>(all.non_200),
        static_cast<unsigned long long>(all.streams), static_cast<unsigned long long>(all.frames),
        all.frames / o.duration, static_cast<unsigned long long>(all.short_streams),
        static_cast<unsigned long long>(all.late_frames));
    print_dist("latency", all.latency_ns);
    print_dist("ttfb", all.ttfb_ns);
    print_dist("ttft", all.ttft_ns);
    print_dist("frame_gap", all.gap_ns);
    if (!samples[0].empty())
        std::printf(",\"window_begin\":%s,\"window_end\":%s", samples[0].c_str(), samples[1].c_str());
    std::printf("}\n");
    std::fflush(stdout);
    std::_Exit(0);  // connections still open at the deadline need no orderly teardown
}
