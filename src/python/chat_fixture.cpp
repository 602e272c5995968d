// Glue between the Chat chunk encoder (src/encode/chat.hpp) and Python. Holds the interpreter
// lock throughout and touches no shared state.
#include "python/chat_fixture.hpp"

#include <string>
#include <vector>

#include "encode/chat.hpp"
#include "python/arguments.hpp"
#include "python/errors.hpp"
#include "python/fixture_events.hpp"

namespace cvn::python {

namespace {

// Runs a list of events through the Chat encoder in one call from Python and returns the resulting
// frames as a list of str. Arguments are bound and converted one at a time, the JSON text is read
// into events, and a fresh encoder is started and then fed the events in order. All frames collect
// in one list that becomes Python strings only at the end, so a failure at any step gives an
// exception and no partial output.
constexpr const char* kDoc =
    "encode_chat_fixture(request_id, model, created_at, include_usage, events_json, ignored_parameters=...)\n--\n\n"
    "Encode one normalized event fixture through the native Chat server-sent-event encoder\n"
    "for byte-parity tests, where `events_json` is a list of simplified event objects and\n"
    "`ignored_parameters` names route-shaped controls disclosed on the final chunk.";

// The order fixes the indexes into `bound`: request_id is bound[0] and ignored_parameters is
// bound[5]. Adding a parameter means resizing that array too.
constexpr Parameter kParameters[] = {
    {"request_id"},    {"model"},       {"created_at"},
    {"include_usage"}, {"events_json"}, {"ignored_parameters", Default::value},
};
constexpr Signature kSignature{"encode_chat_fixture", kParameters};

PyResult<PyRef> encode_chat_fixture(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[6] = {};
    if (auto ok = bind_arguments(kSignature, args, nargs, kwnames, bound); !ok) return error_set();
    auto request_id = convert_str(bound[0], "request_id");
    if (!request_id) return error_set();
    auto model = convert_str(bound[1], "model");
    if (!model) return error_set();
    auto created_at = convert_i64(bound[2], "created_at");
    if (!created_at) return error_set();
    auto include_usage = convert_bool(bound[3], "include_usage");
    if (!include_usage) return error_set();
    auto events_json = convert_str(bound[4], "events_json");
    if (!events_json) return error_set();
    std::vector<std::string> ignored_parameters;
    // A null slot means the optional argument was left out; the encoder then gets an empty vector.
    if (bound[5] != nullptr) {
        auto names = convert_str_sequence(bound[5], "ignored_parameters");
        if (!names) return error_set();
        ignored_parameters = std::move(*names);
    }

    auto events = read_fixture_events(*events_json);
    // Reader errors reach Python as plain text, whereas the encoder failures below carry
    // public-error JSON as their message.
    if (!events) return raise_value_error(events.error());

    encode::ChatEncoder encoder =
        encode::new_chat_encoder(*request_id, *model, *created_at, *include_usage, std::move(ignored_parameters));
    encode::FrameList frames;
    // The start step runs before the first event and writes to the same frame list, so its output
    // precedes theirs.
    if (auto started = encode::start_chat_stream(encoder, frames); !started) return raise_public_error(started.error());
    for (const auto& event : *events)
        if (auto encoded = encode::encode_chat_event(encoder, event, frames); !encoded)
            return raise_public_error(encoded.error());
    return make_str_list(frames.to_strings());
}

}  // namespace

PyMethodDef encode_chat_fixture_function = {"encode_chat_fixture", as_pycfunction<&encode_chat_fixture>(),
                                            METH_FASTCALL | METH_KEYWORDS, kDoc};

}  // namespace cvn::python
