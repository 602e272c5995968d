// Synthetic Messages events of the gateway's web search and tool-search rounds.
#include "encode_messages/hosted.hpp"

#include <string>
#include <utility>

#include "encode.hpp"
#include "json/writer.hpp"

namespace cvn::encode_messages {

namespace {

// Turns one finished hosted call into the four events a provider's own server tool would give:
// start, arguments, completion, result. They share one index and one call id, and the order
// matters because a tool has to be started before its arguments or completion can refer to it.
void push_server_tool_events(std::vector<events::ProviderEvent>& out, std::uint32_t index, const std::string& id,
                             std::string_view name, std::string input, std::string result) {
    out.emplace_back(events::ServerToolUseStarted{index, id, std::string(name)});
    // The delta takes input as it stands because the same text is moved into the completed call
    // below; moving it here would leave raw_arguments without the streamed text.
    out.emplace_back(events::ServerToolArgumentsDelta{index, input});
    events::CompletedToolCall call;
    call.call_id = id;
    call.name = std::string(name);
    call.raw_arguments = std::move(input);
    out.emplace_back(events::ServerToolUseCompleted{index, std::move(call)});
    out.emplace_back(events::ServerToolResult{index, std::move(result)});
}

// A declared name is used only when it starts with "tool_search"; a name such as "my_search" falls
// through to the choice by search kind. A pattern without a query gives the regex name; a query,
// both, or neither gives the bm25 name. The returned view may point into the round, so the round
// must outlive it.
std::string_view tool_search_name(const records::ToolSearchRound& round) noexcept {
    if (round.declared_name && round.declared_name->starts_with("tool_search")) return *round.declared_name;
    if (round.pattern && !round.query) return "tool_search_tool_regex";
    return "tool_search_tool_bm25";
}

}  // namespace

// Builds the input and result objects first, then serializes both to text, since the events carry
// JSON strings. A search without sources still yields all four events, with an empty content
// array.
std::vector<events::ProviderEvent> build_web_search_message_blocks(const records::WebSearchAdmission& web_search,
                                                                   std::string_view request_id) {
    // The same id goes into the call and into the result's tool_use_id; that link is how a client
    // pairs the two blocks.
    const std::string id = encode::derive_prefixed_id("srvtoolu", request_id);
    json::Object input;
    input.insert_new("query", json::Value(web_search.query));
    json::Array content;
    content.reserve(web_search.results.size());
    for (const auto& source : web_search.results) {
        json::Object entry;
        entry.reserve(5);
        entry.insert_new("type", json::Value("web_search_result"));
        entry.insert_new("url", json::Value(source.url));
        entry.insert_new("title", json::Value(source.title));
        entry.insert_new("encrypted_content", json::Value(""));
        entry.insert_new("page_age", json::Value());
        content.emplace_back(std::move(entry));
    }
    json::Object result;
    result.insert_new("type", json::Value("web_search_tool_result"));
    result.insert_new("tool_use_id", json::Value(id));
    result.insert_new("content", json::Value(std::move(content)));
    std::vector<events::ProviderEvent> out;
    out.reserve(4);
    push_server_tool_events(out, kWebSearchBlockIndex, id, "web_search",
                            json::serialize_json_value(json::Value(std::move(input))),
                            json::serialize_json_value(json::Value(std::move(result))));
    return out;
}

// The index keeps the rounds of one request apart: for request "r1", round 2 gives
// "r1:tool_search:2". The web search derives its id from the bare request id, so its seed differs
// from these as well.
std::string tool_search_round_seed(std::string_view request_id, std::size_t index) {
    std::string seed(request_id);
    seed += ":tool_search:";
    seed += std::to_string(index);
    return seed;
}

json::Object tool_search_round_input(const records::ToolSearchRound& round, std::string_view query_key) {
    json::Object input;
    // A query wins over a pattern, the same test tool_search_name makes, so the name and the input
    // shown for a round agree unless the round declared its own name.
    if (round.pattern && !round.query) {
        input.insert_new("pattern", json::Value(*round.pattern));
    } else {
        input.insert_new(std::string(query_key), json::Value(round.query.value_or(std::string())));
    }
    return input;
}

std::vector<events::ProviderEvent> build_tool_search_message_blocks(std::span<const records::ToolSearchRound> rounds,
                                                                    std::string_view request_id) {
    std::vector<events::ProviderEvent> out;
    // Room for the four events push_server_tool_events appends per round.
    out.reserve(rounds.size() * 4);
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const records::ToolSearchRound& round = rounds[i];
        const std::string id = encode::derive_prefixed_id("srvtoolu", tool_search_round_seed(request_id, i));
        json::Object input = tool_search_round_input(round, "query");
        json::Array references;
        references.reserve(round.matched.size());
        // A round that matched nothing still reports its result, with an empty tool_references
        // array.
        for (const auto& name : round.matched) {
            json::Object reference;
            reference.insert_new("type", json::Value("tool_reference"));
            reference.insert_new("tool_name", json::Value(name));
            references.emplace_back(std::move(reference));
        }
        json::Object content;
        content.insert_new("type", json::Value("tool_search_tool_search_result"));
        content.insert_new("tool_references", json::Value(std::move(references)));
        json::Object result;
        result.insert_new("type", json::Value("tool_search_tool_result"));
        result.insert_new("tool_use_id", json::Value(id));
        result.insert_new("content", json::Value(std::move(content)));
        // Round 0 gets 4294967294 and round 2 gets 4294967292. Counting down from one below the
        // web search index keeps hosted blocks from sharing an index with each other.
        push_server_tool_events(out, kFirstToolSearchBlockIndex - static_cast<std::uint32_t>(i), id,
                                tool_search_name(round), json::serialize_json_value(json::Value(std::move(input))),
                                json::serialize_json_value(json::Value(std::move(result))));
    }
    return out;
}

// Assigns the whole member, so it has to run before insert_tool_search_server_tool_use when both
// counts are wanted; run after it, this would drop the tool-search count.
void insert_web_search_server_tool_use(json::Value& usage, std::uint32_t count) {
    json::Object* object = usage.if_object();
    if (!object) return;
    json::Object counts;
    counts.insert_new("web_search_requests", json::Value(count));
    object->insert("server_tool_use", json::Value(std::move(counts)));
}

// Adds to the counts already there, so a web search count set earlier stays beside the new one.
void insert_tool_search_server_tool_use(json::Value& usage, std::uint32_t count) {
    json::Object* object = usage.if_object();
    if (!object) return;
    json::Value* member = object->find("server_tool_use");
    if (!member) member = &object->insert_new("server_tool_use", json::Value(json::Object()));
    // An existing server_tool_use that is not an object is left unchanged.
    if (json::Object* counts = member->if_object()) counts->insert("tool_search_requests", json::Value(count));
}

}  // namespace cvn::encode_messages
