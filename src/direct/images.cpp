// The images reply and its dispatch. See images.hpp.
#include "direct/images.hpp"

#include <string>
#include <utility>

namespace cvn::direct {

namespace {

// Gives the checks below a one-line refusal with the malformed-response kind.
std::unexpected<records::Failure> refuse(std::string message) {
    return std::unexpected(build_malformed_response_failure(std::move(message)));
}

}  // namespace

// Checks run in a fixed order, count, then items, then usage, and the first that fails decides the
// message. The public body is assembled only after all of them have passed.
std::expected<CheckedReply, records::Failure> check_images_reply(const json::Value& reply, std::uint64_t image_count) {
    const json::Object* object = reply.if_object();
    if (object == nullptr) return refuse("images response is not an object");
    const json::Value* data = object->find("data");
    if (data == nullptr || !data->is_array()) return refuse("images response omitted the data array");
    // An empty data array passes only if the admitted count is itself zero.
    if (data->as_array().size() != image_count) return refuse("images response count does not match the requested n");

    json::Array images;
    images.reserve(data->as_array().size());
    for (const json::Value& item : data->as_array()) {
        const json::Object* element = item.if_object();
        if (element == nullptr) return refuse("images response item is not an object");
        json::Object image;
        for (const std::string_view key : {"b64_json", "url", "revised_prompt"}) {
            const json::Value* value = element->find(key);
            // A member of another type is dropped, not refused: an item with a null url and a
            // b64_json string passes and shows only b64_json.
            if (value != nullptr && value->is_string()) image.insert_new(std::string(key), *value);
        }
        // Tested on the rebuilt image rather than on the provider's item, so a url that was
        // dropped for not being a string does not count. A revised_prompt alone is not enough.
        if (!image.contains("b64_json") && !image.contains("url")) {
            return refuse("images response item carried neither b64_json nor url");
        }
        images.emplace_back(std::move(image));
    }

    const json::Value* usage = object->find("usage");
    // Usage is mandatory because the reply is metered from it; images without token counts are
    // refused even when every image is good.
    if (usage == nullptr || !usage->is_object()) return refuse("images response omitted its token usage");
    const auto input = unsigned_member(usage->as_object(), "input_tokens");
    if (!input) return refuse("images response omitted usage.input_tokens");
    const auto output = unsigned_member(usage->as_object(), "output_tokens");
    if (!output) return refuse("images response omitted usage.output_tokens");

    json::Object body;
    const json::Value* created = object->find("created");
    // When present, created is copied whatever its type; the zero stands in only for an absent
    // member.
    body.insert_new("created", created != nullptr ? *created : json::Value(std::uint64_t{0}));
    body.insert_new("data", json::Value(std::move(images)));
    for (const std::string_view key : {"background", "output_format", "quality", "size"}) {
        // Copied without a type check, so a null from the provider stays null in the public body.
        if (const json::Value* value = object->find(key)) body.insert_new(std::string(key), *value);
    }
    // The client gets the provider's whole usage object, including members that are not checked
    // here, while metering takes just the two counts read above.
    body.insert_new("usage", *usage);
    events::TokenUsage metered;
    metered.input_tokens = *input;
    metered.output_tokens = *output;
    return CheckedReply{json::Value(std::move(body)), metered};
}

// The dispatch and the admission are held by reference across suspension and must outlive the
// awaitable.
boost::asio::awaitable<std::expected<DirectDispatchResult, PublicError>> dispatch_images(
    const DirectDispatch& dispatch, const records::ImagesAdmission& admission) {
    const Ladder ladder{admission.request_id, admission.route, admission.maximum_total_attempts,
                        admission.maximum_same_deployment_attempts};
    // A named check: g++ 12 may destroy a temporary of a co_await expression twice.
    ReplyCheck check = [count = admission.image_count](const json::Value& reply) {
        return check_images_reply(reply, count);
    };
    co_return co_await dispatch_json_reply(dispatch, ladder, "images", std::move(check));
}

}  // namespace cvn::direct
