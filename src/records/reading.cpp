// Owns the reading rules of the three forms. The text form follows the text reader's grammar
// step by step; an error that was raised without a position (by a record rule rather than the
// grammar) takes the reader's position once the enclosing container has been closed, which is
// where the reader stands when it reports it. Parsed values and buffered content share one
// implementation over the node type.
#include "records/reading.hpp"

#include <limits>

namespace cvn::records {

using json::Content;
using json::ContentMember;
using json::ContentMembers;
using json::Found;
using json::Syntax;
using json::TextReader;
using json::Value;

namespace {

// These overload pairs hide the difference between the two node types, so one generic lambda can
// serve parsed values and buffered content alike.
Found found_in(const Value& v) { return Found::of(v); }
Found found_in(const Content& c) { return json::found_of(c); }
// Both overloads return an independent value: the first copies the tree, the second converts it.
Value value_of(const Value& v) { return v; }
Value value_of(const Content& c) { return json::to_value(c); }
Content content_of(const Value& v) { return json::to_content(v); }
Content content_of(const Content& c) { return c; }

// An owned node's children are owned too: the whole tree came in mutable (Input::owned).
Input node_input(const Value& v, Form f) {
    if (f == Form::owned) return Input::owned(const_cast<Value&>(v));
    // The form is handed down unchanged, so that an error deep in a tree is worded as it would be
    // at the top; too_many picks its text by form.
    return f == Form::value ? Input::value(v) : Input::buffered(v);
}

// The node of an owned input, to move from; null for the other forms.
Value* owned_node(const Value& v, Form f) { return f == Form::owned ? &const_cast<Value&>(v) : nullptr; }
// Buffered content is not moved from, so callers get null here and fall back to copying.
Value* owned_node(const Content&, Form) { return nullptr; }
Input node_input(const Content& c, Form) { return Input::buffered(c); }

// Runs f on the input's node: f(TextReader&) for text, f(node, form) otherwise.
template <class T, class F, class G>
T dispatch(Input in, F&& text, G&& node) {
    // The order matters: the content node is dereferenced without a check, which holds only once
    // the text reader and the value node are both ruled out. The form goes along because a Value
    // node can be plain, owned or buffered.
    if (TextReader* r = in.text_reader()) return text(*r);
    if (const Value* v = in.value_node()) return node(*v, in.form());
    return node(*in.content_node(), in.form());
}

// The bare unexpected converts to whichever Result or Status the caller returns, so one helper
// serves the functions of this unit.
std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The value at the reader's position, for a rule that accepts only the given leading byte:
// EOF and other values become the matching errors.
Error text_mismatch(TextReader& r, int c, std::string_view expected) {
    // The byte c has been peeked but not consumed, so the reader still stands on the offending
    // value and can describe it. A negative c means the text has ended.
    if (c < 0) return r.peek_error(Syntax::eof_while_parsing_value);
    return r.invalid_type_here(expected);
}

// Closes a container the record reader opened: the close step runs even after a failure
// (it moves the reader), and the first error wins; an unpositioned one takes the position.
Status close_text(TextReader& r, Status body, bool map) {
    // The close step must come before the body's error is fixed, since it moves the reader. For a
    // missing field in "{}" the position reported is thus the one after the brace has been
    // handled.
    Status end = map ? r.end_map() : r.end_seq();
    // This pairs with the enter() of the caller and runs on success and failure alike, or the
    // nesting count would drift. Callers therefore come here only after enter() has succeeded.
    r.leave();
    if (!body) {
        Error e = std::move(body.error());
        r.fix(e);
        return fail(std::move(e));
    }
    // A good body can still fail here: fixed-size array readers stop after their last element and
    // leave it to the close step to refuse a surplus one.
    if (!end) return fail(std::move(end.error()));
    return {};
}

// For the head "struct PlanCheck" and 5 this gives "struct PlanCheck with 5 elements"; for 1 the
// noun is singular.
std::string elements_text(std::string_view head, std::size_t n) {
    std::string s(head);
    s += " with ";
    s += std::to_string(n);
    s += n == 1 ? " element" : " elements";
    return s;
}

std::string in_sequence_text(std::size_t n) {
    return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

// Too many elements after a fixed-size read, value and buffered forms.
Error too_many(Form f, std::size_t length, std::size_t consumed) {
    // For three elements where two are wanted, the value and owned forms report length 3 against
    // "fewer elements in array", the buffered form length 3 against "2 elements in sequence".
    if (f == Form::value || f == Form::owned) return json::invalid_length(length, "fewer elements in array");
    return json::invalid_length(length, in_sequence_text(consumed));
}

// A string of the text decoded into `out`.
Status read_text_string(TextReader& r, std::string& out) {
    // The opening quote is eaten here because the string parser starts at the first character
    // after it.
    const int c = r.peek_ws();
    if (c != '"') return fail(text_mismatch(r, c, "a string"));
    r.eat();
    return r.parse_string_into(out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scalars

Result<std::string> read_string(Input in) {
    // Text is decoded, an owned string is moved out and other nodes are copied, so an owned input
    // is good for one successful read only.
    return dispatch<Result<std::string>>(
        in,
        [](TextReader& r) -> Result<std::string> {
            std::string s;
            if (auto read = read_text_string(r, s); !read) return fail(std::move(read.error()));
            return s;
        },
        [](const auto& n, Form f) -> Result<std::string> {
            if (Value* owned = owned_node(n, f)) {
                // Moving leaves the node's string in a moved-from state. A node of another kind is
                // left untouched and falls through to the type error below.
                if (owned->is_string()) return std::move(owned->as_string());
            }
            if (const std::string* s = n.if_string()) return *s;
            return fail(json::invalid_type(found_in(n), "a string"));
        });
}

Result<bool> read_bool(Input in) {
    return dispatch<Result<bool>>(
        in,
        [](TextReader& r) -> Result<bool> {
            const int c = r.peek_ws();
            // The first letter decides the word and is consumed, so only the remaining letters are
            // compared. The letter stays in c and later gives the result.
            if (c == 't' || c == 'f') {
                r.eat();
                if (auto s = r.parse_ident(c == 't' ? "rue" : "alse"); !s) return fail(std::move(s.error()));
                return c == 't';
            }
            return fail(text_mismatch(r, c, "a boolean"));
        },
        [](const auto& n, Form) -> Result<bool> {
            if (const bool* b = n.if_bool()) return *b;
            return fail(json::invalid_type(found_in(n), "a boolean"));
        });
}

namespace {

// Splits refusals in two: an integer outside the range is a wrong value, anything else a wrong
// type. With a maximum of 65535, 70000 and -1 are invalid values, while a fraction or a string is
// an invalid type.
Result<std::uint64_t> check_unsigned(const Found& f, std::uint64_t max, std::string_view expected) {
    switch (f.kind) {
        case Found::Kind::unsigned_integer:
            if (f.u > max) return fail(json::invalid_value(f, expected));
            return f.u;
        case Found::Kind::signed_integer: return fail(json::invalid_value(f, expected));
        default: return fail(json::invalid_type(f, expected));
    }
}

}  // namespace

Result<std::uint64_t> read_unsigned(Input in, std::uint64_t max, std::string_view expected) {
    return dispatch<Result<std::uint64_t>>(
        in,
        [&](TextReader& r) -> Result<std::uint64_t> {
            const int c = r.peek_ws();
            // A minus sign is let through although no negative number can pass: the number is then
            // parsed whole and the error can name it, instead of stopping at the sign.
            if (c == '-' || (c >= '0' && c <= '9')) {
                auto n = r.parse_number();
                if (!n) return fail(std::move(n.error()));
                auto v = check_unsigned(n->found(), max, expected);
                // The range check knows nothing of the text, so its error gets the reader's
                // position here, after the number.
                if (!v) return fail(r.fixed(std::move(v.error())));
                return v;
            }
            return fail(text_mismatch(r, c, expected));
        },
        [&](const auto& n, Form) -> Result<std::uint64_t> { return check_unsigned(found_in(n), max, expected); });
}

// The maximum passed down makes the narrowing cast lossless: 65535 is kept and 65536 has already
// failed.
Result<std::uint16_t> read_u16(Input in) {
    auto v = read_unsigned(in, 0xFFFF, "u16");
    if (!v) return fail(std::move(v.error()));
    return static_cast<std::uint16_t>(*v);
}

Result<std::uint32_t> read_u32(Input in) {
    auto v = read_unsigned(in, 0xFFFFFFFFu, "u32");
    if (!v) return fail(std::move(v.error()));
    return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t> read_u64(Input in) { return read_unsigned(in, std::numeric_limits<std::uint64_t>::max(), "u64"); }
// Accepts the same range as read_u64; only the type named in errors differs.
Result<std::uint64_t> read_usize(Input in) {
    return read_unsigned(in, std::numeric_limits<std::uint64_t>::max(), "usize");
}

// Integers are accepted and converted. Beyond 2^53 not every integer has an exact double, so
// 9007199254740993 reads as 9007199254740992.
Result<double> read_f64(Input in) {
    return dispatch<Result<double>>(
        in,
        [](TextReader& r) -> Result<double> {
            const int c = r.peek_ws();
            // A number returns from inside the switch; the mismatch below serves the other leading
            // bytes and the end of the text.
            if (c == '-' || (c >= '0' && c <= '9')) {
                auto n = r.parse_number();
                if (!n) return fail(std::move(n.error()));
                switch (n->kind) {
                    case json::Number::Kind::u64: return static_cast<double>(n->u);
                    case json::Number::Kind::i64: return static_cast<double>(n->i);
                    case json::Number::Kind::f64: return n->f;
                }
            }
            return fail(text_mismatch(r, c, "f64"));
        },
        [](const auto& n, Form) -> Result<double> {
            // A node holds its number in one of three kinds, so each is tried in turn before the
            // input is refused.
            if (const double* d = n.if_f64()) return *d;
            if (const std::uint64_t* u = n.if_u64()) return static_cast<double>(*u);
            if (const std::int64_t* i = n.if_i64()) return static_cast<double>(*i);
            return fail(json::invalid_type(found_in(n), "f64"));
        });
}

Result<Value> read_json_value(Input in) {
    return dispatch<Result<Value>>(
        in, [](TextReader& r) { return r.parse_value(); },
        [](const auto& n, Form f) -> Result<Value> {
            // An owned subtree is moved out whole, which spares a deep copy but leaves the source
            // node moved-from. The other forms keep their input intact.
            if (Value* owned = owned_node(n, f)) return std::move(*owned);
            return value_of(n);
        });
}

Result<Content> read_content(Input in) {
    // Unlike read_json_value this does not move from an owned node; parsed values are converted
    // and content is copied.
    return dispatch<Result<Content>>(
        in, [](TextReader& r) { return r.parse_content(); },
        [](const auto& n, Form) -> Result<Content> { return content_of(n); });
}

// Tells whether the input is null, and in the text form consumes it when it is. Otherwise only
// whitespace has been skipped, so the caller can go on to read the value from the same input;
// optional readers rely on this.
Result<bool> take_null(Input in) {
    return dispatch<Result<bool>>(
        in,
        [](TextReader& r) -> Result<bool> {
            // No other JSON value starts with this letter, so a misspelt word is an error rather
            // than a plain "not null".
            if (r.peek_ws() != 'n') return false;
            r.eat();
            if (auto s = r.parse_ident("ull"); !s) return fail(std::move(s.error()));
            return true;
        },
        [](const auto& n, Form) -> Result<bool> { return n.is_null(); });
}

Status read_into(Input in, std::string& out) {
    // Decoded straight into the member: no string made and moved in.
    if (TextReader* r = in.text_reader()) return read_text_string(*r, out);
    // Value and buffered input arrive here; an owned string is moved through to the member without
    // a copy.
    auto v = read_string(in);
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
}

Status read_into(Input in, bool& out) {
    auto v = read_bool(in);
    if (!v) return fail(std::move(v.error()));
    out = *v;
    return {};
}

Status read_into(Input in, std::uint16_t& out) {
    auto v = read_u16(in);
    if (!v) return fail(std::move(v.error()));
    out = *v;
    return {};
}

Status read_into(Input in, std::uint32_t& out) {
    auto v = read_u32(in);
    if (!v) return fail(std::move(v.error()));
    out = *v;
    return {};
}

Status read_into(Input in, std::uint64_t& out) {
    auto v = read_u64(in);
    if (!v) return fail(std::move(v.error()));
    out = *v;
    return {};
}

Status read_into(Input in, double& out) {
    auto v = read_f64(in);
    if (!v) return fail(std::move(v.error()));
    out = *v;
    return {};
}

Status read_into(Input in, Value& out) {
    auto v = read_json_value(in);
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
}

// Text goes to the deferred value's own reader, while the other forms first become a plain value
// that is then assigned. The target is written only after a successful read.
Status read_into(Input in, json::DeferredValue& out) {
    if (TextReader* r = in.text_reader()) {
        auto read = json::DeferredValue::read(*r);
        if (!read) return fail(std::move(read.error()));
        out = std::move(*read);
        return {};
    }
    auto v = read_json_value(in);
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Containers

Status read_seq(Input in, FnRef<Status(Input)> each) {
    // Hands each element in order to the callback and stops at its first failure. In the text form
    // the callback must consume exactly one value, because the next step looks for a comma or the
    // closing bracket.
    return dispatch<Status>(
        in,
        [&](TextReader& r) -> Status {
            const int c = r.peek_ws();
            if (c != '[') return fail(text_mismatch(r, c, "a sequence"));
            // A failure here returns at once, without close_text: the level was not entered and
            // the bracket has not been eaten.
            if (auto s = r.enter(); !s) return s;
            r.eat();
            // The loop runs in a lambda so that each early return inside it still passes through
            // close_text below.
            Status body = [&]() -> Status {
                // The flag is shared by the calls of one container and tells the reader whether a
                // comma must come before the next element.
                bool first = true;
                for (;;) {
                    auto more = r.next_element(first);
                    if (!more) return fail(std::move(more.error()));
                    if (!*more) return {};
                    if (auto s = each(Input::text(r)); !s) return s;
                }
            }();
            return close_text(r, std::move(body), false);
        },
        [&](const auto& n, Form f) -> Status {
            const auto* a = n.if_array();
            if (!a) return fail(json::invalid_type(found_in(n), "a sequence"));
            for (const auto& e : *a)
                if (auto s = each(node_input(e, f)); !s) return s;
            return {};
        });
}

// Passes keys on as they come, repeats included; it is up to the callback whether a second value
// replaces the first or is an error.
Status read_map(Input in, FnRef<Status(std::string_view, Input)> each) {
    return dispatch<Status>(
        in,
        [&](TextReader& r) -> Status {
            const int c = r.peek_ws();
            if (c != '{') return fail(text_mismatch(r, c, "a map"));
            if (auto s = r.enter(); !s) return s;
            r.eat();
            Status body = [&]() -> Status {
                bool first = true;
                // The key is copied into a string of its own, so it stays intact while the
                // callback reads on with the same reader. Declaring it outside the loop lets its
                // storage be reused.
                std::string key;
                for (;;) {
                    auto more = r.next_key(first);
                    if (!more) return fail(std::move(more.error()));
                    if (!*more) return {};
                    r.eat();
                    auto k = r.parse_string();
                    if (!k) return fail(std::move(k.error()));
                    key.assign(*k);
                    if (auto s = r.parse_colon(); !s) return s;
                    if (auto s = each(key, Input::text(r)); !s) return s;
                }
            }();
            return close_text(r, std::move(body), true);
        },
        [&](const auto& n, Form f) -> Status {
            const auto* o = n.if_object();
            if (!o) return fail(json::invalid_type(found_in(n), "a map"));
            for (const auto& m : *o)
                if (auto s = each(m.key, node_input(m.value, f)); !s) return s;
            return {};
        });
}

// Reads exactly n elements, giving the callback each index. Too few and too many are both errors,
// found in different places for text and for nodes.
Status read_tuple(Input in, std::size_t n, FnRef<Status(std::size_t, Input)> each) {
    const std::string expecting = "a tuple of size " + std::to_string(n);
    return dispatch<Status>(
        in,
        [&](TextReader& r) -> Status {
            const int c = r.peek_ws();
            if (c != '[') return fail(text_mismatch(r, c, expecting));
            if (auto s = r.enter(); !s) return s;
            r.eat();
            Status body = [&]() -> Status {
                bool first = true;
                for (std::size_t i = 0; i < n; ++i) {
                    auto more = r.next_element(first);
                    if (!more) return fail(std::move(more.error()));
                    // The length reported is the number of elements found: one element where two
                    // are wanted gives length 1 against "a tuple of size 2".
                    if (!*more) return fail(json::invalid_length(i, expecting));
                    if (auto s = each(i, Input::text(r)); !s) return s;
                }
                // Surplus elements are not looked for here; the close step meets them in place of
                // the bracket.
                return {};
            }();
            return close_text(r, std::move(body), false);
        },
        [&](const auto& node, Form f) -> Status {
            const auto* a = node.if_array();
            if (!a) return fail(json::invalid_type(found_in(node), expecting));
            for (std::size_t i = 0; i < n; ++i) {
                if (i >= a->size()) return fail(json::invalid_length(i, expecting));
                if (auto s = each(i, node_input((*a)[i], f)); !s) return s;
            }
            // Checked last, so an error inside one of the first n elements is reported before the
            // surplus.
            if (a->size() > n) return fail(too_many(f, a->size(), n));
            return {};
        });
}

// ---------------------------------------------------------------------------------------------
// Enumerations

namespace {

// A name that is not in the list gives names.size(), one past the last valid index, which callers
// must test before using the result. The comparison is exact, including case.
std::size_t index_of_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return names.size();
}

// A variant name at the reader's position: a string naming one of `names`.
Result<std::size_t> text_identifier(TextReader& r, std::span<const std::string_view> names) {
    const int c = r.peek_ws();
    if (c != '"') return fail(text_mismatch(r, c, "variant identifier"));
    r.eat();
    auto s = r.parse_string();
    if (!s) return fail(std::move(s.error()));
    const std::size_t i = index_of_name(names, *s);
    // The error is built from the name before the reader moves on, then given the position after
    // the string.
    if (i == names.size()) return fail(r.fixed(json::unknown_variant(*s, names)));
    return i;
}

// The node counterpart of text_identifier; its errors carry no position, since a node has none.
template <class N>
Result<std::size_t> node_identifier(const N& n, std::span<const std::string_view> names) {
    const std::string* s = n.if_string();
    if (!s) return fail(json::invalid_type(found_in(n), "variant identifier"));
    const std::size_t i = index_of_name(names, *s);
    if (i == names.size()) return fail(json::unknown_variant(*s, names));
    return i;
}

}  // namespace

// Accepts a variant either as a plain string or as an object with that name as its single key and
// null as its value, and returns its place in the list. Callers cast this to an enum, so list and
// enum must agree in order.
Result<std::size_t> read_enum_index(Input in, std::span<const std::string_view> names) {
    return dispatch<Result<std::size_t>>(
        in,
        [&](TextReader& r) -> Result<std::size_t> {
            const int c = r.peek_ws();
            if (c == '"') return text_identifier(r, names);
            if (c < 0) return fail(r.peek_error(Syntax::eof_while_parsing_value));
            // Other leading bytes are a syntax error here, not a type error as in the scalar
            // readers: 5 gives expected_some_value.
            if (c != '{') return fail(r.peek_error(Syntax::expected_some_value));
            if (auto s = r.enter(); !s) return fail(std::move(s.error()));
            r.eat();
            auto idx = text_identifier(r, names);
            if (!idx) return idx;
            if (auto s = r.parse_colon(); !s) return fail(std::move(s.error()));
            // The member's value must be the unit value, null.
            const int v = r.peek_ws();
            if (v == 'n') {
                r.eat();
                if (auto s = r.parse_ident("ull"); !s) return fail(std::move(s.error()));
            } else {
                return fail(text_mismatch(r, v, "unit"));
            }
            // The level is left once the null has been read, before the closing brace is checked.
            r.leave();
            // Only a closing brace may follow. A comma, and with it a second member, gives
            // expected_some_value, and the end of the text gives the end-of-object error.
            const int e = r.peek_ws();
            if (e == '}') {
                r.eat();
                return idx;
            }
            return fail(r.error(e < 0 ? Syntax::eof_while_parsing_object : Syntax::expected_some_value));
        },
        [&](const auto& n, Form) -> Result<std::size_t> {
            if (const std::string* s = n.if_string()) {
                const std::size_t i = index_of_name(names, *s);
                if (i == names.size()) return fail(json::unknown_variant(*s, names));
                return i;
            }
            const auto* o = n.if_object();
            if (!o) return fail(json::invalid_type(found_in(n), "string or map"));
            // An empty object and one with two members fail alike, before any key is looked at.
            // The dereference of begin() below depends on this check.
            if (o->size() != 1) return fail(json::invalid_value(Found::map(), "map with a single key"));
            const auto& m = *o->begin();
            const std::size_t i = index_of_name(names, m.key);
            if (i == names.size()) return fail(json::unknown_variant(m.key, names));
            // The name is checked first, so an unknown name with a non-null value is reported as
            // unknown.
            if (!m.value.is_null()) return fail(json::invalid_type(found_in(m.value), "unit"));
            return i;
        });
}

// ---------------------------------------------------------------------------------------------
// Records

namespace {

// The largest index value marks an unknown key. It cannot clash with a real field, because the bit
// mask of filled fields has room for 64 at most.
constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// The caller keeps next across the members of one object and passes it back in, so each search
// starts from a remembered place in the table. A new object must start again from 0.
std::size_t find_field(const RecordDesc& d, std::string_view key, std::size_t& next) {
    const std::size_t i = find_key_from(d.fields, key, next, [](const FieldDesc& f) { return f.key; });
    return i < d.fields.size() ? i : kNoField;
}

// Lists the table's keys in table order, so the error can name what would have been accepted.
Error unknown_key(const RecordDesc& d, std::string_view key) {
    std::vector<std::string_view> keys;
    keys.reserve(d.fields.size());
    for (const FieldDesc& f : d.fields) keys.push_back(f.key);
    return json::unknown_field(key, keys);
}

// Presence has a stricter meaning in arrays: a plain optional field must still have its element.
// For InputFailureDetails, "{}" reads as no code, but "[]" fails with length 0 against "struct
// InputFailureDetails with 1 element".
bool defaults_in_array(Presence p) { return p == Presence::defaulted || p == Presence::optional_defaulted_none; }

// After the members: the first required field without a value, then the embedded records.
Status finish_object(const RecordDesc& d, std::uint64_t filled, ContentMembers* kept, void* out) {
    // Table order decides which missing field is named, whatever order the members came in.
    // Optional and defaulted fields are passed over and keep the value the target already had.
    for (std::size_t i = 0; i < d.fields.size(); ++i)
        if (d.fields[i].presence == Presence::required && !(filled >> i & 1))
            return fail(json::missing_field(d.fields[i].key));
    // The list is there only for tables with flattened records. Each of those reads the same
    // leftover members, so each also meets keys that belong to another one.
    if (kept) {
        const Content c(std::move(*kept));
        for (const FlattenDesc& f : d.flattened)
            if (auto s = f.read(Input::buffered(c), out); !s) return s;
    }
    return {};
}

// Reads members in any order, marking each filled field with a bit in a 64-bit mask; a table must
// not have more than 64 fields, or the shift would be undefined. Unknown keys are kept, refused or
// skipped, in that order of precedence.
Status text_object(TextReader& r, const RecordDesc& d, void* out) {
    std::uint64_t filled = 0;
    std::optional<ContentMembers> kept;
    // With flattened records present, unknown keys are kept for them and the table's own rule for
    // unknown keys is not consulted.
    if (!d.flattened.empty()) kept.emplace();
    bool first = true;
    std::size_t next = 0;
    for (;;) {
        auto more = r.next_key(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        r.eat();
        auto k = r.parse_string();
        if (!k) return fail(std::move(k.error()));
        const std::size_t i = find_field(d, *k, next);
        if (i == kNoField) {
            if (kept) {
                // The key is copied before the value is parsed, because the same reader goes on to
                // decode further strings.
                std::string key(*k);
                if (auto s = r.parse_colon(); !s) return s;
                auto v = r.parse_content();
                if (!v) return fail(std::move(v.error()));
                kept->push_back(ContentMember{std::move(key), std::move(*v)});
                continue;
            }
            // Refused before the colon and value are read, so the unknown key is reported even
            // when its value is malformed.
            if (d.unknown == UnknownKeys::refuse) return fail(unknown_key(d, *k));
            if (auto s = r.parse_colon(); !s) return s;
            // The value has to be stepped over, or the next key would be looked for in the middle
            // of it.
            if (auto s = r.skip_value(); !s) return s;
            continue;
        }
        // A repeat is caught at the key, before its value could overwrite the first one. Repeated
        // unknown keys are not checked here.
        if (filled >> i & 1) return fail(json::duplicate_field(d.fields[i].key));
        if (auto s = r.parse_colon(); !s) return s;
        if (auto s = d.fields[i].read(Input::text(r), out); !s) return s;
        filled |= std::uint64_t{1} << i;
    }
    return finish_object(d, filled, kept ? &*kept : nullptr, out);
}

// Fills the fields by position in table order. The end of the array is allowed only where the
// remaining fields have array defaults.
Status text_array(TextReader& r, const RecordDesc& d, void* out) {
    bool first = true;
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
        auto more = r.next_element(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) {
            // The loop goes on instead of stopping, because a required field may follow a
            // defaulted one and must still be reported as missing.
            if (defaults_in_array(d.fields[i].presence)) continue;
            return fail(json::invalid_length(i, array_form_text(d)));
        }
        if (auto s = d.fields[i].read(Input::text(r), out); !s) return s;
    }
    return {};
}

// Applies the rules of text_object and text_array to a tree. Errors leave here without a position,
// and a caller that holds the text reader can add one.
template <class N>
Status node_record(const N& n, Form form, const RecordDesc& d, void* out) {
    if (const auto* o = n.if_object()) {
        std::uint64_t filled = 0;
        std::optional<ContentMembers> kept;
        if (!d.flattened.empty()) kept.emplace();
        std::size_t next = 0;
        for (const auto& m : *o) {
            const std::size_t i = find_field(d, m.key, next);
            if (i == kNoField) {
                if (kept) {
                    // The member is copied or converted even from an owned tree, so flattened
                    // records read buffered content in this form too.
                    kept->push_back(ContentMember{m.key, content_of(m.value)});
                } else if (d.unknown == UnknownKeys::refuse) {
                    return fail(unknown_key(d, m.key));
                }
                continue;
            }
            // Buffered members are a plain list in which a repeated key survives, so the repeat is
            // still found here after buffering.
            if (filled >> i & 1) return fail(json::duplicate_field(d.fields[i].key));
            if (auto s = d.fields[i].read(node_input(m.value, form), out); !s) return s;
            filled |= std::uint64_t{1} << i;
        }
        return finish_object(d, filled, kept ? &*kept : nullptr, out);
    }
    const auto* a = n.if_array();
    // Flattened records need keys to tell the members apart, so a table with any of them refuses
    // arrays, as does one marked object_only.
    if (!a || d.object_only || !d.flattened.empty()) return fail(json::invalid_type(found_in(n), d.expecting));
    const std::size_t count = d.fields.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i >= a->size()) {
            if (defaults_in_array(d.fields[i].presence)) continue;
            return fail(json::invalid_length(i, array_form_text(d)));
        }
        if (auto s = d.fields[i].read(node_input((*a)[i], form), out); !s) return s;
    }
    // Comes after the fields, so a bad element is reported ahead of a surplus one. The text form
    // leaves this check to the closing bracket.
    if (a->size() > count) return fail(too_many(form, a->size(), count));
    return {};
}

}  // namespace

std::string array_form_text(const RecordDesc& d) { return elements_text(d.expecting, d.fields.size()); }

// The one record reader behind the typed tables. The target is untyped here, and the field readers
// cast it back, so it must be of the type the table was built for. Fields are written as they are
// read: after a failure, those read before it keep their new values.
Status read_record_erased(Input in, const RecordDesc& d, void* out) {
    return dispatch<Status>(
        in,
        [&](TextReader& r) -> Status {
            const int c = r.peek_ws();
            const bool map = c == '{';
            // The end of the text is told apart from a value of the wrong kind; both are refused
            // before a level is entered.
            if (!map && (c != '[' || d.object_only || !d.flattened.empty())) {
                if (c < 0) return fail(r.peek_error(Syntax::eof_while_parsing_value));
                return fail(r.invalid_type_here(d.expecting));
            }
            if (auto s = r.enter(); !s) return s;
            r.eat();
            Status body = map ? text_object(r, d, out) : text_array(r, d, out);
            // The same map flag picks the body and the close step, so the bracket closed is the
            // one that was opened.
            return close_text(r, std::move(body), map);
        },
        [&](const auto& n, Form f) -> Status { return node_record(n, f, d, out); });
}

// ---------------------------------------------------------------------------------------------
// Tagged records and alternatives

Result<Tagged> read_tagged(Input in, const TaggedDesc& d) {
    // Finds the variant and buffers the rest, since the record to read is unknown until the tag is
    // seen. In an object the tag may stand anywhere; in an array it must be the first element. The
    // caller then reads the kept content with the table of that variant.
    return dispatch<Result<Tagged>>(
        in,
        [&](TextReader& r) -> Result<Tagged> {
            const int c = r.peek_ws();
            if (c != '{' && c != '[') {
                if (c < 0) return fail(r.peek_error(Syntax::eof_while_parsing_value));
                return fail(r.invalid_type_here(d.expecting));
            }
            const bool map = c == '{';
            if (auto s = r.enter(); !s) return fail(std::move(s.error()));
            r.eat();
            Tagged t;
            Status body = [&]() -> Status {
                if (map) {
                    ContentMembers kept;
                    bool have_tag = false;
                    bool first = true;
                    for (;;) {
                        auto more = r.next_key(first);
                        if (!more) return fail(std::move(more.error()));
                        if (!*more) break;
                        r.eat();
                        auto k = r.parse_string();
                        if (!k) return fail(std::move(k.error()));
                        if (*k == d.tag) {
                            // Only the tag is checked for repeats. Other repeated keys are kept,
                            // and the record reader that takes the content next reports those
                            // naming its fields.
                            if (have_tag) return fail(json::duplicate_field(d.tag));
                            if (auto s = r.parse_colon(); !s) return s;
                            auto i = text_identifier(r, d.variants);
                            if (!i) return fail(std::move(i.error()));
                            t.variant = *i;
                            have_tag = true;
                            continue;
                        }
                        std::string key(*k);
                        if (auto s = r.parse_colon(); !s) return s;
                        auto v = r.parse_content();
                        if (!v) return fail(std::move(v.error()));
                        kept.push_back(ContentMember{std::move(key), std::move(*v)});
                    }
                    // This can be decided only at the end of the object, as the tag may be its
                    // last member.
                    if (!have_tag) return fail(json::missing_field(d.tag));
                    t.kept = Content(std::move(kept));
                    return {};
                }
                // The flag is carried from the tag into the loop below, so that a comma is
                // demanded before the second element.
                bool first = true;
                auto more = r.next_element(first);
                if (!more) return fail(std::move(more.error()));
                if (!*more) return fail(json::missing_field(d.tag));
                auto i = text_identifier(r, d.variants);
                if (!i) return fail(std::move(i.error()));
                t.variant = *i;
                json::ContentArray rest;
                for (;;) {
                    auto next = r.next_element(first);
                    if (!next) return fail(std::move(next.error()));
                    if (!*next) break;
                    auto v = r.parse_content();
                    if (!v) return fail(std::move(v.error()));
                    rest.push_back(std::move(*v));
                }
                // The tag is left out, so the second element of the input is element 0 of the kept
                // array and fills the first field of the variant's table.
                t.kept = Content(std::move(rest));
                return {};
            }();
            // A fault at the closing bracket discards the variant and the buffered members already
            // gathered.
            if (auto s = close_text(r, std::move(body), map); !s) return fail(std::move(s.error()));
            return t;
        },
        [&](const auto& n, Form) -> Result<Tagged> {
            Tagged t;
            if (const auto* o = n.if_object()) {
                ContentMembers kept;
                bool have_tag = false;
                for (const auto& m : *o) {
                    if (m.key == d.tag) {
                        if (have_tag) return fail(json::duplicate_field(d.tag));
                        auto i = node_identifier(m.value, d.variants);
                        if (!i) return fail(std::move(i.error()));
                        t.variant = *i;
                        have_tag = true;
                        continue;
                    }
                    kept.push_back(ContentMember{m.key, content_of(m.value)});
                }
                // Without this check an object lacking the tag would pass as variant 0 or whatever
                // the default is, instead of failing.
                if (!have_tag) return fail(json::missing_field(d.tag));
                t.kept = Content(std::move(kept));
                return t;
            }
            const auto* a = n.if_array();
            if (!a) return fail(json::invalid_type(found_in(n), d.expecting));
            // An empty array counts as a missing tag, not as a wrong length. It also keeps front()
            // and the size minus one below within bounds.
            if (a->empty()) return fail(json::missing_field(d.tag));
            auto i = node_identifier(a->front(), d.variants);
            if (!i) return fail(std::move(i.error()));
            t.variant = *i;
            json::ContentArray rest;
            rest.reserve(a->size() - 1);
            // Starts at 1 because element 0 was the tag.
            for (std::size_t k = 1; k < a->size(); ++k) rest.push_back(content_of((*a)[k]));
            t.kept = Content(std::move(rest));
            return t;
        });
}

// For readers that try several record shapes in turn: it names the whole set and not the reason
// each shape failed.
Error no_variant_matched(std::string_view record_name) {
    std::string m = "data did not match any variant of untagged enum ";
    m += record_name;
    return json::custom_error(std::move(m));
}

// ---------------------------------------------------------------------------------------------
// Shared readers

Result<std::optional<std::string>> read_optional_string(Input in) { return read_optional(in, read_string); }
Result<std::optional<std::string>> read_optional_string_from_str(Input in) { return read_optional(in, read_string); }
Result<std::optional<Value>> read_optional_json_value(Input in) { return read_optional(in, read_json_value); }
// Reads through read_usize, so a wrong value is reported against "usize", not "u64".
Result<std::optional<std::uint64_t>> read_optional_u64(Input in) { return read_optional(in, read_usize); }
Result<std::optional<std::uint32_t>> read_optional_u32(Input in) { return read_optional(in, read_u32); }

// The value is moved into a shared, read-only object, so holders can share one tree without
// copying it. Null is an ordinary JSON value here and gives a non-empty pointer.
Result<std::shared_ptr<const Value>> read_shared_json_value(Input in) {
    auto v = read_json_value(in);
    if (!v) return fail(std::move(v.error()));
    return std::make_shared<const Value>(std::move(*v));
}

Result<std::optional<json::Object>> read_buffered_optional_object(Input in) {
    // When this finds no null it has consumed nothing but whitespace, so read_map below starts at
    // the value itself.
    auto null = take_null(in);
    if (!null) return fail(std::move(null.error()));
    if (*null) return std::optional<json::Object>();
    json::Object o;
    auto s = read_map(in, [&](std::string_view k, Input v) -> Status {
        // Each member may be any JSON value, null included; only null in place of the whole object
        // means none.
        auto value = read_json_value(v);
        if (!value) return fail(std::move(value.error()));
        o.insert(std::string(k), std::move(*value));
        return {};
    });
    if (!s) return fail(std::move(s.error()));
    return std::optional<json::Object>(std::move(o));
}

Result<std::optional<double>> read_buffered_optional_f64(Input in) { return read_optional(in, read_f64); }

// Null is refused, both for the map and for a value in it. The map is returned only if every entry
// was read.
Result<StringMap> read_buffered_string_map(Input in) {
    StringMap out;
    auto s = read_map(in, [&](std::string_view k, Input v) -> Status {
        auto value = read_string(v);
        if (!value) return fail(std::move(value.error()));
        // A repeated key takes its last value: {"a": "x", "a": "y"} gives "y".
        out.insert_or_assign(std::string(k), std::move(*value));
        return {};
    });
    if (!s) return fail(std::move(s.error()));
    return out;
}

}  // namespace cvn::records
