// The embeddings reply and its dispatch. See embeddings.hpp.
#include "direct/embeddings.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cvn::direct {

namespace {

// Wraps the message as a malformed-response failure in an std::unexpected, so each check below can
// refuse in a single return.
std::unexpected<records::Failure> refuse(std::string message) {
    return std::unexpected(build_malformed_response_failure(std::move(message)));
}

}  // namespace

// Sorts the provider's vectors into one slot per input, then builds a new body from the slots.
// Nothing is copied over wholesale: members of the reply or of an item that are not named here do
// not reach the client.
std::expected<CheckedReply, records::Failure> check_embeddings_reply(const json::Value& reply,
                                                                     std::uint64_t input_count,
                                                                     std::string_view alias) {
    const json::Object* object = reply.if_object();
    if (object == nullptr) return refuse("embeddings response is not an object");
    const json::Value* data = object->find("data");
    if (data == nullptr || !data->is_array()) return refuse("embeddings response omitted the data array");
    const json::Array& items = data->as_array();
    // Checked before any element, so the slots below are as many as the elements.
    if (items.size() != input_count) return refuse("embeddings response count does not match the request input count");

    // An empty slot means that no element has claimed the index yet, which is how duplicates are
    // found.
    std::vector<std::optional<json::Value>> slots(items.size());
    // The element's place in the provider's list, used as its index when it gives none.
    std::uint64_t position = 0;
    for (const json::Value& item : items) {
        const json::Object* element = item.if_object();
        if (element == nullptr) return refuse("embeddings response item is not an object");
        std::uint64_t index = position;
        // Only an absent index falls back to the position. One that is present but null, negative
        // or fractional is refused, which is why contains is asked before unsigned_member.
        if (element->contains("index")) {
            const auto given = unsigned_member(*element, "index");
            if (!given) return refuse("embeddings response index is not an integer");
            index = *given;
        }
        // The range test must come first, since it guards the slot access. With two inputs,
        // indexes 1 and 0 fill both slots; an index of 1 followed by an element without one also
        // resolves to 1, finds the slot taken and is refused.
        if (index >= input_count || slots[index]) return refuse("embeddings response indexes are not unique input indexes");
        const json::Value* vector = element->find("embedding");
        // Both forms are passed on as they came, a string or an array; neither the elements nor
        // the length of the vector is checked.
        if (vector == nullptr || !(vector->is_string() || vector->is_array())) {
            return refuse("embeddings response item omitted its vector");
        }
        json::Object embedding;
        embedding.insert_new("object", json::Value("embedding"));
        // The resolved index is written, so the public item carries one even where the provider
        // left it out.
        embedding.insert_new("index", json::Value(index));
        embedding.insert_new("embedding", *vector);
        slots[index] = json::Value(std::move(embedding));
        ++position;
    }

    const json::Value* usage = object->find("usage");
    // A missing usage, a usage that is not an object and an unusable prompt_tokens all end in the
    // same refusal below, so a reply that cannot be metered is not returned.
    const auto prompt_tokens = usage != nullptr && usage->is_object()
                                   ? unsigned_member(usage->as_object(), "prompt_tokens")
                                   : std::nullopt;
    if (!prompt_tokens) return refuse("embeddings response omitted usage.prompt_tokens");

    json::Array vectors;
    vectors.reserve(slots.size());
    // Each slot holds a value here: there are as many elements as slots, and each took a different
    // index within range.
    for (auto& slot : slots) vectors.push_back(std::move(*slot));
    json::Object public_usage;
    public_usage.insert_new("prompt_tokens", json::Value(*prompt_tokens));
    // Embeddings produce no output tokens, so the total equals the prompt count. A total sent by
    // the provider is not read.
    public_usage.insert_new("total_tokens", json::Value(*prompt_tokens));
    json::Object body;
    body.insert_new("object", json::Value("list"));
    body.insert_new("data", json::Value(std::move(vectors)));
    body.insert_new("model", json::Value(alias));
    body.insert_new("usage", json::Value(std::move(public_usage)));
    events::TokenUsage metered;
    metered.input_tokens = *prompt_tokens;
    metered.output_tokens = 0;
    return CheckedReply{json::Value(std::move(body)), metered};
}

// Both parameters are references that the suspended coroutine keeps using, so the caller must keep
// the dispatch and the admission alive until the awaitable has finished.
boost::asio::awaitable<std::expected<DirectDispatchResult, PublicError>> dispatch_embeddings(
    const DirectDispatch& dispatch, const records::EmbeddingsAdmission& admission) {
    const Ladder ladder{admission.request_id, admission.route, admission.maximum_total_attempts,
                        admission.maximum_same_deployment_attempts};
    // A named check: g++ 12 may destroy a temporary of a co_await expression twice.
    ReplyCheck check = [count = admission.input_count, alias = admission.alias](const json::Value& reply) {
        return check_embeddings_reply(reply, count, alias);
    };
    co_return co_await dispatch_json_reply(dispatch, ladder, "embeddings", std::move(check));
}

}  // namespace cvn::direct
