// Owns the field tables of the four route admissions and the token ceiling rule.
#include "records/route_admissions.hpp"

#include <utility>

namespace cvn::records {

namespace {

// Shared by the wrong-type and too-short errors of ceiling_from, so both name the same expected
// shape.
constexpr std::string_view kCeilingShape = "an array of length 2";

// The std::unexpected it returns converts to a Result of any value type and to Status, so one
// helper serves every reader here.
std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Three outcomes stay apart: a null item succeeds with an empty optional, a pair succeeds with a
// ceiling, and anything else is an error. The length is tested in two steps around the element
// reads, which decides the error reported: [5] fails as length 1 before any element is read, while
// [5, "x", 7] fails on "x" and not on its length of 3.
Result<std::optional<TokenCeiling>> ceiling_from(const json::Value& item) {
    if (item.is_null()) return std::optional<TokenCeiling>();
    const json::Array* a = item.if_array();
    if (!a) return fail(json::invalid_type(json::Found::of(item), kCeilingShape));
    if (a->size() < 2) return fail(json::invalid_length(a->size(), kCeilingShape));
    TokenCeiling c;
    auto in = read_u64(Input::value((*a)[0]));
    if (!in) return fail(std::move(in.error()));
    auto out = read_u64(Input::value((*a)[1]));
    if (!out) return fail(std::move(out.error()));
    // Reached only when both numbers were read. [5, 6, 7] fails here with length 3 and a different
    // expectation text from the too-short case; moving the test up would hide element errors
    // behind it.
    if (a->size() > 2) return fail(json::invalid_length(a->size(), "fewer elements in array"));
    c.max_input_tokens = *in;
    c.max_output_tokens = *out;
    return std::optional<TokenCeiling>(c);
}

// Adapts read_token_ceilings to the status-and-output shape that a custom field reader has in the
// tables below. The output is assigned only on success, so a failed read leaves the field as it
// was.
Status read_ceilings_field(Input in, TokenCeilings& out) {
    auto v = read_token_ceilings(in);
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
}

// The same adapter for the deployment list, used by the "route" entry of all four tables.
Status read_route_field(Input in, Route& out) {
    auto v = read_deployment_wire_list(in);
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
}

// "questions": an object only, kept in reply order.
Status read_questions(Input in, json::Object& out) {
    // The whole value is read before its type is checked, so the error can name what was found. A
    // null that reaches this reader is refused as not being a map. The object is then moved out of
    // the local value, which keeps its members in order without a copy.
    auto v = read_json_value(in);
    if (!v) return fail(std::move(v.error()));
    json::Object* o = v->if_object();
    if (!o) return fail(json::invalid_type(json::Found::of(*v), "a map"));
    out = std::move(*o);
    return {};
}

// "openai_questions": an array only, each element any JSON.
Status read_openai_questions(Input in, json::Array& out) {
    // Elements are not inspected here, so [1, null] passes; code that uses the questions must
    // check the shape of each one.
    auto v = read_json_value(in);
    if (!v) return fail(std::move(v.error()));
    json::Array* a = v->if_array();
    if (!a) return fail(json::invalid_type(json::Found::of(*v), "a sequence"));
    out = std::move(*a);
    return {};
}

using P = Presence;

using A = AudioAdmission;
// Entry order is the element order of the array form, so a new field changes that form too. An
// absent "token_ceilings" leaves an empty vector, not one null per rung, so check its size before
// indexing by rung.
constexpr auto kAudioAdmission =
    record<A>("struct AudioAdmission", field<&A::request_id>("request_id"), field<&A::alias>("alias"),
              field<&A::alias_revision_id>("alias_revision_id"), field<&A::exact_model_id>("exact_model_id"),
              field<&A::route_reason>("route_reason"), field<&A::route, read_route_field>("route"),
              field<&A::billing_modes>("billing_modes"),
              field<&A::input_characters>("input_characters", P::optional_defaulted_none),
              field<&A::response_format>("response_format", P::optional_defaulted_none),
              field<&A::maximum_audio_milli>("maximum_audio_milli", P::optional_defaulted_none),
              field<&A::token_ceilings, read_ceilings_field>("token_ceilings", P::defaulted),
              field<&A::maximum_total_attempts>("maximum_total_attempts"),
              field<&A::maximum_same_deployment_attempts>("maximum_same_deployment_attempts"));

using I = ImagesAdmission;
constexpr auto kImagesAdmission =
    record<I>("struct ImagesAdmission", field<&I::request_id>("request_id"), field<&I::alias>("alias"),
              field<&I::alias_revision_id>("alias_revision_id"), field<&I::exact_model_id>("exact_model_id"),
              field<&I::route_reason>("route_reason"), field<&I::route, read_route_field>("route"),
              field<&I::image_count>("image_count"), field<&I::maximum_total_attempts>("maximum_total_attempts"),
              field<&I::maximum_same_deployment_attempts>("maximum_same_deployment_attempts"));

using De = DecisionsAdmission;
// Both question lists may be absent and then stay empty. The table does not compare them with
// "wire", so a reply that fills the list of the other dialect still reads without error.
constexpr auto kDecisionsAdmission =
    record<De>("struct DecisionsAdmission", field<&De::request_id>("request_id"), field<&De::alias>("alias"),
               field<&De::alias_revision_id>("alias_revision_id"), field<&De::exact_model_id>("exact_model_id"),
               field<&De::route_reason>("route_reason"), field<&De::route, read_route_field>("route"),
               field<&De::questions, read_questions>("questions", P::defaulted), field<&De::wire>("wire"),
               field<&De::openai_questions, read_openai_questions>("openai_questions", P::defaulted),
               field<&De::maximum_total_attempts>("maximum_total_attempts"),
               field<&De::maximum_same_deployment_attempts>("maximum_same_deployment_attempts"));

using E = EmbeddingsAdmission;
// Matches the images table except that "input_count" takes the place of "image_count". A field
// common to the four admissions has to be added to each table separately, since they share no
// base.
constexpr auto kEmbeddingsAdmission =
    record<E>("struct EmbeddingsAdmission", field<&E::request_id>("request_id"), field<&E::alias>("alias"),
              field<&E::alias_revision_id>("alias_revision_id"), field<&E::exact_model_id>("exact_model_id"),
              field<&E::route_reason>("route_reason"), field<&E::route, read_route_field>("route"),
              field<&E::input_count>("input_count"), field<&E::maximum_total_attempts>("maximum_total_attempts"),
              field<&E::maximum_same_deployment_attempts>("maximum_same_deployment_attempts"));

}  // namespace

// Each item becomes one entry at the same index, and the first bad item fails the whole read.
// [null, [8000, 1024]] gives two entries: an empty one, then one with 8000 input and 1024 output
// tokens.
Result<TokenCeilings> read_token_ceilings(Input in) {
    TokenCeilings out;
    auto s = read_seq(in, [&](Input e) -> Status {
        // Items are small; reading each as a value keeps one rule for every form.
        auto item = read_json_value(e);
        if (!item) return fail(std::move(item.error()));
        auto c = ceiling_from(*item);
        if (!c) return fail(std::move(c.error()));
        // A null item is pushed as well, as an empty optional. Skipping it would shift later
        // ceilings down and apply them to the wrong rungs.
        out.push_back(*c);
        return {};
    });
    // The entries gathered so far are dropped with the local vector; the caller gets only the
    // error.
    if (!s) return fail(std::move(s.error()));
    return out;
}

Result<TokenCeilings> read_token_ceilings(const json::Value& value) { return read_token_ceilings(Input::value(value)); }

Result<AudioAdmission> read_audio_admission(Input in) { return read_record(in, kAudioAdmission); }
// Wraps the parsed value as an Input and joins the reader above, so both overloads use one table
// and one set of rules. The other three admissions follow the same pattern.
Result<AudioAdmission> read_audio_admission(const json::Value& value) {
    return read_audio_admission(Input::value(value));
}
Result<ImagesAdmission> read_images_admission(Input in) { return read_record(in, kImagesAdmission); }
Result<ImagesAdmission> read_images_admission(const json::Value& value) {
    return read_images_admission(Input::value(value));
}
Result<DecisionsAdmission> read_decisions_admission(Input in) { return read_record(in, kDecisionsAdmission); }
Result<DecisionsAdmission> read_decisions_admission(const json::Value& value) {
    return read_decisions_admission(Input::value(value));
}
Result<EmbeddingsAdmission> read_embeddings_admission(Input in) { return read_record(in, kEmbeddingsAdmission); }
Result<EmbeddingsAdmission> read_embeddings_admission(const json::Value& value) {
    return read_embeddings_admission(Input::value(value));
}

}  // namespace cvn::records
