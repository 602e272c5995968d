// The JSON value of the whole system: null, bool, unsigned and negative integers, doubles,
// strings, arrays and insertion-ordered objects. Owns nothing beyond its own tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/block_allocator.hpp"

namespace cvn::json {

class Value;
struct Member;

using Array = std::vector<Value>;

namespace detail {
// Member storage of objects. Each provider chunk builds and drops a few small objects, more
// than glibc's per-thread cache keeps per size, so their blocks are kept per thread instead.
void* take_member_block(std::size_t bytes);
void give_member_block(void* block, std::size_t bytes) noexcept;
// Frees the blocks this thread keeps (the gateway at idle).
void release_member_blocks() noexcept;

template <typename T>
using MemberAllocator = async::BlockAllocator<T, take_member_block, give_member_block>;
}  // namespace detail

// Insertion-ordered map from text keys to values; a key occurs at most once.
// Inserting a present key replaces its value in place; removing swaps the last member into the
// hole. Past a few members a hash index (kept up to date by every mutation, so const lookups
// never write) keeps lookups constant-time on hostile bodies with millions of keys.
class Object {
public:
    using Members = std::vector<Member, detail::MemberAllocator<Member>>;
    using iterator = Members::iterator;
    using const_iterator = Members::const_iterator;

    Object();
    Object(std::initializer_list<Member> members);
    Object(const Object&);
    Object(Object&&) noexcept;
    Object& operator=(const Object&);
    Object& operator=(Object&&) noexcept;
    ~Object();

    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] bool empty() const noexcept;
    void reserve(std::size_t n);
    void clear() noexcept;

    [[nodiscard]] Value* find(std::string_view key) noexcept;
    [[nodiscard]] const Value* find(std::string_view key) const noexcept;
    [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    // Position of the key in insertion order, or npos.
    [[nodiscard]] std::size_t index_of(std::string_view key) const noexcept;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Inserts or replaces (keeping the first position); returns the stored value.
    Value& insert(std::string key, Value value);
    // Appends without looking for the key: the caller guarantees it is absent.
    Value& insert_new(std::string key, Value value);
    // The same with a null value, for filling in place.
    Value& insert_new(std::string_view key);
    // The value under key, a null inserted at the end when absent (for building).
    Value& operator[](std::string_view key);
    // Removes the member and moves the last member into its place; false when absent.
    bool remove(std::string_view key);

    [[nodiscard]] Member& at_index(std::size_t i) noexcept;
    [[nodiscard]] const Member& at_index(std::size_t i) const noexcept;

    iterator begin() noexcept;
    iterator end() noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;

    // Member-wise equality in insertion order.
    friend bool operator==(const Object& a, const Object& b);

private:
    struct Slot {
        std::uint32_t index;
        std::uint32_t hash;
    };
    // Indexes the member just appended; returns its value.
    Value& index_last();
    void index_insert(std::uint32_t member, std::uint32_t hash);
    void build_index();
    std::size_t slot_of(std::string_view key, std::uint32_t hash) const noexcept;
    void erase_slot(std::size_t slot) noexcept;

    Members members_;
    std::vector<Slot> slots_;  // empty while the object is small
};

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Value {
public:
    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : data_(b) {}
    // Integers: non-negative values are kept as u64, negative ones as i64.
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I i) noexcept : data_(integer_data(i)) {}
    // A non-finite double has no JSON form and becomes null.
    Value(double d) noexcept;
    Value(std::string s) noexcept : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) noexcept : data_(std::move(a)) {}
    Value(Object o) noexcept : data_(std::move(o)) {}

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::null; }
    [[nodiscard]] bool is_bool() const noexcept { return kind() == Kind::boolean; }
    [[nodiscard]] bool is_u64() const noexcept { return kind() == Kind::u64; }
    [[nodiscard]] bool is_i64() const noexcept { return kind() == Kind::i64; }  // negative integers
    [[nodiscard]] bool is_f64() const noexcept { return kind() == Kind::f64; }
    [[nodiscard]] bool is_integer() const noexcept { return is_u64() || is_i64(); }
    [[nodiscard]] bool is_number() const noexcept { return is_u64() || is_i64() || is_f64(); }
    [[nodiscard]] bool is_string() const noexcept { return kind() == Kind::string; }
    [[nodiscard]] bool is_array() const noexcept { return kind() == Kind::array; }
    [[nodiscard]] bool is_object() const noexcept { return kind() == Kind::object; }

    // Unchecked accessors: the kind must match (checked by std::get, a programming fault otherwise).
    [[nodiscard]] bool as_bool() const { return std::get<bool>(data_); }
    [[nodiscard]] std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
    [[nodiscard]] std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
    [[nodiscard]] double as_f64() const { return std::get<double>(data_); }
    [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(data_); }
    [[nodiscard]] std::string& as_string() { return std::get<std::string>(data_); }
    [[nodiscard]] const Array& as_array() const { return std::get<Array>(data_); }
    [[nodiscard]] Array& as_array() { return std::get<Array>(data_); }
    [[nodiscard]] const Object& as_object() const { return std::get<Object>(data_); }
    [[nodiscard]] Object& as_object() { return std::get<Object>(data_); }

    // Checked accessors: nullptr when the kind differs.
    [[nodiscard]] const std::string* if_string() const noexcept { return std::get_if<std::string>(&data_); }
    [[nodiscard]] const Array* if_array() const noexcept { return std::get_if<Array>(&data_); }
    [[nodiscard]] Array* if_array() noexcept { return std::get_if<Array>(&data_); }
    [[nodiscard]] const Object* if_object() const noexcept { return std::get_if<Object>(&data_); }
    [[nodiscard]] Object* if_object() noexcept { return std::get_if<Object>(&data_); }
    [[nodiscard]] const bool* if_bool() const noexcept { return std::get_if<bool>(&data_); }
    [[nodiscard]] const std::uint64_t* if_u64() const noexcept { return std::get_if<std::uint64_t>(&data_); }
    [[nodiscard]] const std::int64_t* if_i64() const noexcept { return std::get_if<std::int64_t>(&data_); }
    [[nodiscard]] const double* if_f64() const noexcept { return std::get_if<double>(&data_); }

    // Member lookup on objects; nullptr for a missing key or a non-object.
    [[nodiscard]] const Value* find(std::string_view key) const noexcept;
    [[nodiscard]] Value* find(std::string_view key) noexcept;

    // Building: a null turns into an empty object (operator[]) or array (push_back) first.
    Value& operator[](std::string_view key);
    Value& push_back(Value v);
    // Building in place: the value becomes that kind (whatever it held), which is returned.
    std::string& emplace_string(std::string_view s) { return data_.emplace<std::string>(s); }
    Array& emplace_array() { return data_.emplace<Array>(); }
    Object& emplace_object() { return data_.emplace<Object>(); }

    // Structural equality; object members compare in insertion order.
    friend bool operator==(const Value& a, const Value& b);

private:
    using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
    template <class I>
    static Data integer_data(I i) noexcept {
        if constexpr (std::is_signed_v<I>) {
            if (i < 0) return Data(std::in_place_index<3>, static_cast<std::int64_t>(i));
        }
        return Data(std::in_place_index<2>, static_cast<std::uint64_t>(i));
    }
    Data data_{nullptr};
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

// The text names of the kinds ("null", "boolean", "integer", "float", "string", "array", "object").
std::string_view kind_name(Kind k) noexcept;

}  // namespace cvn::json
