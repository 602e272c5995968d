// The record-reading engine: one set of rules for reading typed records from JSON text (pulled
// straight from the bytes), from a parsed JSON value, and from buffered content. A record
// reader is a constant table of fields (key, presence, read function) over a plain struct whose
// member initializers are the defaults; the same table serves all three forms.
//
//   struct Limits { std::uint32_t max = 0; double ratio = 1.0; std::optional<std::string> note; };
//   constexpr auto kLimits = record<Limits>("struct Limits",
//       field<&Limits::max>("max"),                              // required, u32 rule
//       field<&Limits::ratio>("ratio", Presence::defaulted),     // f64 rule, default 1.0
//       field<&Limits::note>("note", Presence::optional));       // null or a string
//   Result<Limits> read_limits(Input in) { return read_record(in, kLimits); }
//   ... read_text(body, read_limits) / read_limits(Input::value(v)) / read_limits(Input::buffered(c))
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/deferred.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace cvn::records {

using json::Error;
using json::Status;
template <class T>
using Result = json::Result<T>;

// A non-owning reference to a callable, for per-element callbacks.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
    FnRef(F&& f) noexcept  // NOLINT: implicit by design
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* o, A... a) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
          }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

// ---------------------------------------------------------------------------------------------
// Input: the value to read, in one of the three forms. Cheap to copy.

// `owned` is the value form over a tree the reader may take apart: strings and kept JSON values
// are moved out of it rather than copied.
enum class Form : std::uint8_t { text, value, buffered, owned };

class Input {
public:
    // JSON text form: the value at the reader's position; errors carry positions.
    static Input text(json::TextReader& r) noexcept { return Input(Form::text, &r, nullptr, nullptr); }
    // JSON value form.
    static Input value(const json::Value& v) noexcept { return Input(Form::value, nullptr, &v, nullptr); }
    // Value form that moves what it reads out of v.
    static Input owned(json::Value& v) noexcept { return Input(Form::owned, nullptr, &v, nullptr); }
    // Buffered form, over buffered content or over a parsed value (read with the buffered texts).
    static Input buffered(const json::Content& c) noexcept { return Input(Form::buffered, nullptr, nullptr, &c); }
    static Input buffered(const json::Value& v) noexcept { return Input(Form::buffered, nullptr, &v, nullptr); }

    [[nodiscard]] Form form() const noexcept { return form_; }
    // Exactly one of these is non-null.
    [[nodiscard]] json::TextReader* text_reader() const noexcept { return text_; }
    [[nodiscard]] const json::Value* value_node() const noexcept { return value_; }
    [[nodiscard]] const json::Content* content_node() const noexcept { return content_; }

private:
    Input(Form f, json::TextReader* t, const json::Value* v, const json::Content* c) noexcept
        : text_(t), value_(v), content_(c), form_(f) {}
    json::TextReader* text_;
    const json::Value* value_;
    const json::Content* content_;
    Form form_;
};

// Runs read on the whole text: after the value only whitespace may follow.
template <class F>
auto read_text(std::string_view text, F&& read) -> std::invoke_result_t<F&, Input> {
    json::TextReader r(text);
    auto res = read(Input::text(r));
    if (res) {
        if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
    }
    return res;
}

// ---------------------------------------------------------------------------------------------
// Values. Expected texts: "a string", "a boolean", "u16"/"u32"/"u64"/"usize", "f64".

Result<std::string> read_string(Input in);
Result<bool> read_bool(Input in);
// An integer in [0, max]; `expected` names the type in errors.
Result<std::uint64_t> read_unsigned(Input in, std::uint64_t max, std::string_view expected);
Result<std::uint16_t> read_u16(Input in);
Result<std::uint32_t> read_u32(Input in);
Result<std::uint64_t> read_u64(Input in);
Result<std::uint64_t> read_usize(Input in);
Result<double> read_f64(Input in);
// Any JSON, kept as read (buffered objects fold repeated keys: first position, last value).
Result<json::Value> read_json_value(Input in);
// True when the value is null (consumed); false leaves it for the caller to read.
Result<bool> take_null(Input in);

// Arrays and objects, element by element ("a sequence", "a map").
Status read_seq(Input in, FnRef<Status(Input)> each);
// Keys are passed as views valid during the call.
Status read_map(Input in, FnRef<Status(std::string_view, Input)> each);
// Exactly n elements ("a tuple of size n").
Status read_tuple(Input in, std::size_t n, FnRef<Status(std::size_t, Input)> each);

// Enumerations: a name string, or a one-member object {name: null}. Returns the name's index.
Result<std::size_t> read_enum_index(Input in, std::span<const std::string_view> names);

// The value as buffered content (a copy for the value form; text is parsed).
Result<json::Content> read_content(Input in);

template <class F>
auto read_optional(Input in, F&& read) -> Result<std::optional<typename std::invoke_result_t<F&, Input>::value_type>> {
    using T = typename std::invoke_result_t<F&, Input>::value_type;
    auto null = take_null(in);
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return std::optional<T>();
    auto v = read(in);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
}

template <class F>
auto read_list(Input in, F&& read) -> Result<std::vector<typename std::invoke_result_t<F&, Input>::value_type>> {
    std::vector<typename std::invoke_result_t<F&, Input>::value_type> out;
    auto s = read_seq(in, [&](Input e) -> Status {
        auto v = read(e);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
        return {};
    });
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Default field readers by member type; records and enumerations add their own overloads of
// read_into (found by argument-dependent lookup).

Status read_into(Input in, std::string& out);
Status read_into(Input in, bool& out);
Status read_into(Input in, std::uint16_t& out);
Status read_into(Input in, std::uint32_t& out);
Status read_into(Input in, std::uint64_t& out);  // "u64"; use read_usize for size fields
Status read_into(Input in, double& out);
Status read_into(Input in, json::Value& out);
// Any JSON, as read_json_value reads it; the text form keeps the value's text for its tree.
Status read_into(Input in, json::DeferredValue& out);

template <class T>
Status read_into(Input in, std::optional<T>& out);
template <class T>
Status read_into(Input in, std::vector<T>& out);
template <class T>
Status read_into(Input in, std::unordered_map<std::string, T>& out);
template <class T>
Status read_into(Input in, std::map<std::string, T>& out);

template <class T>
Status read_into(Input in, std::optional<T>& out) {
    auto null = take_null(in);
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
        out.reset();
        return {};
    }
    T v{};
    if (auto s = read_into(in, v); !s) return s;
    out = std::move(v);
    return {};
}

template <class T>
Status read_into(Input in, std::vector<T>& out) {
    out.clear();
    return read_seq(in, [&](Input e) -> Status {
        // Read in place: a large element (a rung) is never moved.
        if (auto s = read_into(e, out.emplace_back()); !s) {
            out.pop_back();
            return s;
        }
        return {};
    });
}

template <class T>
Status read_into(Input in, std::unordered_map<std::string, T>& out) {
    out.clear();
    return read_map(in, [&](std::string_view k, Input e) -> Status {
        T v{};
        if (auto s = read_into(e, v); !s) return s;
        out.insert_or_assign(std::string(k), std::move(v));
        return {};
    });
}

template <class T>
Status read_into(Input in, std::map<std::string, T>& out) {
    out.clear();
    return read_map(in, [&](std::string_view k, Input e) -> Status {
        T v{};
        if (auto s = read_into(e, v); !s) return s;
        out.insert_or_assign(std::string(k), std::move(v));
        return {};
    });
}

// ---------------------------------------------------------------------------------------------
// Records

enum class Presence : std::uint8_t {
    required,                 // absent: missing field; array form: element needed
    optional,                 // absent: none; array form: element needed (null allowed)
    defaulted,                // absent or no element: the member initializer's value
    optional_defaulted_none,  // absent or no element: none
};

enum class UnknownKeys : std::uint8_t { ignore, refuse };

// The position of `key` among `keys` (each named by `name_of`), or keys.size(). `next` is the one
// after the last found and is tried first: a writer sends a record's members in its order.
template <class Keys, class NameOf>
[[nodiscard]] std::size_t find_key_from(const Keys& keys, std::string_view key, std::size_t& next,
                                        NameOf name_of) noexcept {
    const std::size_t n = std::size(keys);
    std::size_t i = next < n && name_of(keys[next]) == key ? next : n;
    for (std::size_t j = 0; i == n && j < n; ++j)
        if (name_of(keys[j]) == key) i = j;
    if (i != n) next = i + 1;
    return i;
}

struct FieldDesc {
    std::string_view key;
    Presence presence = Presence::required;
    Status (*read)(Input, void* record) = nullptr;
};

struct FlattenDesc {
    // Reads the embedded record from the kept members (buffered object) into the outer record.
    Status (*read)(Input kept, void* record) = nullptr;
};

// The type-erased view of a record's table.
struct RecordDesc {
    std::string_view expecting;  // "struct Failure", "struct variant Backoff::Exponential"
    UnknownKeys unknown = UnknownKeys::ignore;
    std::span<const FieldDesc> fields;
    std::span<const FlattenDesc> flattened;  // non-empty: object form only
    bool object_only = false;                // an array fails with the invalid-type error
};

// Reads the record's fields into out (which holds the defaults already).
Status read_record_erased(Input in, const RecordDesc& desc, void* out);
// The "struct X with N elements" text of a record's array form.
std::string array_form_text(const RecordDesc& desc);

namespace detail {
template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
    using record = C;
    using type = T;
};

template <class T, auto Reader>
Status apply_reader(Input in, T& slot) {
    if constexpr (std::is_same_v<decltype(Reader), std::nullptr_t>) {
        return read_into(in, slot);
    } else if constexpr (std::is_invocable_v<decltype(Reader), Input, T&>) {
        return Reader(in, slot);
    } else {
        auto v = Reader(in);
        if (!v) return std::unexpected(std::move(v.error()));
        slot = std::move(*v);
        return {};
    }
}
}  // namespace detail

// One field: the member it fills, its JSON key and presence, and optionally its reader: a
// function `Result<X>(Input)` (X assignable to the member) or `Status(Input, Member&)`;
// without one, read_into for the member's type.
template <auto Member, auto Reader = nullptr>
constexpr FieldDesc field(std::string_view key, Presence presence = Presence::required) {
    using R = typename detail::member_traits<decltype(Member)>::record;
    using T = typename detail::member_traits<decltype(Member)>::type;
    return FieldDesc{key, presence, +[](Input in, void* rec) -> Status {
                         return detail::apply_reader<T, Reader>(in, static_cast<R*>(rec)->*Member);
                     }};
}

template <class R, std::size_t N, std::size_t F = 0>
struct Record {
    std::string_view expecting;
    UnknownKeys unknown = UnknownKeys::ignore;
    std::array<FieldDesc, N> fields{};
    std::array<FlattenDesc, F> flattened{};
    bool object_only = F > 0;

    [[nodiscard]] RecordDesc desc() const noexcept {
        return RecordDesc{expecting, unknown, fields, flattened, object_only};
    }

    // Read in object form only (an alternative written out inside an untagged reply).
    [[nodiscard]] constexpr Record object_form_only() const {
        Record r = *this;
        r.object_only = true;
        return r;
    }

    [[nodiscard]] constexpr Record refuse_unknown_keys() const {
        Record r = *this;
        r.unknown = UnknownKeys::refuse;
        return r;
    }

    // Embeds all members of another record (Inner: a constant Record with static storage) in
    // the member Member: members that are not this record's own fields are kept and read as
    // Inner in the buffered form. Such a record has no array form.
    template <auto Member, const auto& Inner>
    [[nodiscard]] constexpr Record<R, N, F + 1> flatten() const {
        Record<R, N, F + 1> r{expecting, unknown, fields, {}, true};
        for (std::size_t i = 0; i < F; ++i) r.flattened[i] = flattened[i];
        r.flattened[F] = FlattenDesc{+[](Input kept, void* rec) -> Status {
            auto inner = Inner.desc();
            inner.unknown = UnknownKeys::ignore;
            return read_record_erased(kept, inner, &(static_cast<R*>(rec)->*Member));
        }};
        return r;
    }
};

template <class R, class... Fs>
constexpr Record<R, sizeof...(Fs)> record(std::string_view expecting, Fs... fields) {
    static_assert(sizeof...(Fs) <= 64, "a record has at most 64 fields");
    return Record<R, sizeof...(Fs)>{expecting, UnknownKeys::ignore, {fields...}, {}, false};
}

template <class R, std::size_t N, std::size_t F>
Result<R> read_record(Input in, const Record<R, N, F>& spec) {
    R out{};
    if (auto s = read_record_erased(in, spec.desc(), &out); !s) return std::unexpected(std::move(s.error()));
    return out;
}

// Reads into an existing record (its current members are the defaults).
template <class R, std::size_t N, std::size_t F>
Status read_record_into(Input in, const Record<R, N, F>& spec, R& out) {
    return read_record_erased(in, spec.desc(), &out);
}

// ---------------------------------------------------------------------------------------------
// Records chosen by a tag member ("type": "exponential", ...).

struct TaggedDesc {
    std::string_view expecting;  // "internally tagged enum Backoff"
    std::string_view tag;        // "type"
    std::span<const std::string_view> variants;
};

struct Tagged {
    std::size_t variant = 0;
    // Every member but the tag (object), or every element after it (array).
    json::Content kept;
    [[nodiscard]] Input input() const noexcept { return Input::buffered(kept); }
};

Result<Tagged> read_tagged(Input in, const TaggedDesc& desc);

// ---------------------------------------------------------------------------------------------
// Alternatives without a tag: each is tried in order on the same buffered content.

Error no_variant_matched(std::string_view record_name);

template <class T, class... Alts>
Result<T> read_untagged(Input in, std::string_view record_name, Alts&&... alternatives) {
    std::optional<json::Content> buffered;
    Input b = in;
    if (in.form() == Form::text) {
        auto c = read_content(in);
        if (!c) return std::unexpected(std::move(c.error()));
        buffered = std::move(*c);
        b = Input::buffered(*buffered);
    } else if (in.value_node()) {
        b = Input::buffered(*in.value_node());
    }
    std::optional<T> out;
    auto attempt = [&](auto& alt) {
        if (out) return;
        auto r = alt(b);
        if (r) out.emplace(std::move(*r));
    };
    (attempt(alternatives), ...);
    if (!out) return std::unexpected(no_variant_matched(record_name));
    return std::move(*out);
}

// ---------------------------------------------------------------------------------------------
// Shared readers

using StringMap = std::unordered_map<std::string, std::string>;

Result<std::optional<std::string>> read_optional_string(Input in);
Result<std::optional<std::string>> read_optional_string_from_str(Input in);
Result<std::optional<json::Value>> read_optional_json_value(Input in);
Result<std::optional<std::uint64_t>> read_optional_u64(Input in);  // "usize"
Result<std::optional<std::uint32_t>> read_optional_u32(Input in);
Result<std::shared_ptr<const json::Value>> read_shared_json_value(Input in);
Result<std::optional<json::Object>> read_buffered_optional_object(Input in);
Result<std::optional<double>> read_buffered_optional_f64(Input in);
Result<StringMap> read_buffered_string_map(Input in);

}  // namespace cvn::records
