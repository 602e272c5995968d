// The regex detector: pattern translation into RE2 syntax, the built-in families, the scan with
// its limits and card filter, span merging and redaction. Owns compiled detectors, which are
// immutable and shared (by Python objects and by the server) through shared_ptr.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace cvn::guardrails {

// Longest subject a scan inspects, in bytes.
inline constexpr std::size_t kDetectorSubjectLimit = 1'048'576;
// Most matches plus card evaluations one scan may count over all rules.
inline constexpr std::size_t kDetectorMatchLimit = 4096;
// Compiled-program ceiling per rule, in bytes of RE2 program (8 bytes per instruction).
inline constexpr std::size_t kDetectorProgramBytes = 262'144;
inline constexpr std::size_t kMaxCustomExpressions = 32;
inline constexpr std::size_t kMaxExpressionBytes = 1024;
inline constexpr std::size_t kMaxReplacementChars = 128;

// The detector description as read from its JSON text.
struct DetectorSpec {
    std::vector<std::string> patterns;
    std::vector<std::string> builtin_patterns;
    std::string replacement;
};

// One compiled rule. The expression is thread-safe for concurrent matching.
struct DetectorRule {
    std::shared_ptr<const re2::RE2> expression;
    bool card_check = false;
};

// Rewrites one detector-dialect expression into RE2 syntax and applies the dialect checks that
// RE2 alone would not enforce. Does not compile. Errors are the fixed translation texts.
std::expected<std::string, std::string_view> translate_detector_syntax(std::string_view source);

// translate_detector_syntax, then compile under the detector's engine options and limits.
std::expected<std::shared_ptr<const re2::RE2>, std::string_view> translate_detector_pattern(std::string_view source);

// The dialect-form expression of a built-in family, or nothing for an unknown name.
std::optional<std::string_view> builtin_family_expression(std::string_view name);

class RegexDetector {
public:
    RegexDetector(std::vector<DetectorRule> rules, std::string replacement)
        : rules_(std::move(rules)), replacement_(std::move(replacement)) {}

    std::span<const DetectorRule> rules() const noexcept { return rules_; }
    const std::string& replacement() const noexcept { return replacement_; }

private:
    std::vector<DetectorRule> rules_;
    std::string replacement_;
};

using DetectorHandle = std::shared_ptr<const RegexDetector>;

// Policy adapter id to one compiled detector, shared with the host's RegexDetector objects.
using DetectorMap = std::map<std::string, DetectorHandle, std::less<>>;

// Builds a detector from a spec; the error is the construction message, checks in their order.
std::expected<DetectorHandle, std::string> build_regex_detector(const DetectorSpec& spec);

// Reads the detector JSON and builds the detector; a reading error becomes
// "invalid detector spec: " followed by the reader's display text.
std::expected<DetectorHandle, std::string> build_regex_detector_from_json(std::string_view spec_json);

enum class DetectorLimitKind { subject_limit, match_limit };

struct DetectorLimitError {
    DetectorLimitKind kind;
    std::string_view message() const noexcept;
};

struct DetectorSpan {
    std::size_t start;
    std::size_t end;
    friend bool operator==(const DetectorSpan&, const DetectorSpan&) = default;
};

// Sorted, merged spans of every rule over a UTF-8 subject.
std::expected<std::vector<DetectorSpan>, DetectorLimitError> find_detector_spans(std::span<const DetectorRule> rules,
                                                                                 std::string_view subject);

// Nothing when no span matched, else the subject with each merged span replaced once.
std::expected<std::optional<std::string>, DetectorLimitError> redact_with_detector(const RegexDetector& detector,
                                                                                   std::string_view subject);

// Whether the full scan finds any span; the limits apply exactly as for redaction.
std::expected<bool, DetectorLimitError> detector_matches(const RegexDetector& detector, std::string_view subject);

}  // namespace cvn::guardrails
