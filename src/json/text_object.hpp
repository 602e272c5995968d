// A JSON object read from its text without building its tree: each member's key decoded and its
// value kept as its own text. A route that picks a few members out of a client's body then costs
// a small multiple of the body, where a tree of its values costs tens of times its size; what it
// forwards is written back as exactly the compact text a parse and a write would give.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::json {

// Appends the compact text of the value whose text is `checked`, one value a parse accepts (as
// TextObject::value gives it, under 512 MiB): exactly what serialize_json_value appends for
// parse_json_value(checked), a repeated key folded as the parse folds it.
void append_compact_json(std::string_view checked, std::string& out);

class TextObject {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // The object of `text` as parse_json_value reads it: it accepts the same texts (lone
    // surrogates, depth and all), and a repeated key keeps its first position with its last
    // value. None when the text is not JSON or not an object. Views into `text`, which must
    // outlive the object.
    [[nodiscard]] static std::optional<TextObject> read(std::string_view text);

    [[nodiscard]] std::size_t size() const noexcept { return members_.size(); }
    [[nodiscard]] std::string_view key(std::size_t i) const noexcept { return members_[i].key; }
    // The member's value as its text, checked.
    [[nodiscard]] std::string_view value(std::size_t i) const noexcept { return members_[i].value; }
    [[nodiscard]] std::size_t find(std::string_view key) const noexcept;

    // As json::Object: removing moves the last member into the hole; setting a present key
    // replaces its value in place, an absent one is appended. `checked` must outlive the object.
    void remove(std::size_t i);
    void set(std::string_view key, std::string_view checked);

    // The compact text of the object, as serialize_json_value writes it.
    void write(std::string& out) const;

private:
    struct Member {
        std::string_view key;
        std::string_view value;
    };
    void fold();

    std::vector<Member> members_;
    std::deque<std::string> decoded_keys_;  // the keys the text escaped
};

}  // namespace cvn::json
