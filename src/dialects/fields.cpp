// Counted field readers.
#include "dialects/fields.hpp"

namespace cvn::dialects {

namespace {

// Only a non-negative integer within the persistable range; floats (also 5.0) are refused.
std::optional<std::uint64_t> accepted_count(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    const std::uint64_t* n = v->if_u64();
    if (n == nullptr || *n > kMaxPersistableCount) return std::nullopt;
    return *n;
}

std::string with_suffix(std::string_view label, std::string_view suffix) {
    std::string text;
    text.reserve(label.size() + suffix.size());
    text.append(label).append(suffix);
    return text;
}

std::unexpected<std::string> overflow(std::string_view label) {
    return std::unexpected(with_suffix(label, " token total overflows a persistable count"));
}

}  // namespace

std::expected<std::uint64_t, std::string> read_block_index(const json::Object& object, std::string_view label) {
    if (auto n = accepted_count(object.find("index"))) return *n;
    return std::unexpected(with_suffix(label, " must be a non-negative integer"));
}

std::expected<std::string, std::string> read_required_text(const json::Object& object, std::string_view key,
                                                           std::string_view label) {
    const json::Value* v = object.find(key);
    if (v != nullptr) {
        if (const std::string* s = v->if_string()) return *s;
    }
    return std::unexpected(with_suffix(label, " must be text"));
}

std::expected<std::optional<std::uint64_t>, std::string> read_optional_count(const json::Object& object,
                                                                             std::string_view key,
                                                                             std::string_view label) {
    const json::Value* v = object.find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
    if (auto n = accepted_count(v)) return n;
    std::string text;
    text.append(label).append(".").append(key).append(" must be a non-negative integer");
    return std::unexpected(std::move(text));
}

std::expected<std::uint64_t, std::string> sum_persistable_counts(std::uint64_t a, std::uint64_t b,
                                                                 std::string_view label) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum) || sum > kMaxPersistableCount) return overflow(label);
    return sum;
}

std::expected<std::uint64_t, std::string> sum_persistable_counts(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                                                 std::string_view label) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return overflow(label);
    if (__builtin_add_overflow(sum, c, &sum) || sum > kMaxPersistableCount) return overflow(label);
    return sum;
}

}  // namespace cvn::dialects
