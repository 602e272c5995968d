// POST /v1/embeddings past admission: the reply check that puts one vector per input in input
// order, the public body rebuilt from what passed, and the dispatcher that runs it on the
// direct ladder.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

#include "direct/json_reply.hpp"
#include "records/route_admissions.hpp"

namespace cvn::direct {

// {object "list", data (one {object "embedding", index, embedding} per input, by index), model
// (the alias), usage {prompt_tokens, total_tokens}}, with prompt_tokens as input tokens and no
// output; or the malformed_response failure of the first check that fails.
[[nodiscard]] std::expected<CheckedReply, records::Failure> check_embeddings_reply(const json::Value& reply,
                                                                                   std::uint64_t input_count,
                                                                                   std::string_view alias);

[[nodiscard]] boost::asio::awaitable<std::expected<DirectDispatchResult, PublicError>> dispatch_embeddings(
    const DirectDispatch& dispatch, const records::EmbeddingsAdmission& admission);

}  // namespace cvn::direct
