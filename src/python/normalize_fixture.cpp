// Glue between the stream normalizer and Python. Holds the interpreter lock throughout and
// touches no shared state beyond the process-wide tool-call id counter.
#include "python/normalize_fixture.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "dialects.hpp"
#include "dialects/messages.hpp"
#include "events/json_view.hpp"
#include "eventstream.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "python/arguments.hpp"
#include "python/errors.hpp"
#include "respond.hpp"
#include "server/helpers.hpp"

namespace cvn::python {

namespace {

// Replays a raw provider body through the frame decoder and the dialect normalizer and returns the
// outcome as JSON text. The Python function checks its arguments, turns each chunk string into
// bytes and calls run_normalize_stream_fixture, which builds a FixtureRun for that body. There,
// drive feeds the chunks in order and collects event views until a terminal event, a failure or
// the end of the input, and run then settles the failure and assembles the result. A failed stream
// is a normal result; bad arguments raise ValueError or the conversion's own exception.
constexpr const char* kDoc =
    "normalize_stream_fixture(dialect, chunks_json)\n--\n\n"
    "Normalize one raw provider stream fixture through the native frame decoder and dialect\n"
    "normalizer. `chunks_json` is a JSON array of Latin-1 encoded chunk strings (one character\n"
    "per raw byte, so binary framings round-trip losslessly); the result is a JSON object with\n"
    "`events` (simplified canonical events in order) and `failure` (the class and safe message\n"
    "that ended the stream, or null when it ended on its own terminal event).";

constexpr Parameter kParameters[] = {{"dialect"}, {"chunks_json"}};
constexpr Signature kSignature{"normalize_stream_fixture", kParameters};

using dialects::StreamState;
using records::Failure;

// Runs the body; returns the failure that still needs the failure rule, or none when the
// stream ended (the views are in `views`, `reported` holds a failure reported unchanged).
class FixtureRun {
public:
    explicit FixtureRun(events::ProviderDialect dialect)
        : state_(dialects::make_stream_state(dialect)), decoder_(framing::make_stream_decoder(dialect)) {}

    json::Value run(std::span<const std::string> chunks) {
        std::optional<Failure> failure = drive(chunks);
        // The failure rule gets views_ to append to, so this has to happen before views_ is moved
        // into the result below. A failure that drive stored in reported_ itself skips the rule
        // and adds no events.
        if (failure && !reported_) reported_ = events::append_failure_events_json(state_, views_, std::move(*failure));
        json::Object result;
        result.insert_new("events", json::Value(std::move(views_)));
        if (reported_) {
            json::Object f;
            f.insert_new("failure_class", json::Value(records::name_of(reported_->failure_class)));
            f.insert_new("safe_message", json::Value(reported_->safe_message));
            result.insert_new("failure", json::Value(std::move(f)));
        } else {
            result.insert_new("failure", json::Value(nullptr));
        }
        return json::Value(std::move(result));
    }

private:
    // A failure for the failure rule, or none.
    std::optional<Failure> drive(std::span<const std::string> chunks) {
        framing::FrameList frames;
        for (const std::string& chunk : chunks) {
            // One list serves all chunks; emptying it keeps an earlier chunk's frames from being
            // normalized twice.
            frames.clear();
            if (auto ok = framing::decode_stream_bytes(decoder_, chunk, frames); !ok)
                return dialects::build_malformed_stream_failure(std::move(ok.error()));
            for (const events::ProviderFrame& frame : frames) {
                if (auto failure = normalize(frame)) return failure;
                // Checked after each frame, so whatever follows the terminal one is ignored: if
                // the second of three frames ends the stream, the third never reaches the
                // normalizer, and neither later chunks nor the decoder's finish are looked at.
                if (state_.terminal_produced) return std::nullopt;
            }
        }
        auto last = framing::finish_stream_decoder(decoder_);
        if (!last) return dialects::build_malformed_stream_failure(std::move(last.error()));
        // Two layers: the outer result says whether the decoder could finish, the inner one
        // whether it still held a last frame.
        if (*last) {
            if (auto failure = normalize(**last)) return failure;
        }
        if (state_.terminal_produced) return std::nullopt;
        auto end = dialects::finish_provider_stream(state_);
        if (!end) return std::move(end.error());
        // The input ran out without a terminal event and the normalizer has nothing to close the
        // stream with. The failure is stored rather than returned, so the views collected so far
        // stay as they are.
        if (end->empty()) {
            reported_ = build_unterminated_stream_failure(false);
            return std::nullopt;
        }
        for (const events::ProviderEvent& event : *end) views_.emplace_back(events::write_event_json(event));
        return std::nullopt;
    }

    std::optional<Failure> normalize(const events::ProviderFrame& frame) {
        events_.clear();
        // On failure, events this frame had already put into events_ are dropped, while the views
        // of earlier frames stay.
        if (auto ok = dialects::normalize_provider_frame(state_, frame, events_); !ok) return std::move(ok.error());
        for (const events::ProviderEvent& event : events_) views_.emplace_back(events::write_event_json(event));
        return std::nullopt;
    }

    StreamState state_;
    framing::StreamDecoder decoder_;
    events::EventList events_;
    json::Array views_;
    // Empty means the stream ended properly, which run writes as a null failure.
    std::optional<Failure> reported_;
};

PyResult<PyRef> normalize_stream_fixture(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    PyObject* bound[2] = {nullptr, nullptr};
    if (auto ok = bind_arguments(kSignature, args, nargs, kwnames, bound); !ok) return error_set();
    auto dialect_name = convert_str(bound[0], "dialect");
    if (!dialect_name) return error_set();
    auto chunks_json = convert_str(bound[1], "chunks_json");
    if (!chunks_json) return error_set();

    auto dialect = events::parse_provider_dialect(*dialect_name);
    if (!dialect) {
        std::string message = "unknown dialect: ";
        message += *dialect_name;
        return raise(PyExc_ValueError, message);
    }
    auto parsed = json::parse_json_value(*chunks_json);
    if (!parsed) return raise(PyExc_ValueError, "invalid chunks: " + parsed.error().display());
    // The pointer doubles as the validity flag: it is null for a value that is not an array and is
    // reset at the first element that is not a string, so [1] and {} end in the same error. An
    // empty array is valid and goes straight to the end-of-stream steps.
    const json::Array* list = parsed->if_array();
    std::vector<std::string> chunks;
    if (list != nullptr) {
        chunks.reserve(list->size());
        for (const json::Value& element : *list) {
            const std::string* text = element.if_string();
            if (text == nullptr) {
                list = nullptr;
                break;
            }
            // Undoes the one-character-per-byte form: U+00FF takes two bytes in UTF-8 but becomes
            // the single byte 0xFF here.
            chunks.push_back(server::encode_latin1(*text));
        }
    }
    if (list == nullptr) return raise(PyExc_ValueError, "invalid chunks: expected a JSON array of strings");

    const std::string text = json::serialize_json_value(run_normalize_stream_fixture(*dialect, chunks));
    PyRef result = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!result) return error_set();
    return result;
}

}  // namespace

json::Value run_normalize_stream_fixture(events::ProviderDialect dialect, std::span<const std::string> chunks) {
    // Good for one body only, since run moves the views out and the stream state and decoder keep
    // what they have seen.
    FixtureRun run(dialect);
    return run.run(chunks);
}

PyMethodDef normalize_stream_fixture_function = {
    "normalize_stream_fixture", as_pycfunction<&normalize_stream_fixture>(), METH_FASTCALL | METH_KEYWORDS, kDoc};

}  // namespace cvn::python
