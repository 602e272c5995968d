// Owns the field table of ResponsesEnvelope and its two non-trivial defaults (the Responses
// encoder's envelope module uses the same two).
#include "records/responses_options.hpp"

namespace cvn::records {

// Both members are explicit nulls, so this default differs from a null reasoning and from an empty
// object. ResponsesEnvelope calls it as a member initializer, and every default-constructed
// envelope gets its own object.
json::Value default_envelope_reasoning() {
    json::Object o;
    o.reserve(2);
    o.insert_new("effort", json::Value());
    o.insert_new("summary", json::Value());
    return json::Value(std::move(o));
}

json::Value default_tool_choice() { return json::Value("auto"); }

namespace {

using R = ResponsesEnvelope;
using P = Presence;

// The entries follow the order of kResponsesEnvelopeFields, which is also the element order of an
// array form, so reorder both together. The three route and visibility flags of the struct have no
// entry here and therefore cannot be set by input.
constexpr auto kResponsesEnvelope = record<R>(
    "struct ResponsesEnvelope", field<&R::metadata>("metadata", P::defaulted),
    field<&R::parallel_tool_calls>("parallel_tool_calls", P::defaulted),
    field<&R::temperature>("temperature", P::defaulted), field<&R::top_p>("top_p", P::defaulted),
    field<&R::reasoning>("reasoning", P::defaulted), field<&R::ignored_parameters>("ignored_parameters", P::defaulted),
    field<&R::tool_choice>("tool_choice", P::defaulted), field<&R::tools>("tools", P::defaulted),
    field<&R::max_output_tokens>("max_output_tokens", P::defaulted),
    field<&R::previous_response_id>("previous_response_id", P::defaulted),
    field<&R::include_encrypted_reasoning>("include_encrypted_reasoning", P::defaulted));

}  // namespace

Result<ResponsesEnvelope> read_responses_envelope(Input in) { return read_record(in, kResponsesEnvelope); }

// The lambda picks the Input overload, because the bare function name would also cover this text
// overload.
Result<ResponsesEnvelope> read_responses_envelope(std::string_view text) {
    return read_text(text, [](Input in) { return read_responses_envelope(in); });
}

Result<ResponsesEnvelope> read_responses_envelope_value(const json::Value& value) {
    return read_responses_envelope(Input::value(value));
}

}  // namespace cvn::records
