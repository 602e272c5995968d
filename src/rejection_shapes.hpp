// Readers for the ways providers and the proxies in front of them wrap an error: the message and
// code by dialect, a Chat-style completion stopped by a content filter, a message that wraps the
// provider's raw body, a generic "provider error" whose cause sits in metadata, unverifiable
// encrypted reasoning, and the request parameter a provider rejected. Pure functions; a shape
// that is not recognised answers none (or false).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "events.hpp"
#include "json/value.hpp"

namespace cvn::rejection_shapes {

using events::ProviderDialect;

struct ContentFilterRejection {
    std::string category;
    std::optional<std::string> message;
    friend bool operator==(const ContentFilterRejection&, const ContentFilterRejection&) = default;
};

struct WrappedError {
    std::optional<std::string> code;
    std::string message;
    friend bool operator==(const WrappedError&, const WrappedError&) = default;
};

// A view into `value`.
[[nodiscard]] std::optional<std::string_view> extract_error_message(ProviderDialect dialect, const json::Value& value);
[[nodiscard]] std::optional<std::string> read_provider_error_code(ProviderDialect dialect, std::string_view body);
[[nodiscard]] bool is_generic_error_code(std::string_view text);
[[nodiscard]] bool is_model_not_found_code(ProviderDialect dialect, std::string_view body);
[[nodiscard]] std::optional<ContentFilterRejection> read_content_filter_rejection(const json::Value& value);
[[nodiscard]] std::optional<std::string> read_error_message_text(const json::Value& value);
[[nodiscard]] std::optional<WrappedError> decode_wrapped_error_response(std::string_view text);
[[nodiscard]] std::optional<std::string> read_error_metadata(const json::Object& error, std::string_view message);
[[nodiscard]] bool mentions_unverifiable_content(const json::Value& value);
[[nodiscard]] std::optional<std::string> read_rejected_argument(ProviderDialect dialect, std::string_view body);
[[nodiscard]] std::optional<std::string> read_backticked_name(std::string_view text);
[[nodiscard]] bool is_parameter_path(std::string_view text);

// Shared text helpers: Unicode whitespace trimmed at both ends / at the start, ASCII lower case.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);
[[nodiscard]] std::string_view trim_unicode_start(std::string_view text);
[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace cvn::rejection_shapes
