// The tool-search round: its argument, the two reply forms, and the settlement of the attempt
// that made the calls.
#include "waterfall/search_round.hpp"

#include "control_plane.hpp"
#include "encode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "waterfall/request.hpp"

namespace cvn::waterfall {
namespace asio = boost::asio;
using json::Content;
using records::Failure;
using records::ToolSearchRound;

namespace {

// Being constexpr, the method name is resolved at compile time, not for each round.
constexpr std::string_view kToolSearchRoundMethod = control_plane_method("tool_search_round");

// The member's value when the object holds it once; none when absent; an error when repeated.
struct Member {
    const Content* value = nullptr;
    bool repeated = false;
};

// The result points into `members`, so the parsed content must outlive it. The scan runs to the
// end instead of stopping at the first hit, because only that reveals a repeated key.
Member find_member(const json::ContentMembers& members, std::string_view key) {
    Member out;
    for (const json::ContentMember& m : members) {
        if (m.key != key) continue;
        if (out.value) out.repeated = true;
        out.value = &m.value;
    }
    return out;
}

// None means only "not a refusal": read_round_reply then tries the same content as an accepted
// reply.
std::optional<ToolSearchRefusal> read_refusal(const Content& content) {
    const json::ContentMembers* members = content.if_object();
    if (!members) return std::nullopt;
    const Member failure = find_member(*members, "inspection_failure");
    const Member rounds = find_member(*members, "rounds");
    // Both members are required, since `rounds` alone also occurs in an accepted reply.
    if (!failure.value || !rounds.value || failure.repeated || rounds.repeated) return std::nullopt;
    auto read_failure = records::read_failure(records::Input::buffered(*failure.value));
    // Two checks: the read may fail, or it may succeed and yield no failure. Neither makes a
    // refusal.
    if (!read_failure || !*read_failure) return std::nullopt;
    auto read_rounds = records::read_buffered_tool_search_rounds(records::Input::buffered(*rounds.value));
    if (!read_rounds) return std::nullopt;
    return ToolSearchRefusal{std::move(**read_failure), std::move(*read_rounds)};
}

std::optional<ToolSearchReply> read_reply(const Content* wire, const Content* rounds, const Content* exhausted) {
    // The deployment wire is the one mandatory part, as the next dial needs it.
    if (!wire) return std::nullopt;
    auto read_wire = records::read_buffered_deployment_wire(*wire);
    if (!read_wire) return std::nullopt;
    ToolSearchReply reply;
    reply.wire = std::move(*read_wire);
    // Absent and null mean the same here and leave the reply's default, while a malformed value
    // rejects the whole reply. `exhausted` follows the same rule.
    if (rounds && !rounds->is_null()) {
        auto read_rounds = records::read_buffered_tool_search_rounds(records::Input::buffered(*rounds));
        if (!read_rounds) return std::nullopt;
        reply.rounds = std::move(*read_rounds);
    }
    if (exhausted && !exhausted->is_null()) {
        const bool* flag = exhausted->if_bool();
        if (!flag) return std::nullopt;
        reply.exhausted = *flag;
    }
    return reply;
}

// An unknown count is written as null, which keeps it apart from a known 0.
json::Value optional_count(const std::optional<std::uint64_t>& count) {
    return count ? json::Value(*count) : json::Value();
}

}  // namespace

std::optional<RoundReply> read_round_reply(std::string_view text) {
    auto content = json::parse_buffered_content(text);
    if (!content) return std::nullopt;
    // Tried first, because the refusal is recognised by `inspection_failure`, a member the
    // accepted form does not look at.
    if (auto refusal = read_refusal(*content)) return RoundReply(std::move(*refusal));
    if (const json::ContentMembers* members = content->if_object()) {
        const Member wire = find_member(*members, "wire");
        const Member rounds = find_member(*members, "rounds");
        const Member exhausted = find_member(*members, "exhausted");
        // A repeated key leaves it open which value was meant, so the reply is rejected instead of
        // picking one. Other members are ignored.
        if (wire.repeated || rounds.repeated || exhausted.repeated) return std::nullopt;
        if (auto reply = read_reply(wire.value, rounds.value, exhausted.value)) return RoundReply(std::move(*reply));
        return std::nullopt;
    }
    if (const json::ContentArray* elements = content->if_array()) {
        // The array form is positional: wire, rounds, exhausted. One to three elements are
        // accepted, so [wire] alone reads like an object with only `wire`, while four elements are
        // refused.
        if (elements->empty() || elements->size() > 3) return std::nullopt;
        // Positions past the end give null, which read_reply treats as an absent member.
        const auto at = [&](std::size_t i) { return i < elements->size() ? &(*elements)[i] : nullptr; };
        if (auto reply = read_reply(at(0), at(1), at(2))) return RoundReply(std::move(*reply));
    }
    return std::nullopt;
}

std::string build_tool_search_round_request(std::string_view request_id, std::uint64_t route_depth,
                                            std::uint32_t round, const std::vector<relay::InterceptedToolCall>& calls,
                                            const std::optional<events::TokenUsage>& usage) {
    json::Array call_list;
    call_list.reserve(calls.size());
    for (const relay::InterceptedToolCall& call : calls) {
        json::Object item;
        item.insert_new("call_id", json::Value(call.call_id));
        item.insert_new("name", json::Value(call.name));
        item.insert_new("arguments", json::Value(call.raw_arguments));
        call_list.push_back(json::Value(std::move(item)));
    }
    // Stays null when usage is unknown, and the key is still written. With usage present, each
    // count is null or a number on its own.
    json::Value usage_value;
    if (usage) {
        json::Object counts;
        counts.insert_new("input_tokens", optional_count(usage->input_tokens));
        counts.insert_new("output_tokens", optional_count(usage->output_tokens));
        counts.insert_new("cached_input_tokens", optional_count(usage->cached_input_tokens));
        counts.insert_new("cache_creation_input_tokens", optional_count(usage->cache_creation_input_tokens));
        counts.insert_new("cache_creation_1h_input_tokens", optional_count(usage->cache_creation_1h_input_tokens));
        counts.insert_new("reasoning_tokens", optional_count(usage->reasoning_tokens));
        usage_value = json::Value(std::move(counts));
    }
    json::Object object;
    object.insert_new("request_id", json::Value(request_id));
    object.insert_new("route_depth", json::Value(route_depth));
    object.insert_new("round", json::Value(round));
    object.insert_new("calls", json::Value(std::move(call_list)));
    object.insert_new("usage", std::move(usage_value));
    return json::serialize_json_value(json::Value(std::move(object)));
}

// Sends the intercepted calls to the control plane and settles the attempt that made them on each
// of three outcomes: an unusable reply and a refusal settle it as failed and final, an accepted
// round as completed and provisional. On success the reply is returned for the next dial;
// otherwise the caller gets a public error. `rounds` gathers the results of all rounds so far and
// is extended here.
asio::awaitable<std::expected<ToolSearchReply, PublicError>> run_tool_search_round(
    const WaterfallRequest& request, settlement::RequestGuard& guard, std::vector<relay::InterceptedToolCall> calls,
    std::vector<std::string> tool_names, std::optional<events::TokenUsage> usage, std::uint64_t route_depth,
    std::uint32_t round, std::vector<ToolSearchRound>& rounds) {
    // Built before any settlement, because `usage` is moved away there.
    std::string argument = build_tool_search_round_request(request.request_id, route_depth, round, calls, usage);
    ControlPlaneReply reply = co_await request.control_plane_caller().call(kToolSearchRoundMethod, std::move(argument));
    // Must come before the reply is looked at: a dropped client makes the call end with an error
    // value, which would otherwise be settled as a failed round.
    co_await stop_if_dropped();
    // A call error and an unreadable text are treated alike; both leave `read` empty.
    std::optional<RoundReply> read = reply ? read_round_reply(*reply) : std::nullopt;
    // Stores the running total, not this round's share: with 2 rounds gathered earlier and 1 in
    // this reply it writes 3. It reads the size when called, so each path calls it after appending
    // and before settling.
    const auto count_rounds = [&] { guard.tool_search_requests = static_cast<std::uint32_t>(rounds.size()); };

    if (!read) {
        count_rounds();
        (void)co_await settlement::settle_request(guard, settlement::SettleOutcome::failed,
                                                  build_failure(records::FailureClass::internal,
                                                                std::string(kToolSearchRoundFailedMessage)),
                                                  std::move(usage), std::move(tool_names), settlement::Finality::final);
        // The settlement's result is ignored on this path, since the answer is the internal error
        // either way.
        co_return std::unexpected(build_internal_public_error());
    }
    if (auto* refusal = std::get_if<ToolSearchRefusal>(&*read)) {
        // Rounds that ran before the refusal are still appended, so they are counted and stay
        // available to the caller.
        for (ToolSearchRound& r : refusal->rounds) rounds.push_back(std::move(r));
        count_rounds();
        // A copy, because the failure is needed twice: settlement takes this one as it is, and the
        // reply's own is sanitized below for the public error.
        Failure failure = refusal->inspection_failure;
        const bool settled =
            co_await settlement::settle_request(guard, settlement::SettleOutcome::failed, std::move(failure),
                                                std::move(usage), std::move(tool_names), settlement::Finality::final);
        // An attempt that could not be settled answers the internal error, which then replaces the
        // refusal's own message.
        if (!settled) co_return std::unexpected(build_internal_public_error());
        co_return std::unexpected(encode::map_stream_failure_to_public_error(
            sanitize_malformed_response_failure(std::move(refusal->inspection_failure))));
    }
    // Refers into `read`, which lives in the coroutine frame and so survives the wait below.
    ToolSearchReply& accepted = std::get<ToolSearchReply>(*read);
    // Copied, not moved, because the reply returned at the end still carries its own rounds.
    rounds.insert(rounds.end(), accepted.rounds.begin(), accepted.rounds.end());
    count_rounds();
    // Provisional, unlike the failure paths: this attempt is complete, but the request goes on
    // with the wire just received.
    const bool settled =
        co_await settlement::settle_request(guard, settlement::SettleOutcome::completed, std::nullopt, std::move(usage),
                                            std::move(tool_names), settlement::Finality::provisional);
    if (!settled) co_return std::unexpected(build_internal_public_error());
    // The explicit move is needed because `accepted` is a reference; without it the reply would be
    // copied.
    co_return std::move(accepted);
}

}  // namespace cvn::waterfall
