// Owns the record split: marker keys, the messages part, string parts and the two passes.
#include "capture/split.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <atomic>
#include <chrono>

#include "capture/record.hpp"
#include "capture/record_buffer.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::capture {

namespace {

std::atomic<std::uint64_t> g_splits{0};

template <class U>
void append_le(std::string& out, U value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A part that must be complete already, as a "json" part.
std::optional<SplitPart> completed(std::shared_ptr<SpillPart> part) {
    if (!part) return std::nullopt;
    const SpillPart::Awaited done = part->await(std::chrono::milliseconds(0));
    if (!done.complete) return std::nullopt;
    return SplitPart{std::move(part), done.size, false};
}

// Writes `text` into a new part (charged first to `lender`'s headroom); the part when it is
// complete.
std::optional<SplitPart> write_part(const PartStore& store, std::string_view text,
                                    const std::shared_ptr<SpillPart>& lender = nullptr) {
    auto part = create_spill_part(store.budget());
    PartFileWriter writer(part);
    writer.borrow_from(lender);
    if (!writer.write(text) || !writer.finish()) return std::nullopt;
    return completed(std::move(part));
}

// The part a part writer made for the request's messages, waiting for it at most 120 s.
std::optional<SplitPart> slot_part(MessagesPartSlot& slot) {
    std::unique_lock lock(slot.mutex);
    if (!slot.done_cv.wait_for(lock, std::chrono::seconds(120), [&] { return slot.done; })) return std::nullopt;
    std::shared_ptr<SpillPart> part = slot.part;
    lock.unlock();
    return completed(std::move(part));
}

void walk(SplitContext& context, json::Value& value, std::uint64_t threshold,
          const std::shared_ptr<SpillPart>& lender = nullptr) {
    if (auto* s = value.if_string(); s != nullptr) {
        if (s->size() < threshold) return;
        StringPart part(context, lender);
        part.append(*s);
        auto marker = part.finish(context);
        if (!marker) {
            context.failed = true;
            return;
        }
        value = std::move(*marker);
    } else if (auto* a = value.if_array(); a != nullptr) {
        for (json::Value& element : *a) walk(context, element, threshold, lender);
    } else if (auto* o = value.if_object(); o != nullptr) {
        for (json::Member& m : *o) walk(context, m.value, threshold, lender);
    }
}

constexpr std::size_t kLineLimit = 67'108'865;  // 64 MiB and its "\n"
constexpr std::size_t kEventLimit = 67'108'864;
constexpr auto kSpillWait = std::chrono::seconds(120);

int open_for_reading(const SpillPart& part) {
    return ::openat(part.budget()->directory_fd(), part.name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

// The event stream of a spill file as JSON Lines in a new "frames" part: one line per event
// that carried data. Sets `overflow` when an event or a line passed its limit.
std::optional<SplitPart> convert_frames(const PartStore& store, const std::shared_ptr<SpillPart>& spilled,
                                        bool& overflow) {
    auto part = create_spill_part(store.budget());
    PartFileWriter out(part);
    if (!out.ok()) return std::nullopt;
    // The frames are written into the room the spill file kept for them.
    out.borrow_from(spilled);
    const int fd = open_for_reading(*spilled);
    if (fd < 0) return std::nullopt;
    std::string line;
    std::string data;
    bool has_data = false;
    bool long_line = false;
    bool ok = true;
    auto end_line = [&] {
        if (long_line) {
            long_line = false;
            data.clear();
            has_data = false;
            return;
        }
        if (line.ends_with('\r')) line.pop_back();
        if (line.empty()) {
            if (has_data) {
                auto value = json::parse_json_value(data);
                std::string text = value ? json::serialize_json_value(*value)
                                         : json::serialize_json_value(json::Value(json::lossy_utf8(data)));
                text.push_back('\n');
                ok = ok && out.write(text).has_value();
            }
            data.clear();
            has_data = false;
        } else if (line.starts_with("data:")) {
            std::string_view value = std::string_view(line).substr(5);
            if (value.starts_with(' ')) value.remove_prefix(1);
            const std::size_t grown = data.size() + (has_data ? 1 : 0) + value.size();
            if (grown >= kEventLimit) {
                data.clear();
                has_data = false;
                overflow = true;
            } else {
                if (has_data) data.push_back('\n');
                data.append(value);
                has_data = true;
            }
        }
        line.clear();
    };
    char buffer[kSpillReadBuffer];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, nl);
            if (!long_line) {
                if (line.size() + piece.size() + 1 > kLineLimit) {
                    long_line = true;
                    overflow = true;
                    line.clear();
                } else {
                    line.append(piece);
                }
            }
            if (nl == std::string_view::npos) break;
            end_line();
            chunk.remove_prefix(nl + 1);
        }
    }
    ::close(fd);
    if (!out.finish() || !ok) return std::nullopt;
    const SpillPart::Awaited done = part->await(std::chrono::milliseconds(0));
    if (!done.complete) return std::nullopt;
    return SplitPart{std::move(part), done.size, true};
}

// The record's "response" member for a spilled response, or nothing when it is dropped. Parts
// made while a body was read stay in the context even when it is dropped.
std::optional<json::Value> spilled_response(const records::SpilledResponse& r, const PartStore& store,
                                            SplitContext& context) {
    const SpillPart::Awaited done = r.part->await(kSpillWait);
    json::Object o;
    if (r.streamed) {
        bool truncated = r.truncated || r.part->incomplete.load();
        std::optional<SplitPart> frames;
        if (done.complete) {
            frames = convert_frames(store, r.part, truncated);
        } else {
            // Still being written after the wait: an empty frames part, marked truncated.
            frames = write_part(store, "");
            if (frames) frames->frames = true;
            truncated = true;
        }
        if (!frames) return std::nullopt;
        context.parts.push_back(std::move(*frames));
        o.insert_new("kind", json::Value("sse"));
        o.insert_new("status", json::Value(r.status));
        o.insert_new("frames", make_part_marker(context.marker_key, context.parts.size() - 1));
        o.insert_new("truncated", json::Value(truncated));
        o.insert_new("client_disconnected", json::Value(r.client_disconnected));
        o.insert_new("source_json", json::Value());
        return json::Value(std::move(o));
    }
    if (!done.complete || r.truncated || r.part->incomplete.load() || r.client_disconnected) return std::nullopt;
    const int fd = open_for_reading(*r.part);
    if (fd < 0) return std::nullopt;
    // Its long strings go to parts as they are read, into the room the spill file kept for them.
    auto body = read_json_with_parts(fd, context, r.part);
    ::close(fd);
    if (!body) return std::nullopt;
    o.insert_new("kind", json::Value("json"));
    o.insert_new("status", json::Value(r.status));
    o.insert_new("body", std::move(*body));
    o.insert_new("source_json", json::Value());
    return json::Value(std::move(o));
}

// The wire request's body and its kind, merged into the record's transport.wire_request when
// that is an object.
void merge_wire_request(json::Object& record, std::string_view text, SplitContext& context) {
    json::Value body;
    std::string_view kind = "json";
    if (auto parsed = read_json_with_parts(text, context)) {
        body = std::move(*parsed);
    } else {
        kind = "text";
        body = json::Value(json::lossy_utf8(text));
    }
    json::Value* transport = record.find("transport");
    json::Value* wire = transport != nullptr && transport->is_object() ? transport->find("wire_request") : nullptr;
    if (wire == nullptr || !wire->is_object()) return;
    wire->as_object().insert("body_kind", json::Value(std::string(kind)));
    wire->as_object().insert("body", std::move(body));
}

std::optional<std::string> serialize_within(const json::Value& value, std::uint64_t limit) {
    RecordBuffer buffer(limit);
    if (!write_capture_json_value(buffer, value)) return std::nullopt;
    return buffer.release();
}

}  // namespace

std::string make_marker_key(std::string_view request_id) {
    const std::uint64_t counter = g_splits.fetch_add(1);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::string seed(request_id);
    append_le(seed, static_cast<std::uint64_t>(nanos < 0 ? 0 : nanos), 8);
    append_le(seed, std::uint64_t{0}, 8);  // the high half of the 128-bit nanoseconds
    append_le(seed, counter, 8);
    append_le(seed, static_cast<std::uint32_t>(::getpid()), 4);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    (void)EVP_Digest(seed.data(), seed.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key(kPartMarkerPrefix);
    for (std::size_t i = 0; i < 12; ++i) {
        key.push_back(kHex[digest[i] >> 4]);
        key.push_back(kHex[digest[i] & 0xf]);
    }
    return key;
}

namespace {

// The compact text of one value, piece by piece: the writer's bytes, collected up to a piece.
class PieceWriter {
public:
    explicit PieceWriter(const std::function<bool(std::string_view)>& sink) : sink_(sink) {}
    bool value(const json::Value& v) {
        switch (v.kind()) {
            case json::Kind::string: string(v.as_string()); break;
            case json::Kind::array: {
                piece_.push_back('[');
                bool first = true;
                for (const json::Value& e : v.as_array()) {
                    if (!std::exchange(first, false)) piece_.push_back(',');
                    if (!value(e)) return false;
                }
                piece_.push_back(']');
                break;
            }
            case json::Kind::object: {
                piece_.push_back('{');
                bool first = true;
                for (const json::Member& m : v.as_object()) {
                    if (!std::exchange(first, false)) piece_.push_back(',');
                    string(m.key);
                    piece_.push_back(':');
                    if (!value(m.value)) return false;
                }
                piece_.push_back('}');
                break;
            }
            default: json::serialize_json_value(v, piece_); break;
        }
        return hand_on(false);
    }
    bool finish() { return hand_on(true); }

private:
    void string(std::string_view s) {
        // Slices small enough that even all-escape bytes (six each) keep a piece near its size.
        constexpr std::size_t kSlice = kPartBufferBytes / 8;
        piece_.push_back('"');
        while (!s.empty()) {
            const std::size_t n = std::min(s.size(), kSlice);
            json::append_json_escaped(s.substr(0, n), piece_);
            s.remove_prefix(n);
            if (!s.empty()) (void)hand_on(false);
        }
        piece_.push_back('"');
    }
    // A refusal sticks: nothing is handed on after it.
    bool hand_on(bool all) {
        if (!ok_ || piece_.empty() || (!all && piece_.size() < kPartBufferBytes)) return ok_;
        ok_ = sink_(piece_);
        piece_.clear();
        return ok_;
    }
    const std::function<bool(std::string_view)>& sink_;
    std::string piece_;
    bool ok_ = true;
};

}  // namespace

bool write_json_in_pieces(const json::Value& value, const std::function<bool(std::string_view)>& sink) {
    PieceWriter writer(sink);
    return writer.value(value) && writer.finish();
}

bool write_messages_part(const json::Value& messages, const std::shared_ptr<SpillPart>& part) {
    PartFileWriter writer(part);
    const bool written =
        write_json_in_pieces(messages, [&](std::string_view piece) { return writer.write(piece).has_value(); });
    return written && writer.finish();
}

json::Value clone_context_without_messages(const json::Value& context) {
    json::Value copy = context;
    if (json::Value* request = copy.find("request"); request != nullptr && request->is_object()) {
        // Removing swaps the last member into the hole; rebuild to keep the members' order.
        const json::Object& before = request->as_object();
        json::Object kept;
        for (const json::Member& m : before) {
            if (m.key != "messages") kept.insert_new(m.key, m.value);
        }
        *request = json::Value(std::move(kept));
    }
    return copy;
}

void move_long_strings_to_parts(SplitContext& context, json::Value& value, std::uint64_t threshold) {
    walk(context, value, threshold);
}

std::optional<CaptureSplit> split_capture_record(PendingCapture& capture, const PartStore& store,
                                                 std::uint64_t record_limit) {
    SplitContext context{make_marker_key(capture.request.request_id), store.budget(), store.part_threshold_bytes(),
                         {}, false};

    // The messages go first, so their part is part 0.
    std::shared_ptr<json::Value> original = capture.request.context;
    if (original) {
        const json::Value* request = original->find("request");
        const json::Value* messages = request != nullptr && request->is_object() ? request->find("messages") : nullptr;
        auto copied_context = std::make_shared<json::Value>(clone_context_without_messages(*original));
        if (capture.messages_part || messages != nullptr) {
            std::optional<SplitPart> part;
            if (capture.messages_part) {
                part = slot_part(*capture.messages_part);
            } else {
                auto written = create_spill_part(store.budget());
                if (write_messages_part(*messages, written)) part = completed(std::move(written));
            }
            if (!part) return std::nullopt;
            context.parts.push_back(std::move(*part));
            if (json::Value* copied = copied_context->find("request"); copied != nullptr && copied->is_object()) {
                copied->as_object().insert_new("messages", make_part_marker(context.marker_key, 0));
            }
        }
        capture.request.context = std::move(copied_context);
    }
    // A spilled response has no inline form: the record is written without it and the response
    // member is made from its file below.
    std::optional<records::Response> response;
    if (capture.response && std::holds_alternative<records::SpilledResponse>(*capture.response)) {
        response = std::exchange(capture.response, std::nullopt);
    }
    // The record built from the capture's own values, to cut strings out of: no text of it is
    // made, and it is no deeper than they are.
    std::optional<json::Value> value = capture_record_value(capture);
    capture.request.context = std::move(original);
    if (response) capture.response = std::move(response);
    if (!value) return std::nullopt;
    json::Object& record = value->as_object();

    if (capture.response && std::holds_alternative<records::SpilledResponse>(*capture.response)) {
        const auto& spilled = std::get<records::SpilledResponse>(*capture.response);
        if (auto member = spilled_response(spilled, store, context)) {
            record.insert("response", std::move(*member));
        } else {
            // A response that cannot be kept takes the reasoning and tool calls with it.
            record.insert("provider_reasoning", json::Value());
            record.insert("provider_tool_calls_json", json::Value());
            record.insert("response", json::Value());
        }
    }
    if (capture.wire_request_text) merge_wire_request(record, *capture.wire_request_text, context);

    walk(context, *value, context.threshold);
    if (context.failed) return std::nullopt;
    CaptureSplit split;
    if (auto text = serialize_within(*value, record_limit)) {
        split.record = std::move(*text);
    } else {
        walk(context, *value, kSecondPassThreshold);
        if (context.failed) return std::nullopt;
        text = serialize_within(*value, record_limit);
        if (!text) return std::nullopt;
        split.record = std::move(*text);
    }
    split.marker_key = std::move(context.marker_key);
    split.parts = std::move(context.parts);
    return split;
}

}  // namespace cvn::capture
