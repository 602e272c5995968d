// Envelope building from the admission and the serving rung.
#include "encode_responses/envelope.hpp"

namespace cvn::encode_responses {

records::ResponsesEnvelope default_responses_envelope() { return records::ResponsesEnvelope{}; }

records::ResponsesEnvelope build_responses_envelope(const records::Admission& admission, std::uint64_t rung_index) {
    records::ResponsesEnvelope envelope = admission.envelope ? *admission.envelope : default_responses_envelope();
    const bool in_route = rung_index < admission.route.size();
    envelope.route_reasoning_exposed = in_route && admission.route[rung_index].reasoning_output_exposed;
    // Any output guardrail must see reasoning before a client could, so none is shown.
    envelope.reasoning_visible = in_route && admission.output_guardrail == records::OutputGuardrailMode::off &&
                                 !admission.guardrail_output_plan &&
                                 !admission.route[rung_index].reasoning_output_hidden;
    envelope.reasoning_hidden = !envelope.reasoning_visible;
    return envelope;
}

}  // namespace cvn::encode_responses
