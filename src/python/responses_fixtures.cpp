// Glue between the Responses encoder and Python. Holds the interpreter lock throughout and
// touches no shared state.
#include "python/responses_fixtures.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encode_responses.hpp"
#include "encode_responses/aggregate.hpp"
#include "json/writer.hpp"
#include "python/arguments.hpp"
#include "python/errors.hpp"
#include "python/fixture_events.hpp"
#include "records/responses_options.hpp"

namespace cvn::python {

namespace {

// Gives Python two ways to run the same five arguments through the Responses encoder. Both start
// with read_input, which binds and converts the arguments and parses the two JSON texts into a
// FixtureInput. The encoding function then keeps one encoder for the whole event list and returns
// its frames as a list of str, while the completing function hands over all events at once and
// returns the response object as JSON text. A failure reported at any step ends the call with a
// Python exception and no partial result.
constexpr const char* kEncodeDoc =
    "encode_responses_fixture(request_id, model, created_at, envelope_json, events_json)\n--\n\n"
    "Encode one normalized event fixture through the native Responses server-sent-event encoder\n"
    "for byte-parity tests, where `events_json` is a list of simplified event objects and\n"
    "`envelope_json` carries the request-reflecting envelope fields.";

constexpr const char* kCompletedDoc =
    "completed_responses_fixture(request_id, model, created_at, envelope_json, events_json)\n--\n\n"
    "Build one non-streaming Responses body through the native aggregation, for conformance\n"
    "tests.";

// The order is fixed by read_input, which picks the bound values by index: created_at is bound[2],
// events_json bound[4].
constexpr Parameter kParameters[] = {
    {"request_id"}, {"model"}, {"created_at"}, {"envelope_json"}, {"events_json"},
};
// Both signatures share one parameter list, which is what lets read_input serve either function;
// only the name differs.
constexpr Signature kEncodeSignature{"encode_responses_fixture", kParameters};
constexpr Signature kCompletedSignature{"completed_responses_fixture", kParameters};

struct FixtureInput {
    // The two views own no text, so a FixtureInput must not outlive the strings they point to;
    // keep it within the call that read it.
    std::string_view request_id;
    std::string_view model;
    std::int64_t created_at = 0;
    // Both callers move this out, so it can be used once per input.
    records::ResponsesEnvelope envelope;
    std::vector<events::ProviderEvent> events;
};

// Arguments in order, then the envelope before the events.
PyResult<FixtureInput> read_input(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    PyObject* bound[5] = {};
    if (auto ok = bind_arguments(signature, args, nargs, kwnames, bound); !ok) return error_set();
    FixtureInput input;
    auto request_id = convert_str(bound[0], "request_id");
    if (!request_id) return error_set();
    auto model = convert_str(bound[1], "model");
    if (!model) return error_set();
    auto created_at = convert_i64(bound[2], "created_at");
    if (!created_at) return error_set();
    auto envelope_json = convert_str(bound[3], "envelope_json");
    if (!envelope_json) return error_set();
    auto events_json = convert_str(bound[4], "events_json");
    if (!events_json) return error_set();
    input.request_id = *request_id;
    input.model = *model;
    input.created_at = *created_at;

    // Parsing starts only after all five conversions have succeeded, so a created_at that cannot
    // be converted is reported even when envelope_json is malformed too.
    auto envelope = records::read_responses_envelope(*envelope_json);
    if (!envelope) {
        std::string message = "invalid envelope: ";
        message += envelope.error().display();
        return raise_value_error(message);
    }
    input.envelope = std::move(*envelope);
    auto events = read_fixture_events(*events_json);
    if (!events) return raise_value_error(events.error());
    input.events = std::move(*events);
    return input;
}

PyResult<PyRef> encode_responses_fixture(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    auto input = read_input(kEncodeSignature, args, nargs, kwnames);
    if (!input) return error_set();
    encode_responses::ResponsesEncoder encoder = encode_responses::new_responses_encoder(
        input->request_id, input->model, input->created_at, std::move(input->envelope));
    std::vector<std::string> frames;
    // Copies each frame into its own string, so the list does not depend on the batch afterwards.
    // Batches are flattened in order: a start batch of two frames followed by events giving one
    // and three makes a list of six.
    auto append = [&](const encode_responses::FrameBatch& batch) {
        for (std::size_t i = 0; i < batch.size(); ++i) frames.emplace_back(batch[i]);
    };
    // Starting comes before the first event and its frames lead the list, so an empty event list
    // still returns them.
    auto started = encode_responses::start_responses_stream(encoder);
    if (!started) return raise_public_error(started.error());
    append(**started);
    for (const events::ProviderEvent& event : input->events) {
        auto encoded = encode_responses::encode_responses_event(encoder, event);
        // Returning here drops the frames gathered so far; the caller sees the exception only.
        if (!encoded) return raise_public_error(encoded.error());
        append(**encoded);
    }
    return make_str_list(frames);
}

PyResult<PyRef> completed_responses_fixture(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
    auto input = read_input(kCompletedSignature, args, nargs, kwnames);
    if (!input) return error_set();
    // Only the envelope is moved from; the events and the two views are still read from input in
    // the same call.
    auto completion = encode_responses::complete_responses_from_events(input->request_id, input->model,
                                                                       input->created_at, std::move(input->envelope),
                                                                       input->events, std::nullopt, nullptr, nullptr);
    if (!completion) return raise_public_error(completion.error());
    const std::string text = json::serialize_json_value(completion->response);
    PyRef result = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!result) return error_set();
    return result;
}

}  // namespace

// The flags must match the wrapped function's parameters (args, nargs, kwnames), because the
// interpreter picks the calling convention from them alone.
PyMethodDef encode_responses_fixture_function = {
    "encode_responses_fixture", as_pycfunction<&encode_responses_fixture>(), METH_FASTCALL | METH_KEYWORDS, kEncodeDoc};

PyMethodDef completed_responses_fixture_function = {"completed_responses_fixture",
                                                    as_pycfunction<&completed_responses_fixture>(),
                                                    METH_FASTCALL | METH_KEYWORDS, kCompletedDoc};

}  // namespace cvn::python
