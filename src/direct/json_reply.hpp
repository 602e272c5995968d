// The dispatch of the routes whose provider answers one JSON body that the gateway checks and
// rebuilds (images, embeddings): the direct ladder with one exchange per rung that sends the
// rung's prepared payload unchanged, reads the whole reply, parses it and hands it to the
// route's check.
//
// Owns: per attempt, the request, the response and the parsed reply; the passing reply until
// it is handed back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "direct/ladder.hpp"
#include "events.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"
#include "respond.hpp"
#include "settlement.hpp"
#include "upstream.hpp"

namespace cvn::direct {

// What every dispatcher is handed besides its admission. The guard is the handler's, opened
// for the admission's request id; the dispatcher settles, abandons or disarms it on its failures.
struct DirectDispatch {
    Instant deadline;
    std::shared_ptr<upstream::UpstreamClient> client;
    std::string_view raw_key;
    settlement::RequestGuard& guard;
};

// A reply that passed its route's check: the public body and the usage to settle.
struct CheckedReply {
    json::Value body;
    events::TokenUsage usage;
};
using ReplyCheck = std::function<std::expected<CheckedReply, records::Failure>(const json::Value& reply)>;

// The ladder over `ladder` with the JSON exchange: the failures of reading and parsing the
// reply name it by `noun` ("{noun} response is not JSON"), every other failure of the reply is
// the check's own. A failure after the provider answered marks the attempt opened and
// dispatched.
[[nodiscard]] boost::asio::awaitable<std::expected<DirectDispatchResult, PublicError>> dispatch_json_reply(
    const DirectDispatch& dispatch, const Ladder& ladder, std::string_view noun, ReplyCheck check);

// A JSON integer written without fraction or exponent that fits 64 unsigned bits.
[[nodiscard]] std::optional<std::uint64_t> unsigned_member(const json::Object& object, std::string_view key);

}  // namespace cvn::direct
