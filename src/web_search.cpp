/*
 * Locates where an answer text cites its search sources and reports each place as a url_citation
 * object. The builder gathers byte ranges first, from literal urls and then from bracketed
 * numbers, sorts them by start, and only then turns the offsets into character indexes. The
 * candidates point into the caller's source list, so that list must stay unchanged until the array
 * is built. The Chat entry point runs the same builder over the first choice's message and then
 * updates the usage counts in place.
 */
#include "web_search.hpp"

#include <algorithm>

#include "encode.hpp"
#include "rejection_shapes.hpp"

namespace cvn::web_search {
namespace {

struct Candidate {
    std::size_t start = 0;  // byte offsets until converted
    std::size_t end = 0;
    const records::WebSearchSource* source = nullptr;
};

// Byte offsets of the character starts, to turn a byte offset into a character index.
std::vector<std::size_t> character_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and start no character, so "aéb" gives
        // the starts 0, 1 and 3.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    return starts;
}

// Counts the characters that start before `byte`. An exclusive end works too, even at the end of
// the text: in "é[1]" the marker's bytes 2 to 6 become the indexes 1 to 4.
std::uint64_t character_index(const std::vector<std::size_t>& starts, std::size_t byte) {
    return static_cast<std::uint64_t>(std::lower_bound(starts.begin(), starts.end(), byte) - starts.begin());
}

// 1 to 999 written in decimal digits only (leading zeros too), else 0.
std::size_t reference_number(std::string_view piece) {
    if (piece.empty()) return 0;
    std::size_t n = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::size_t>(c - '0');
        // Stopping here also keeps `n` from overflowing on a long run of digits.
        if (n > 999) return 0;  // more digits only make it larger
    }
    return n;
}

// Appends one candidate per usable number, so "[2, 1]" gives two with the same range, in the order
// written.
void find_markers(std::string_view text, const std::vector<records::WebSearchSource>& sources,
                  std::vector<Candidate>& out) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = text.find('[', from);
        if (open == std::string_view::npos) return;
        const std::size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos) return;
        const std::string_view inner = text.substr(open + 1, close - open - 1);
        // A rejected bracket resumes just inside itself, so "[see [1]]" still yields the inner
        // marker at bytes 5 to 8.
        from = open + 1;
        if (inner.empty() || inner.find_first_not_of(" ,0123456789") != std::string_view::npos) continue;
        bool any = false;
        std::size_t piece_start = 0;
        for (;;) {
            const std::size_t comma = inner.find(',', piece_start);
            const std::size_t length = comma == std::string_view::npos ? std::string_view::npos : comma - piece_start;
            const std::string_view piece = rejection_shapes::trim_unicode(inner.substr(piece_start, length));
            if (const std::size_t n = reference_number(piece); n != 0) {
                // Set even when the number names no usable source: with two sources, "[1, 5]" is a
                // marker that cites only the first.
                any = true;
                if (n <= sources.size() && !sources[n - 1].url.empty()) {
                    out.push_back(Candidate{open, close + 1, &sources[n - 1]});
                }
            }
            if (comma == std::string_view::npos) break;
            piece_start = comma + 1;
        }
        if (any) from = close + 1;
    }
}

json::Object annotation(const Candidate& c, std::uint64_t start, std::uint64_t end, bool flat) {
    if (flat) {
        return json::Object{{"type", "url_citation"},
                            {"url", c.source->url},
                            {"title", c.source->title},
                            {"start_index", start},
                            {"end_index", end}};
    }
    return json::Object{{"type", "url_citation"},
                        {"url_citation", json::Object{{"url", c.source->url},
                                                      {"title", c.source->title},
                                                      {"start_index", start},
                                                      {"end_index", end}}}};
}

}  // namespace

json::Array build_web_search_annotations(std::string_view text, const std::vector<records::WebSearchSource>& sources,
                                         bool flat) {
    std::vector<Candidate> candidates;
    for (const records::WebSearchSource& source : sources) {
        // An empty url would match everywhere without moving the search forward, so the loop below
        // would never end.
        if (source.url.empty()) continue;
        // Matches of one source never overlap, but those of different sources can: a url that is a
        // prefix of another is also cited inside it.
        for (std::size_t at = text.find(source.url); at != std::string_view::npos;
             at = text.find(source.url, at + source.url.size())) {
            candidates.push_back(Candidate{at, at + source.url.size(), &source});
        }
    }
    find_markers(text, sources, candidates);
    // Stability keeps equal starts in the order found: source order for urls, written order for
    // the numbers of one marker.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.start < b.start; });

    const std::vector<std::size_t> starts = character_starts(text);
    json::Array out;
    out.reserve(candidates.size());
    for (const Candidate& c : candidates) {
        out.emplace_back(annotation(c, character_index(starts, c.start), character_index(starts, c.end), flat));
    }
    return out;
}

void apply_hosted_tools_to_chat_body(json::Value& body, const std::optional<records::WebSearchAdmission>& web_search,
                                     std::uint32_t tool_search_requests) {
    json::Object* object = body.if_object();
    if (!object) return;
    if (web_search) {
        json::Value* choices = object->find("choices");
        json::Array* list = choices ? choices->if_array() : nullptr;
        json::Object* first = list && !list->empty() ? list->front().if_object() : nullptr;
        json::Value* message = first ? first->find("message") : nullptr;
        if (message) {
            const json::Value* content = message->find("content");
            const std::string* text = content ? content->if_string() : nullptr;
            // Content that is absent or not a string counts as empty text, which gives an empty
            // array. The array is built before the insert because `text` points into the message
            // being changed.
            json::Array annotations = build_web_search_annotations(text ? *text : std::string_view(), web_search->results,
                                                                   false);
            if (json::Object* m = message->if_object()) m->insert("annotations", json::Value(std::move(annotations)));
            if (json::Value* usage = object->find("usage")) encode::insert_web_search_usage_details(*usage, web_search);
        }
    }
    if (json::Value* usage = object->find("usage")) encode::insert_tool_search_usage_details(*usage, tool_search_requests);
}

}  // namespace cvn::web_search
