// Owns the object kept as text and the compact rewrite of a checked value text.
#include "json/text_object.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::json {

namespace {

constexpr std::uint32_t kDropped = UINT32_MAX;

// For n members whose keys key_of(i) gives, the member whose value each position takes when a
// repeated key keeps its first position and its last value (kDropped for the later positions);
// none when no key repeats. Small objects compare pairwise; large ones sort, so a body of a
// million keys costs an index, not a quadratic scan.
template <class KeyOf>
std::optional<std::vector<std::uint32_t>> fold_plan(std::size_t n, KeyOf key_of) {
    std::vector<std::uint32_t> take;
    const auto start = [&] {
        if (take.empty()) {
            take.resize(n);
            std::iota(take.begin(), take.end(), 0u);
        }
    };
    if (n <= 32) {
        for (std::size_t i = 1; i < n; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (key_of(j) != key_of(i)) continue;
                // The first match is the key's first position: an earlier one would have matched.
                start();
                take[j] = static_cast<std::uint32_t>(i);
                take[i] = kDropped;
                break;
            }
        }
    } else {
        std::vector<std::uint32_t> order(n);
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return key_of(a) < key_of(b); });
        for (std::size_t a = 0; a < n;) {
            std::size_t b = a + 1;
            while (b < n && key_of(order[b]) == key_of(order[a])) ++b;
            if (b - a > 1) {
                start();
                take[order[a]] = order[b - 1];
                for (std::size_t x = a + 1; x < b; ++x) take[order[x]] = kDropped;
            }
            a = b;
        }
    }
    if (take.empty()) return std::nullopt;
    return take;
}

// Rewrites checked text into compact text member by member, folding each object's repeated keys
// once the object has been written, so one pass serves however deep the text nests.
class CompactWriter {
public:
    CompactWriter(std::string_view text, std::string& out) : r_(text), out_(out) {}

    void value(std::size_t depth) {
        const int c = r_.peek_ws();
        switch (c) {
            case 'n':
            case 't':
            case 'f': {
                const std::string_view literal = c == 'n' ? "null" : c == 't' ? "true" : "false";
                r_.eat();
                (void)r_.parse_ident(literal.substr(1));
                out_.append(literal);
                return;
            }
            case '"': {
                r_.eat();
                auto s = r_.parse_string();
                write_json_string(s ? *s : std::string_view(), out_);
                return;
            }
            case '[': {
                r_.eat();
                out_.push_back('[');
                bool first = true;
                bool wrote = false;
                for (;;) {
                    auto more = r_.next_element(first);
                    if (!more || !*more) break;
                    if (wrote) out_.push_back(',');
                    wrote = true;
                    value(depth + 1);
                }
                (void)r_.end_seq();
                out_.push_back(']');
                return;
            }
            case '{': object(depth); return;
            default: break;
        }
        if (auto n = r_.parse_number()) serialize_json_value(n->value(), out_);
    }

private:
    // Offsets from the object's opening brace in out_.
    struct Written {
        std::uint32_t key_at, key_end, value_end;
    };

    void object(std::size_t depth) {
        r_.eat();
        const std::size_t start = out_.size();
        out_.push_back('{');
        while (levels_.size() <= depth) levels_.emplace_back();
        std::vector<Written>& members = levels_[depth];  // a deque: deeper levels never move it
        members.clear();
        const auto at = [&] { return static_cast<std::uint32_t>(out_.size() - start); };
        bool first = true;
        for (;;) {
            auto key = r_.next_member(first);
            if (!key || !*key) break;
            if (!members.empty()) out_.push_back(',');
            Written w{at(), 0, 0};
            write_json_string(**key, out_);
            w.key_end = at();
            out_.push_back(':');
            value(depth + 1);
            w.value_end = at();
            members.push_back(w);
        }
        (void)r_.end_map();
        // Escaping is one-to-one, so keys compare as written.
        const auto key_of = [&](std::size_t i) {
            return std::string_view(out_).substr(start + members[i].key_at, members[i].key_end - members[i].key_at);
        };
        if (auto take = fold_plan(members.size(), key_of)) {
            const std::string written = out_.substr(start);
            out_.resize(start + 1);
            bool wrote = false;
            for (std::size_t i = 0; i < members.size(); ++i) {
                if ((*take)[i] == kDropped) continue;
                const Written& from = members[(*take)[i]];
                if (wrote) out_.push_back(',');
                wrote = true;
                out_.append(written, members[i].key_at, members[i].key_end - members[i].key_at);
                out_.append(written, from.key_end, from.value_end - from.key_end);  // ':' and the value
            }
        }
        out_.push_back('}');
    }

    TextReader r_;
    std::string& out_;
    std::deque<std::vector<Written>> levels_;
};

}  // namespace

void append_compact_json(std::string_view checked, std::string& out) {
    CompactWriter(checked, out).value(0);
}

std::optional<TextObject> TextObject::read(std::string_view text) {
    TextReader r(text);
    r.set_checked_skips(true);
    if (r.peek_ws() != '{' || !r.enter()) return std::nullopt;
    r.eat();
    TextObject o;
    bool first = true;
    for (;;) {
        auto key = r.next_member(first);
        if (!key) return std::nullopt;
        if (!*key) break;
        std::string_view k = **key;
        // A key read without an escape is a view of the text itself; any other is decoded apart.
        if (k.data() < text.data() || k.data() >= text.data() + text.size()) k = o.decoded_keys_.emplace_back(k);
        r.peek_ws();
        const char* begin = r.rest().data();
        if (!r.skip_value()) return std::nullopt;
        o.members_.push_back({k, std::string_view(begin, static_cast<std::size_t>(r.rest().data() - begin))});
    }
    if (!r.end_map()) return std::nullopt;
    r.leave();
    if (!r.finish()) return std::nullopt;
    o.fold();
    return o;
}

void TextObject::fold() {
    auto take = fold_plan(members_.size(), [this](std::size_t i) { return members_[i].key; });
    if (!take) return;
    std::vector<Member> folded;
    folded.reserve(members_.size());
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if ((*take)[i] != kDropped) folded.push_back({members_[i].key, members_[(*take)[i]].value});
    }
    members_ = std::move(folded);
}

std::size_t TextObject::find(std::string_view key) const noexcept {
    for (std::size_t i = 0; i < members_.size(); ++i)
        if (members_[i].key == key) return i;
    return npos;
}

void TextObject::remove(std::size_t i) {
    if (i + 1 != members_.size()) members_[i] = members_.back();
    members_.pop_back();
}

void TextObject::set(std::string_view key, std::string_view checked) {
    if (const std::size_t i = find(key); i != npos) {
        members_[i].value = checked;
    } else {
        members_.push_back({key, checked});
    }
}

void TextObject::write(std::string& out) const {
    out.push_back('{');
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_json_string(members_[i].key, out);
        out.push_back(':');
        append_compact_json(members_[i].value, out);
    }
    out.push_back('}');
}

}  // namespace cvn::json
