// An optional value kept on the heap, with std::optional's interface as far as its users need
// it. For members that are almost always empty in records a live stream holds: empty, one takes
// a pointer's room instead of the value's (a stream's state is copied and moved less, and a
// thousand streams hold megabytes less).
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace cvn {

// Holds its value through one owning pointer, and a null pointer is the whole empty state, so the
// observers, comparisons and resets need no separate flag. Copies are deep, while moves only hand
// the pointer over. Assigning a value reuses the existing allocation; emplace and copy assignment
// allocate a new one, so pointers taken earlier through get() or operator-> dangle after those.
template <typename T>
class Boxed {
public:
    using value_type = T;

    Boxed() noexcept = default;
    Boxed(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor)
    // Excluding Boxed and nullopt keeps a non-const Boxed lvalue on the copy constructor, even
    // where T could be built from one. The default U = T lets a braced list build the value.
    template <typename U = T>
        requires std::constructible_from<T, U&&> && (!std::same_as<std::remove_cvref_t<U>, Boxed>) &&
                 (!std::same_as<std::remove_cvref_t<U>, std::nullopt_t>)
    Boxed(U&& value) : value_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT(google-explicit-constructor)
    Boxed(std::optional<T> value)  // NOLINT(google-explicit-constructor)
        : value_(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}
    Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    // The source ends up empty, unlike a moved-from std::optional, which stays engaged. The value
    // itself does not move, so pointers to it stay valid.
    Boxed(Boxed&&) noexcept = default;
    ~Boxed() = default;

    Boxed& operator=(const Boxed& other) {
        // The copy is made before the old value is released, so if T's copy throws, this box is
        // unchanged.
        if (this != &other) *this = other.value_ ? Boxed(*other.value_) : Boxed();
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    Boxed& operator=(std::nullopt_t) noexcept {
        value_.reset();
        return *this;
    }
    template <typename U = T>
        requires std::constructible_from<T, U&&> && (!std::same_as<std::remove_cvref_t<U>, Boxed>) &&
                 (!std::same_as<std::remove_cvref_t<U>, std::nullopt_t>)
    Boxed& operator=(U&& value) {
        if (value_)
            *value_ = std::forward<U>(value);
        else
            value_ = std::make_unique<T>(std::forward<U>(value));
        return *this;
    }

    Boxed& operator=(std::optional<T> value) {
        if (value)
            *this = std::move(*value);
        else
            value_.reset();
        return *this;
    }

    template <typename... Args>
    T& emplace(Args&&... args) {
        // The new value is built before the old one is freed, so a throwing constructor leaves the
        // old value in place and args may refer to it.
        value_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *value_;
    }
    void reset() noexcept { value_.reset(); }

    [[nodiscard]] bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return value_ != nullptr; }

    T& operator*() & noexcept { return *value_; }
    const T& operator*() const& noexcept { return *value_; }
    // Moving from the result leaves the box engaged, holding a moved-from T; has_value() still
    // returns true.
    T&& operator*() && noexcept { return std::move(*value_); }
    T* operator->() noexcept { return value_.get(); }
    const T* operator->() const noexcept { return value_.get(); }
    // The value, or null when empty.
    T* get() noexcept { return value_.get(); }
    const T* get() const noexcept { return value_.get(); }

    T& value() & {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    const T& value() const& {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    template <typename U>
    [[nodiscard]] T value_or(U&& fallback) const& {
        // Copies the held value even when called on a temporary box.
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }

    friend bool operator==(const Boxed& boxed, std::nullopt_t) noexcept { return !boxed.value_; }
    friend bool operator==(const Boxed& a, const Boxed& b)
        requires std::equality_comparable<T>
    {
        if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
        return *a.value_ == *b.value_;
    }
    // An empty box equals no value.
    friend bool operator==(const Boxed& boxed, const T& value)
        requires std::equality_comparable<T>
    {
        return boxed.value_ && *boxed.value_ == value;
    }

private:
    std::unique_ptr<T> value_;
};

}  // namespace cvn
