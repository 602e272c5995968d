// Owns the deferred tree of a value kept as its text.
#include "json/deferred.hpp"

#include "json/reader.hpp"

namespace cvn::json {

DeferredValue DeferredValue::from_checked_text(std::string_view text) {
    DeferredValue d;
    d.text_.assign(text);
    d.built_ = false;
    return d;
}

Result<DeferredValue> DeferredValue::read(TextReader& r) {
    if (r.peek_ws() != '{') {
        auto text = r.read_value_text();
        if (!text) return std::unexpected(std::move(text.error()));
        return from_checked_text(*text);
    }
    // The object's own steps are the parse's (the same calls, so the same errors); each member's
    // value is read as its text.
    const char* start = r.rest().data();
    if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
    r.eat();
    DeferredValue d;
    d.built_ = false;
    d.indexed_ = true;
    d.slots_.reserve(8);  // a provider payload's usual members, in one allocation
    const auto at = [&](const char* p) { return static_cast<std::uint32_t>(p - start); };
    bool first = true;
    for (;;) {
        auto key = r.next_member(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        // A key read without an escape is a view of the text itself.
        const std::string_view k = **key;
        const auto address = reinterpret_cast<std::uintptr_t>(k.data());
        const bool plain = address >= reinterpret_cast<std::uintptr_t>(start) &&
                           address < reinterpret_cast<std::uintptr_t>(r.rest().data());
        Slot slot{plain ? at(k.data()) : 0, static_cast<std::uint32_t>(k.size()), 0, 0};
        auto value = r.read_value_text();
        if (!value) return std::unexpected(std::move(value.error()));
        slot.value_at = at(value->data());
        slot.value_size = static_cast<std::uint32_t>(value->size());
        if (!plain) d.indexed_ = false;
        if (d.indexed_) d.slots_.push_back(slot);
    }
    if (auto s = r.end_map(); !s) return std::unexpected(std::move(s.error()));
    r.leave();
    const std::size_t size = static_cast<std::size_t>(r.rest().data() - start);
    // Offsets are kept in 32 bits; a larger text is scanned instead.
    if (!d.indexed_ || size > 0xFFFFFFFFu) {
        d.indexed_ = false;
        d.slots_.clear();
    }
    d.text_.assign(start, size);
    return d;
}

const Value& DeferredValue::get() const {
    if (!built_) {
        // Checked when it was read (at a depth no deeper than the whole text allows), so it parses.
        if (auto v = parse_json_value(text_)) tree_ = std::move(*v);
        std::string().swap(text_);
        built_ = true;
        // slots_ describe text_, which is gone; only the tree answers now.
    }
    return tree_;
}

void DeferredValue::members(std::span<const std::string_view> keys, std::span<std::optional<Value>> out) const {
    for (auto& o : out) o.reset();
    if (built_) {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (const Value* v = tree_.find(keys[i])) out[i] = *v;
        return;
    }
    if (indexed_) {
        for (const Slot& slot : slots_) {
            const std::string_view key(text_.data() + slot.key_at, slot.key_size);
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (keys[i] != key) continue;
                if (auto v = parse_json_value(std::string_view(text_.data() + slot.value_at, slot.value_size)))
                    out[i] = std::move(*v);
            }
        }
        return;
    }
    TextReader r(text_);
    if (r.peek_ws() != '{' || !r.enter()) return;
    r.eat();
    bool first = true;
    for (;;) {
        auto key = r.next_member(first);
        if (!key || !*key) return;
        std::size_t hit = keys.size();
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == **key) hit = i;
        if (hit == keys.size()) {
            if (!r.skip_value()) return;
            continue;
        }
        auto text = r.read_value_text();
        if (!text) return;
        if (auto v = parse_json_value(*text)) out[hit] = std::move(*v);
    }
}

}  // namespace cvn::json
