// A JSON value read from text and kept as that text until something needs its tree: a member the
// data plane mostly passes on (a rung's provider payload, sent as its signed body) then costs a
// copy of its bytes instead of a tree of allocations. The text was checked as a parse checks it,
// so the tree built from it later is the one an eager parse would have built.
//
// The tree is built on first use through a const reference; like the record that holds it, a
// deferred value is used on one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace cvn::json {

class DeferredValue {
public:
    DeferredValue() noexcept = default;  // null
    explicit DeferredValue(Value v) noexcept : tree_(std::move(v)) {}
    DeferredValue& operator=(Value v) noexcept {
        tree_ = std::move(v);
        text_.clear();
        built_ = true;
        slots_.clear();
        indexed_ = false;
        return *this;
    }
    // `text` must be one value exactly as TextReader::read_value_text returns it.
    [[nodiscard]] static DeferredValue from_checked_text(std::string_view text);
    // Reads one value at r as TextReader::read_value_text does (its errors are the parse's),
    // noting where an object's members lie, so that members() finds them without a scan.
    [[nodiscard]] static Result<DeferredValue> read(TextReader& r);

    // The tree, built at the first call.
    [[nodiscard]] const Value& get() const;
    operator const Value&() const { return get(); }  // NOLINT(google-explicit-constructor)
    [[nodiscard]] bool is_null() const noexcept { return built_ ? tree_.is_null() : text_ == "null"; }
    [[nodiscard]] const Object* if_object() const { return get().if_object(); }
    [[nodiscard]] const Value* find(std::string_view key) const { return get().find(key); }

    // The members named by `keys` of an object value, as the tree holds them (a repeated key's
    // last value), read from the text without building the tree: out[i] for keys[i], none where
    // absent or when the value is no object. out has keys.size() elements.
    void members(std::span<const std::string_view> keys, std::span<std::optional<Value>> out) const;

    friend bool operator==(const DeferredValue& a, const DeferredValue& b) { return a.get() == b.get(); }

private:
    // A member of the text's object: its key (unescaped in the text) and its value's text.
    struct Slot {
        std::uint32_t key_at, key_size, value_at, value_size;
    };

    mutable std::string text_;  // the value while built_ is false
    mutable Value tree_;
    mutable bool built_ = true;
    // Every member of the text's object, when indexed_ is set (no key escaped); else members()
    // scans the text.
    std::vector<Slot> slots_;
    bool indexed_ = false;
};

}  // namespace cvn::json
