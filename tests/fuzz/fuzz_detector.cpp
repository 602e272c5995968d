// Fuzzes the detector: the input is translated and compiled as an expression (and, when it
// compiles, scanned with itself), and scanned as a subject by the three built-in families.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "guardrails/detector.hpp"

namespace {

using namespace cvn::guardrails;

void check_spans(const std::vector<DetectorSpan>& spans, std::size_t size) {
    std::size_t last_end = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const auto& s = spans[i];
        // Merged spans are non-empty, in order, apart from each other and inside the subject.
        if (s.start >= s.end || s.end > size || (i > 0 && s.start <= last_end)) std::abort();
        last_end = s.end;
    }
}

void scan(const RegexDetector& detector, std::string_view subject) {
    auto spans = find_detector_spans(detector.rules(), subject);
    auto redacted = redact_with_detector(detector, subject);
    if (spans.has_value() != redacted.has_value()) std::abort();
    if (!spans) return;
    check_spans(*spans, subject.size());
    if (spans->empty() != !redacted->has_value()) std::abort();
    if (spans->empty()) return;
    std::size_t expected = subject.size();
    for (const auto& s : *spans) expected = expected - (s.end - s.start) + detector.replacement().size();
    if ((*redacted)->size() != expected) std::abort();
}

const RegexDetector& families() {
    static const DetectorHandle detector = [] {
        auto built = build_regex_detector({{}, {"api_key", "credit_card", "email"}, "[x]"});
        if (!built) std::abort();
        return *built;
    }();
    return *detector;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    scan(families(), input);
    if (size <= kMaxExpressionBytes) {
        auto expression = translate_detector_pattern(input);
        if (expression) {
            const RegexDetector own({DetectorRule{std::move(*expression), false}}, "#");
            scan(own, input);
        }
    }
    return 0;
}
