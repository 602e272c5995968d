// POST /v1/images/generations past admission: the reply check that holds the provider's images
// reply to the admitted count and its token usage, the public body rebuilt from what passed,
// and the dispatcher that runs it on the direct ladder.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "direct/json_reply.hpp"
#include "records/route_admissions.hpp"

namespace cvn::direct {

// {created (0 when absent), data (b64_json, url, revised_prompt of each image, strings only),
// background, output_format, quality, size (each when present), usage (whole)}, with the usage's
// input and output tokens; or the malformed_response failure of the first check that fails.
[[nodiscard]] std::expected<CheckedReply, records::Failure> check_images_reply(const json::Value& reply,
                                                                               std::uint64_t image_count);

[[nodiscard]] boost::asio::awaitable<std::expected<DirectDispatchResult, PublicError>> dispatch_images(
    const DirectDispatch& dispatch, const records::ImagesAdmission& admission);

}  // namespace cvn::direct
