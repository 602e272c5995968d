"""RegexDetector from Python: construction errors, redact/matches results and limits, and that
the scan runs without the interpreter lock."""

import json
import sys
import threading
import time
import weakref

import pytest

import cvn_gateway_native as native

RegexDetector = native.RegexDetector

MIB = 1_048_576
KEY_TAIL = "abcdefghij0123456789"


def spec(patterns=None, builtins=None, replacement="#"):
    body = {}
    if patterns is not None:
        body["patterns"] = patterns
    if builtins is not None:
        body["builtin_patterns"] = builtins
    if replacement is not None:
        body["replacement"] = replacement
    return json.dumps(body)


def test_class_surface():
    assert RegexDetector.__module__ == "builtins"
    assert RegexDetector.__text_signature__ == "(spec_json)"
    assert RegexDetector.__doc__.startswith("One compiled deterministic guardrail rule, owned by the control plane.")
    assert RegexDetector.redact.__text_signature__ == "($self, text)"
    assert RegexDetector.redact.__doc__.startswith("Redact one subject, returning `None` when nothing matched.")
    assert "GIL released" in RegexDetector.redact.__doc__
    assert RegexDetector.matches.__text_signature__ == "($self, text)"
    assert RegexDetector.matches.__doc__ == "Whether one subject matches at all, without building a replacement."
    detector = RegexDetector(spec(["a"]))
    assert not hasattr(detector, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(detector)


@pytest.mark.parametrize(
    "spec_json, message",
    [
        (spec(replacement="#"), "rule has no expressions"),
        (spec(["a"] * 33, replacement=""), "too many custom expressions"),
        (spec(["a"], replacement=""), "replacement must contain 1 to 128 characters"),
        (spec(["a"], replacement="x" * 129), "replacement must contain 1 to 128 characters"),
        (spec([""]), "each expression must contain 1 to 1024 UTF-8 bytes"),
        (spec(["a" * 1025]), "each expression must contain 1 to 1024 UTF-8 bytes"),
        # 513 two-byte characters: 1026 bytes although only 513 characters.
        (spec(["é" * 513]), "each expression must contain 1 to 1024 UTF-8 bytes"),
        (spec(["\\"]), "trailing escape"),
        (spec(["(a)\\1"]), "backreferences are not supported"),
        (spec(["[\\D]"]), "negated perl class inside a class"),
        (spec(["[\\b]"]), "word boundary inside a class"),
        (spec(["[[:alpha"]), "unterminated posix class"),
        (spec(["[a--z]"]), "ambiguous class subtraction syntax"),
        (spec(["[a"]), "unterminated character class"),
        (spec(["\\0"]), "expression is not supported by the native detector"),
        (spec(["(?<=a)b"]), "expression is not supported by the native detector"),
        (spec(["[[:alhpa:]]"]), "expression is not supported by the native detector"),
        (spec(builtins=["Email"]), "unknown builtin family"),
        (spec(["ok", "[bad"], ["nope"]), "unterminated character class"),
        (spec(["ok"], ["email", "nope"]), "unknown builtin family"),
    ],
)
def test_construction_errors(spec_json, message):
    with pytest.raises(ValueError) as err:
        RegexDetector(spec_json)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "spec_json, fragment",
    [
        ('{"patterns": ["a"]}', "missing field `replacement`"),
        ('{"replacement": "#", "replacement": "$", "patterns": ["a"]}', "duplicate field `replacement`"),
        ('{"patterns": [1], "replacement": "#"}', "invalid type: integer `1`, expected a string"),
        ('{"patterns": "a", "replacement": "#"}', 'invalid type: string "a", expected a sequence'),
        ('[["a"]]', "invalid length 2, expected struct DetectorSpec with 3 elements"),
        ('[["a"], [], "#", 1]', "trailing characters"),
        ('{"replacement": "#", "builtin_patterns": ["email"]} x', "trailing characters"),
        ("x", "expected value"),
        ("5", "invalid type: integer `5`, expected struct DetectorSpec"),
    ],
)
def test_unreadable_specs(spec_json, fragment):
    with pytest.raises(ValueError) as err:
        RegexDetector(spec_json)
    text = str(err.value)
    assert text.startswith("invalid detector spec: "), text
    assert fragment in text
    assert " at line 1 column " in text


def test_accepted_spec_forms():
    assert RegexDetector('{"replacement": "#", "patterns": ["a"], "extra": {"x": [1, 2]}}').redact("cat") == "c#t"
    assert RegexDetector('[["a"], [], "#"]').redact("cat") == "c#t"
    assert RegexDetector('[[], ["email"], "<e>"]').redact("to a@b.io") == "to <e>"
    assert RegexDetector(spec_json=spec(["a"] * 32, replacement="é" * 128)).matches("a") is True
    assert RegexDetector(spec(["a" * 1024])).matches("a" * 1024) is True
    # The same family twice builds two rules; the result is the same.
    assert RegexDetector(spec(builtins=["email", "email"])).redact("x a@b.io") == "x #"


def test_argument_errors():
    with pytest.raises(TypeError) as err:
        RegexDetector(5)
    assert str(err.value) == "'int' object is not an instance of 'str'"
    assert err.value.__notes__ == ["while processing 'spec_json'"]
    with pytest.raises(TypeError) as err:
        RegexDetector()
    assert str(err.value) == "RegexDetector.__new__() missing 1 required positional argument: 'spec_json'"
    detector = RegexDetector(spec(["a"]))
    for method in (detector.redact, detector.matches):
        with pytest.raises(TypeError) as err:
            method(b"a")
        assert str(err.value) == "'bytes' object is not an instance of 'str'"
        assert err.value.__notes__ == ["while processing 'text'"]
        with pytest.raises(TypeError):
            method()
        with pytest.raises(TypeError):
            method("a", "b")
        with pytest.raises(UnicodeEncodeError):
            method("\ud800")
    assert detector.redact(text="cat") == "c#t"
    assert detector.matches(text="cat") is True


CARD = "4111 1111 1111 1111"


@pytest.mark.parametrize(
    "patterns, builtins, replacement, subject, redacted",
    [
        ([], ["credit_card"], "#", f"card {CARD}.", "card #."),
        ([], ["credit_card"], "#", "4111-1111-1111-1111", "#"),
        ([], ["credit_card"], "#", "4111 1111 1111 1112", None),
        ([], ["credit_card"], "#", "0000 0000 0000 0000", None),
        ([], ["credit_card"], "#", "4111111111111111" + "0000", None),
        ([], ["credit_card"], "#", "4111111111111111é", "#é"),
        ([], ["email"], "[email]", "a@b.co,c@d.org", "[email],[email]"),
        ([], ["email"], "#", "write to first.last+tag@mail.example.com", "write to #"),
        ([], ["email"], "#", "user@localhost", None),
        ([], ["api_key"], "#", f"key=sk-proj-{KEY_TAIL};", "key=#;"),
        ([], ["api_key"], "#", f"ghp_{KEY_TAIL}", "#"),
        ([], ["api_key"], "#", "AKIAABCDEFGHIJKLMNOP", "#"),
        ([], ["api_key"], "#", f"xsk-{KEY_TAIL}", None),
        # Different rules whose matches overlap or touch become one replacement.
        (["abc", "cde"], [], "#", "xabcdex", "x#x"),
        (["ab", "cd"], [], "#", "abcd ab cd", "# # #"),
        (["secret"], ["email"], "█", "secreta@b.io", "█"),
        # ASCII classes and boundaries.
        (["\\d+"], [], "#", "٣ and 3", "٣ and #"),
        (["\\bcaf\\b"], [], "#", "café", "#é"),
        (["[]a]"], [], "#", "]ba", "#b#"),
        (["[a-z&&[aeiou]]"], [], "#", "&] b &", "# b &"),
        (["é+"], [], "<>", "ééx", "<>x"),
    ],
)
def test_redact_and_matches(patterns, builtins, replacement, subject, redacted):
    detector = RegexDetector(spec(patterns, builtins, replacement))
    assert detector.redact(subject) == redacted
    assert detector.matches(subject) is (redacted is not None)


def test_subject_limit_counts_utf8_bytes():
    detector = RegexDetector(spec(["z"]))
    assert detector.redact("é" * (MIB // 2)) is None
    assert detector.matches("a" * MIB) is False
    for subject in ("é" * (MIB // 2) + "a", "a" * (MIB + 1)):
        for method in (detector.redact, detector.matches):
            with pytest.raises(ValueError) as err:
                method(subject)
            assert str(err.value) == "regex subject exceeds the 1 MiB inspection limit"


def test_match_limit_counts_empty_matches():
    detector = RegexDetector(spec(["x?"]))
    assert detector.redact("a" * 4095) is None
    assert detector.matches("a" * 4095) is False
    for method in (detector.redact, detector.matches):
        with pytest.raises(ValueError) as err:
            method("a" * 4096)
        assert str(err.value) == "regex subject exceeds the match limit"
    many = RegexDetector(spec(["a"]))
    assert many.redact("a" * 4096) == "#"
    with pytest.raises(ValueError):
        many.redact("a" * 4097)


def test_pathological_pattern_finishes():
    detector = RegexDetector(spec(["(x+x+)+y", "(?:x|xx)*y"]))
    assert detector.redact("x" * MIB) is None


@pytest.fixture
def no_forced_switches():
    # With a huge switch interval the interpreter never takes the lock from a running thread, so
    # another thread can only run while this one has released it.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


@pytest.mark.parametrize("method_name", ["redact", "matches"])
def test_scan_releases_the_interpreter_lock(no_forced_switches, method_name):
    detector = RegexDetector(spec(["(x+x+)+y"], ["api_key", "credit_card", "email"]))
    subject = "mail x@y.io " + "lorem ipsum dolor " * (MIB // 20)
    method = getattr(detector, method_name)
    progress = 0
    stop = False
    started = threading.Event()

    def count():
        nonlocal progress
        started.set()
        while not stop:
            progress += 1
            time.sleep(0)  # gives the lock back each step

    counter = threading.Thread(target=count)
    counter.start()
    try:
        started.wait()
        advanced = False
        for _ in range(50):
            before = progress
            result = method(subject)
            if progress != before:
                advanced = True
                break
        assert advanced, "the other thread never ran while the scan was in progress"
        if method_name == "redact":
            assert result.startswith("mail # lorem ipsum dolor ")
        else:
            assert result is True
    finally:
        stop = True
        counter.join()
