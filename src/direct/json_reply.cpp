// The JSON reply dispatch. See json_reply.hpp.
#include "direct/json_reply.hpp"

#include <optional>
#include <string>
#include <utility>

#include "json/reader.hpp"

namespace cvn::direct {

namespace asio = boost::asio;
using records::Failure;

namespace {

// One object serves all rungs of a ladder run: run_ladder calls run_attempt for an attempt, and
// the reply that passes is left in reply_ for the dispatcher. Request, response and parsed value
// are locals of the attempt, so a failed one leaves nothing behind for the next.
class JsonReplyExchange final : public Exchange {
public:
    JsonReplyExchange(const DirectDispatch& dispatch, std::string_view noun, ReplyCheck check)
        : dispatch_(dispatch), noun_(noun), check_(std::move(check)) {}

    asio::awaitable<AttemptOutcome> run_attempt(const Attempt& attempt) override {
        upstream::UpstreamRequest request = build_rung_request(attempt.rung, attempt.header_timeout, dispatch_.client);
        auto response = co_await upstream::send_upstream_request(std::move(request));
        // The flag is false only here, where no response came back. The failures below pass true,
        // because the provider had already answered.
        if (!response) co_return std::unexpected(AttemptFailure{std::move(response.error()), false});
        auto bytes = co_await read_response_body(*response, attempt.deadline, attempt.timeout, noun_);
        if (!bytes) co_return std::unexpected(AttemptFailure{std::move(bytes.error()), true});
        auto value = json::parse_json_value(*bytes);
        if (!value) {
            std::string message(noun_);
            message += " response is not JSON";
            co_return std::unexpected(AttemptFailure{build_malformed_response_failure(std::move(message)), true});
        }
        auto checked = check_(*value);
        if (!checked) co_return std::unexpected(AttemptFailure{std::move(checked.error()), true});
        // Stored only after the check has passed, so a refused reply never lands in reply_.
        reply_ = std::move(*checked);
        co_return AttemptOutcome{};
    }

    // Public so that dispatch_json_reply can move the reply out once the ladder has ended.
    std::optional<CheckedReply> reply_;

private:
    const DirectDispatch& dispatch_;
    // A view, not a copy: the text given as noun must outlive the exchange. The dispatchers pass
    // string literals.
    std::string_view noun_;
    ReplyCheck check_;
};

}  // namespace

asio::awaitable<std::expected<DirectDispatchResult, PublicError>> dispatch_json_reply(const DirectDispatch& dispatch,
                                                                                     const Ladder& ladder,
                                                                                     std::string_view noun,
                                                                                     ReplyCheck check) {
    // Lives in the coroutine frame, so it stays valid while run_ladder, which is handed the object
    // itself, is suspended.
    JsonReplyExchange exchange(dispatch, noun, std::move(check));
    auto depth = co_await run_ladder(ladder, dispatch.raw_key, dispatch.guard, dispatch.deadline, LadderRules{},
                                     exchange);
    if (!depth) co_return std::unexpected(std::move(depth.error()));
    // reply_ is dereferenced without a test, which relies on run_ladder yielding a depth only
    // after an attempt succeeded.
    co_return DirectDispatchResult{std::move(exchange.reply_->usage), std::move(exchange.reply_->body), *depth};
}

// Absent and unusable members both give none, so a caller that must tell them apart asks contains
// first, as the embeddings check does for index.
std::optional<std::uint64_t> unsigned_member(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    if (value == nullptr || !value->is_u64()) return std::nullopt;
    return value->as_u64();
}

}  // namespace cvn::direct
