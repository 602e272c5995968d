// Owns the detector core: translating dialect expressions into RE2 syntax, compiling them under
// fixed engine options, the built-in families, and the scan (limits, card filter, merging).
#include "guardrails/detector.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "records/reading.hpp"

namespace cvn::guardrails {

namespace {

// Turns a list of expressions into compiled RE2 rules and scans text with them under fixed work
// limits. build_regex_detector checks the spec and sends custom and built-in expressions alike
// through translation, which rewrites them and refuses forms RE2 would read differently, and then
// through compilation. find_detector_spans runs the rules in order over one subject, with a single
// counter shared by all of them, then sorts and merges what they found. Redaction and the yes/no
// test both rest on that scan, so they fail on the same subjects, and a limit hit gives an error
// rather than partial spans.
constexpr std::string_view kTrailingEscape = "trailing escape";
constexpr std::string_view kBackreference = "backreferences are not supported";
constexpr std::string_view kNegatedInClass = "negated perl class inside a class";
constexpr std::string_view kBoundaryInClass = "word boundary inside a class";
constexpr std::string_view kUnterminatedPosix = "unterminated posix class";
constexpr std::string_view kAmbiguousSubtraction = "ambiguous class subtraction syntax";
constexpr std::string_view kUnterminatedClass = "unterminated character class";
constexpr std::string_view kNotSupported = "expression is not supported by the native detector";

// RE2 programs are arrays of 8-byte instructions.
constexpr int kMaxProgramInstructions = static_cast<int>(kDetectorProgramBytes / 8);

// Dialect forms of the built-in families. They pass through translation like custom expressions,
// so their \b are ASCII boundaries.
constexpr std::string_view kApiKeyExpression =
    "\\b(?:"
    "sk-(?:proj-|ant-api\\d+-)?[A-Za-z0-9_-]{20,}"
    "|gh[pousr]_[A-Za-z0-9]{20,}"
    "|github_pat_[A-Za-z0-9_]{20,}"
    "|cvk_[A-Za-z0-9_-]{20,}"
    "|AKIA[0-9A-Z]{16}"
    ")\\b";
// One digit plus at least 12 more, each with at most one space or hyphen before it, so a match
// holds 13 digits or more. There is no upper bound: card_filter picks the candidates of 13 to 19
// digits out of a longer run.
constexpr std::string_view kCreditCardExpression = "\\b[0-9](?:[ -]?[0-9]){12,}\\b";
constexpr std::string_view kEmailExpression = "[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+";

// Continuation bytes have the form 10xxxxxx, so the top two bits decide: 0xA9 & 0xC0 is 0x80.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the UTF-8 character starting at i, clipped to the text; a stray byte counts 1.
std::size_t char_length(std::string_view s, std::size_t i) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 1;
    // Bytes 0xF8 to 0xFF fail this test and reach the next branch, which gives them length 1.
    if (b >= 0xF0 && b < 0xF8)
        n = 4;
    else if (b >= 0xE0)
        n = b < 0xF0 ? 3 : 1;
    else if (b >= 0xC0)
        n = 2;
    // A three-byte lead as the last byte of the text yields 1, so callers that advance by the
    // result never pass the end. They must call with i inside the text.
    return std::min(n, s.size() - i);
}

// A counted repetition RE2 and the dialect read alike: {n}, {n,} or {n,m}.
std::size_t counted_repetition_length(std::string_view s, std::size_t i) {
    // s[i] is the opening brace. The result is the length with both braces, or 0 when the form
    // does not fit: {2,5} gives 5, {2,} gives 4, and {,5} gives 0 because no digit follows the
    // brace.
    std::size_t j = i + 1;
    const auto digits = [&] {
        const std::size_t from = j;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        return j - from;
    };
    if (digits() == 0) return 0;
    if (j < s.size() && s[j] == ',') {
        ++j;
        // The count is ignored here because the upper bound may be left out.
        digits();
    }
    if (j < s.size() && s[j] == '}') return j + 1 - i;
    return 0;
}

// RE2 accepts a few forms that the dialect does not have or reads differently: \C (any byte,
// can match invalid UTF-8), octal \0, \Q...\E quoting, \< and \>, and a brace that is not a
// counted repetition (RE2 takes it as a literal). The text scanned is translated output, so
// classes hold only escaped brackets or POSIX classes.
bool uses_engine_extension(std::string_view s) {
    // Classes are tracked because a brace inside one is an ordinary character: [{] must pass,
    // while a bare { outside is refused.
    bool in_class = false;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\') {
            if (i + 1 >= s.size()) return false;  // left for the compiler to refuse
            const char d = s[i + 1];
            switch (d) {
                case '0':
                case 'C':
                case 'Q':
                case 'E':
                case '<':
                case '>': return true;
                case 'p':
                case 'P':
                case 'x':
                    // The braces of \p{...} and \x{...} are skipped with the escape. Otherwise the
                    // check below would take them for a malformed repetition and refuse the
                    // expression. Without a closing brace the scan jumps to the end and leaves the
                    // verdict to the compiler.
                    if (i + 2 < s.size() && s[i + 2] == '{') {
                        const auto close = s.find('}', i + 3);
                        i = close == std::string_view::npos ? s.size() : close + 1;
                    } else {
                        i += 2;
                        // Without braces, \x takes up to two more bytes and \p or \P takes one
                        // character, as in \x41 and \pN.
                        if (i < s.size()) i += d == 'x' ? std::min<std::size_t>(2, s.size() - i) : char_length(s, i);
                    }
                    continue;
                // The escaped character is consumed with its backslash, so \{ is not checked as a
                // repetition and \[ does not open a class.
                default: i += 1 + char_length(s, i + 1); continue;
            }
        }
        if (in_class) {
            if (c == '[' && i + 1 < s.size() && s[i + 1] == ':') {
                // Translation ends "[:]" at its own colon; RE2 looks for ":]" after "[:" and
                // would read the brackets differently.
                if (s.substr(i, 3) == "[:]") return true;
                // Skipping to the end of the POSIX class keeps its own ] from being taken for the
                // end of the bracket class.
                const auto close = s.find(":]", i + 2);
                i = close == std::string_view::npos ? i + 1 : close + 2;
                continue;
            }
            if (c == ']') in_class = false;
            i += char_length(s, i);
            continue;
        }
        if (c == '[') {
            in_class = true;
            ++i;
            if (i < s.size() && s[i] == '^') ++i;
            if (i < s.size() && s[i] == ']') ++i;  // RE2 reads a leading ] as a literal
            continue;
        }
        if (c == '{') {
            const auto n = counted_repetition_length(s, i);
            if (n == 0) return true;
            i += n;
            continue;
        }
        i += char_length(s, i);
    }
    return false;
}

// Next search start after an empty match at p: the following character boundary.
std::size_t next_boundary(std::string_view s, std::size_t p) {
    // At the end of the text this returns size + 1, which is what ends the scan loop after an
    // empty match there.
    ++p;
    while (p < s.size() && is_continuation(static_cast<unsigned char>(s[p]))) ++p;
    return p;
}

// ASCII digits only, as in the card expression, so c - '0' stays within 0 to 9.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Luhn check, walking from the last digit: every second digit is doubled, and 9 is taken off a
// result of 10 or more, which equals adding its two digits (7 becomes 14, then 5). For the digits
// 1 8 the sum is 8 + 2 = 10, which passes.
bool luhn_valid(const std::array<unsigned char, 19>& digits, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t j = 0; j < count; ++j) {
        unsigned d = digits[count - 1 - j];
        if (j % 2 == 1) {
            d *= 2;
            if (d >= 10) d -= 9;
        }
        sum += d;
    }
    return sum % 10 == 0;
}

// Records the card numbers inside one match [s, e); false when the shared counter overflows.
bool card_filter(std::string_view subject, std::size_t s, std::size_t e, std::size_t& counter,
                 std::vector<DetectorSpan>& spans) {
    for (std::size_t p = s; p < e; ++p) {
        // A candidate starts only at the first digit of a group, never in the middle of one.
        if (!is_digit(subject[p]) || (p != s && is_digit(subject[p - 1]))) continue;
        std::array<unsigned char, 19> digits{};
        std::size_t count = 0;
        // Nineteen digits with one separator between neighbours span 19 + 18 = 37 bytes, so this
        // window holds the longest candidate. It is also cut at the end of the match.
        const std::size_t window = std::min(p + 38, e);
        for (std::size_t i = p; i < window; ++i) {
            const char c = subject[i];
            if (!is_digit(c)) continue;
            if (count == digits.size()) break;
            digits[count++] = static_cast<unsigned char>(c - '0');
            if (count < 13) continue;
            // A candidate may end only where a digit group ends, so a long unbroken number is not
            // cut to a length that happens to pass. The next byte is read only when it still lies
            // inside the match.
            const bool at_separator = i + 1 == e || subject[i + 1] == ' ' || subject[i + 1] == '-';
            if (!at_separator) continue;
            // Counted before the checksum, so candidates that fail it also use up the limit. This
            // bounds the work on digit-heavy text.
            if (++counter > kDetectorMatchLimit) return false;
            // Runs of one repeated digit need their own test because some pass Luhn: sixteen zeros
            // sum to 0.
            const bool repeated =
                std::all_of(digits.begin(), digits.begin() + count, [&](unsigned char d) { return d == digits[0]; });
            // The loop goes on after a hit, so one start can record several overlapping spans of
            // different lengths. The caller's merge joins them.
            if (!repeated && luhn_valid(digits, count)) spans.push_back({p, i + 1});
        }
    }
    return true;
}

// Counts the bytes that begin a character, so a two-byte letter counts once.
std::size_t utf8_char_count(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

// DetectorSpec by the record rules: both lists default to empty, `replacement` is required,
// unknown keys are skipped.
constexpr auto kDetectorSpecRecord = records::record<DetectorSpec>(
    "struct DetectorSpec", records::field<&DetectorSpec::patterns>("patterns", records::Presence::defaulted),
    records::field<&DetectorSpec::builtin_patterns>("builtin_patterns", records::Presence::defaulted),
    records::field<&DetectorSpec::replacement>("replacement"));

}  // namespace

// One pass over the source with two modes, outside and inside a bracket class, since the same
// character needs different treatment in each. The first unsupported form ends the pass with its
// error text; the finished output then goes through uses_engine_extension.
std::expected<std::string, std::string_view> translate_detector_syntax(std::string_view source) {
    std::string out;
    out.reserve(source.size() + 16);
    bool in_class = false;
    std::size_t class_chars = 0;  // source characters consumed since the opening bracket
    bool class_negated = false;   // the class opened with ^
    const std::size_t n = source.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = source[i];
        if (!in_class) {
            if (c == '[') {
                out += '[';
                in_class = true;
                class_chars = 0;
                class_negated = false;
                ++i;
                continue;
            }
            if (c == '\\') {
                if (i + 1 >= n) return std::unexpected(kTrailingEscape);
                const char d = source[i + 1];
                switch (d) {
                    // Perl classes are written out as ASCII sets: \d+ becomes [0-9]+, which does
                    // not match digits of other scripts.
                    case 'd': out += "[0-9]"; break;
                    case 'D': out += "[^0-9]"; break;
                    case 'w': out += "[0-9A-Za-z_]"; break;
                    case 'W': out += "[^0-9A-Za-z_]"; break;
                    case 's': out += "[\\t\\n\\x0C\\r ]"; break;
                    case 'S': out += "[^\\t\\n\\x0C\\r ]"; break;
                    // RE2's \b and \B are ASCII already; the group keeps them one atom.
                    case 'b': out += "(?:\\b)"; break;
                    case 'B': out += "(?:\\B)"; break;
                    default:
                        // \0 is not caught here; it is copied through and refused by the final
                        // check on the output.
                        if (d >= '1' && d <= '9') return std::unexpected(kBackreference);
                        out += '\\';
                        // Copies the whole character after the backslash, so a multi-byte one is
                        // not split.
                        out.append(source.substr(i + 1, char_length(source, i + 1)));
                        break;
                }
                i += 1 + char_length(source, i + 1);
                continue;
            }
            const auto len = char_length(source, i);
            out.append(source.substr(i, len));
            i += len;
            continue;
        }

        // Inside a bracket class.
        if (c == ']') {
            // A ] that comes first, or right after an opening ^, is a literal: []a] becomes [\]a]
            // and [^]a] becomes [^\]a]. Any later one closes the class.
            if (class_chars == 0 || (class_chars == 1 && class_negated)) {
                out += "\\]";
                ++class_chars;
            } else {
                out += ']';
                in_class = false;
            }
            ++i;
            continue;
        }
        if (c == '[') {
            // A POSIX class is copied unchanged up to its closing :] so that its brackets are
            // neither escaped nor taken for the end of the outer class.
            if (i + 1 < n && source[i + 1] == ':') {
                out += '[';
                std::size_t j = i + 1;
                std::size_t copied = 1;
                for (;;) {
                    if (j >= n) return std::unexpected(kUnterminatedPosix);
                    const auto len = char_length(source, j);
                    const bool colon = source[j] == ':';
                    out.append(source.substr(j, len));
                    j += len;
                    ++copied;
                    if (colon && j < n && source[j] == ']') {
                        out += ']';
                        ++j;
                        ++copied;
                        break;
                    }
                }
                // The copied characters count as content, so in [[:alpha:]] the last ] closes the
                // class instead of being escaped as a leading one.
                class_chars += copied;
                i = j;
            } else {
                // A lone [ inside a class is a literal and is escaped: [a[b] becomes [a\[b].
                out += "\\[";
                ++class_chars;
                ++i;
            }
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= n) return std::unexpected(kTrailingEscape);
            const char d = source[i + 1];
            switch (d) {
                // The class is already open, so only the ranges go in, without brackets: [\d.]
                // becomes [0-9.].
                case 'd': out += "0-9"; break;
                case 'w': out += "0-9A-Za-z_"; break;
                case 's': out += "\\t\\n\\x0C\\r "; break;
                case 'D':
                case 'W':
                case 'S': return std::unexpected(kNegatedInClass);
                case 'b':
                case 'B': return std::unexpected(kBoundaryInClass);
                default:
                    if (d >= '1' && d <= '9') return std::unexpected(kBackreference);
                    out += '\\';
                    out.append(source.substr(i + 1, char_length(source, i + 1)));
                    break;
            }
            i += 1 + char_length(source, i + 1);
            // An escape is two or more source bytes but counts as 2. Only the values 0 and 1 are
            // ever tested, so a closer count is not needed.
            class_chars += 2;
            continue;
        }
        switch (c) {
            case '&': out += "\\&"; break;
            case '~': out += "\\~"; break;
            case '-':
                // Two hyphens in a row are refused wherever they stand in a class, as in [a--b]. A
                // single one passes unescaped and keeps its meaning as a range, as in [a-z].
                if (i + 1 < n && source[i + 1] == '-') return std::unexpected(kAmbiguousSubtraction);
                out += '-';
                break;
            default: {
                // Only a ^ in first place negates; in [a^] it is a literal and leaves the flag
                // alone.
                if (c == '^' && class_chars == 0) class_negated = true;
                const auto len = char_length(source, i);
                out.append(source.substr(i, len));
                i += len;
                ++class_chars;
                // Skips the shared step below, because i has already moved past a character that
                // may be several bytes long.
                continue;
            }
        }
        ++i;
        ++class_chars;
    }
    if (in_class) return std::unexpected(kUnterminatedClass);
    // Checks the output, not the source: literal brackets in classes are escaped by now, so the
    // checker's simpler class tracking agrees with this one.
    if (uses_engine_extension(out)) return std::unexpected(kNotSupported);
    return out;
}

// Errors are views of the constants above, so they stay valid without an owner.
std::expected<std::shared_ptr<const re2::RE2>, std::string_view> translate_detector_pattern(std::string_view source) {
    auto translated = translate_detector_syntax(source);
    if (!translated) return std::unexpected(translated.error());
    // RE2's defaults are the detector's: UTF-8, case-sensitive, leftmost-first, Perl-like syntax
    // with . not matching a line feed.
    RE2::Options options;
    // By default RE2 logs expressions it cannot parse; here the caller gets the failure as an
    // error instead.
    options.set_log_errors(false);
    auto expression = std::make_shared<const re2::RE2>(*translated, options);
    // The ceiling is 262144 / 8 = 32768 instructions. A syntax error and an oversized program give
    // the same text.
    if (!expression->ok() || expression->ProgramSize() > kMaxProgramInstructions) {
        return std::unexpected(kNotSupported);
    }
    // The reverse program finds match starts; build it now so a scan never finds it missing.
    if (expression->ReverseProgramSize() < 0) return std::unexpected(kNotSupported);
    return expression;
}

// Names are matched exactly, case included. The views point at constants and never dangle.
std::optional<std::string_view> builtin_family_expression(std::string_view name) {
    if (name == "api_key") return kApiKeyExpression;
    if (name == "credit_card") return kCreditCardExpression;
    if (name == "email") return kEmailExpression;
    return std::nullopt;
}

// The first failing check decides the message, so reordering the steps changes what callers see.
// Custom expressions come before built-in families, both when checked and in the rule list.
std::expected<DetectorHandle, std::string> build_regex_detector(const DetectorSpec& spec) {
    // This limit covers custom expressions only; built-in families do not count towards it.
    if (spec.patterns.size() > kMaxCustomExpressions) {
        return std::unexpected(std::string("too many custom expressions"));
    }
    // Measured in characters, not bytes: 128 four-byte characters, 512 bytes in all, are still
    // accepted.
    const auto replacement_chars = utf8_char_count(spec.replacement);
    if (replacement_chars == 0 || replacement_chars > kMaxReplacementChars) {
        return std::unexpected(std::string("replacement must contain 1 to 128 characters"));
    }
    std::vector<DetectorRule> rules;
    rules.reserve(spec.patterns.size() + spec.builtin_patterns.size());
    for (const auto& pattern : spec.patterns) {
        // Measured in bytes of the source, before translation makes it longer.
        if (pattern.empty() || pattern.size() > kMaxExpressionBytes) {
            return std::unexpected(std::string("each expression must contain 1 to 1024 UTF-8 bytes"));
        }
        auto expression = translate_detector_pattern(pattern);
        if (!expression) return std::unexpected(std::string(expression.error()));
        rules.push_back({std::move(*expression), false});
    }
    for (const auto& family : spec.builtin_patterns) {
        const auto source = builtin_family_expression(family);
        if (!source) return std::unexpected(std::string("unknown builtin family"));
        auto expression = translate_detector_pattern(*source);
        if (!expression) return std::unexpected(std::string(expression.error()));
        // The checksum filter is tied to the family name. A custom expression with the same text
        // reports its matches unfiltered.
        rules.push_back({std::move(*expression), family == "credit_card"});
    }
    // Both lists may be absent from the JSON, so an empty rule set is caught here.
    if (rules.empty()) return std::unexpected(std::string("rule has no expressions"));
    return std::make_shared<const RegexDetector>(std::move(rules), spec.replacement);
}

// Only reading failures get the prefix; messages from build_regex_detector pass through unchanged.
std::expected<DetectorHandle, std::string> build_regex_detector_from_json(std::string_view spec_json) {
    auto spec =
        records::read_text(spec_json, [](records::Input in) { return records::read_record(in, kDetectorSpecRecord); });
    if (!spec) return std::unexpected("invalid detector spec: " + spec.error().display());
    return build_regex_detector(*spec);
}

std::string_view DetectorLimitError::message() const noexcept {
    return kind == DetectorLimitKind::subject_limit ? "regex subject exceeds the 1 MiB inspection limit"
                                                    : "regex subject exceeds the match limit";
}

std::expected<std::vector<DetectorSpan>, DetectorLimitError> find_detector_spans(std::span<const DetectorRule> rules,
                                                                                 std::string_view subject) {
    if (subject.size() > kDetectorSubjectLimit) {
        return std::unexpected(DetectorLimitError{DetectorLimitKind::subject_limit});
    }
    // A default-constructed view has a null pointer; the empty literal gives the match offsets
    // below a real base address.
    if (subject.data() == nullptr) subject = std::string_view("", 0);
    const auto overflow = [] { return std::unexpected(DetectorLimitError{DetectorLimitKind::match_limit}); };
    const std::size_t n = subject.size();
    const re2::StringPiece text(subject.data(), n);
    // Declared outside the rule loop, so the limit holds for the whole scan and not for each rule.
    std::size_t counter = 0;
    std::vector<DetectorSpan> spans;
    for (const auto& rule : rules) {
        std::size_t pos = 0;
        std::optional<std::size_t> last_end;
        // The end position is included, since an expression can match empty there.
        while (pos <= n) {
            re2::StringPiece m;
            // The whole text is passed with a start offset, rather than a cut-off tail, so \b and
            // ^ at pos still take account of what comes before it.
            if (!rule.expression->Match(text, pos, n, RE2::UNANCHORED, &m, 1)) break;
            const auto start = static_cast<std::size_t>(m.data() - subject.data());
            const auto end = start + m.size();
            if (start == end) {
                // An empty match right after the previous match, or one that splits a character,
                // is not a match: look again one character on.
                const bool splits = start < n && is_continuation(static_cast<unsigned char>(subject[start]));
                // For a* on "ba", the scan finds an empty match at 0, then [1, 2), then an empty
                // match at 2 that is dropped because it touches the one before.
                if (splits || last_end == end) {
                    pos = next_boundary(subject, start);
                    continue;
                }
                // Empty matches use up the limit but add no span, so they never cause a redaction.
                if (++counter > kDetectorMatchLimit) return overflow();
                last_end = end;
                pos = next_boundary(subject, end);
                continue;
            }
            if (++counter > kDetectorMatchLimit) return overflow();
            if (rule.card_check) {
                // The match has been counted already; each card candidate inside it adds one more
                // to the same counter.
                if (!card_filter(subject, start, end, counter, spans)) return overflow();
            } else {
                spans.push_back({start, end});
            }
            last_end = end;
            // Continuing at the end keeps the matches of one rule from overlapping. Overlaps come
            // from different rules or from card candidates.
            pos = end;
        }
    }
    // The merge below compares each span with the last merged one only, which works only in order
    // of start.
    std::sort(spans.begin(), spans.end(), [](const DetectorSpan& a, const DetectorSpan& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::vector<DetectorSpan> merged;
    merged.reserve(spans.size());
    for (const auto& span : spans) {
        // Touching spans are joined too: [0, 4) and [4, 8) become [0, 8) and get one replacement.
        // The maximum matters for a contained span: after [0, 9), [2, 5) must not pull the end
        // back.
        if (!merged.empty() && span.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, span.end);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

std::expected<std::optional<std::string>, DetectorLimitError> redact_with_detector(const RegexDetector& detector,
                                                                                   std::string_view subject) {
    auto spans = find_detector_spans(detector.rules(), subject);
    if (!spans) return std::unexpected(spans.error());
    // An empty optional tells the caller that the subject stands as it is, without a copy.
    if (spans->empty()) return std::optional<std::string>();
    const auto& replacement = detector.replacement();
    std::size_t removed = 0;
    for (const auto& span : *spans) removed += span.end - span.start;
    std::string out;
    // The exact final size: 20 bytes with one 8-byte span and a 3-byte replacement give 20 - 8 + 3
    // = 15. The subtraction cannot wrap because merged spans do not overlap.
    out.reserve(subject.size() - removed + spans->size() * replacement.size());
    std::size_t at = 0;
    for (const auto& span : *spans) {
        out.append(subject.substr(at, span.start - at));
        out.append(replacement);
        at = span.end;
    }
    // Copies the rest after the last span, which is empty when that span reaches the end.
    out.append(subject.substr(at));
    return std::optional<std::string>(std::move(out));
}

// Runs the full scan rather than stopping at the first hit, so a subject over a limit is an error
// even if an early match exists.
std::expected<bool, DetectorLimitError> detector_matches(const RegexDetector& detector, std::string_view subject) {
    auto spans = find_detector_spans(detector.rules(), subject);
    if (!spans) return std::unexpected(spans.error());
    return !spans->empty();
}

}  // namespace cvn::guardrails
