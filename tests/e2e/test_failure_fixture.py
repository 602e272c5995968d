"""failure_public_error_fixture: the public error JSON a request failing with one failure class
and safe message answers, as the host's parity tests read it."""

import json

import pytest

import cvn_gateway_native as native

fixture = native.failure_public_error_fixture

# failure_class: (status_code, code, error_type, retry_after_seconds, refusal_reason or None)
TABLE = {
    "invalid_request": (400, "invalid_request", "invalid_request_error", None, None),
    "unsupported_capability": (400, "unsupported_capability", "invalid_request_error", None, None),
    "authentication": (401, "invalid_key", "authentication_error", None, None),
    "authorization": (403, "model_not_granted", "permission_error", None, None),
    "quota_exceeded": (429, "insufficient_quota", "insufficient_quota", 3600, None),
    "throttled": (429, "unavailable_route", "api_error", 5, None),
    "transport": (502, "all_routes_failed", "api_error", None, None),
    "timeout": (503, "deadline_exceeded", "api_error", 2, None),
    "provider_authentication": (502, "all_routes_failed", "api_error", None, None),
    "provider_not_found": (502, "all_routes_failed", "api_error", None, None),
    "provider_quota": (502, "all_routes_failed", "api_error", None, None),
    "refusal": (400, "refusal", "invalid_request_error", None, "unspecified"),
    "empty_completion": (400, "empty_completion", "invalid_request_error", None, None),
    "malformed_response": (502, "all_routes_failed", "api_error", None, None),
    "provider_internal": (502, "all_routes_failed", "api_error", None, None),
    "cancelled": (499, "request_cancelled", "api_error", None, None),
    "guardrail": (400, "content_filter", "invalid_request_error", None, None),
    "internal": (502, "all_routes_failed", "api_error", None, None),
    "unavailable": (503, "gateway_unavailable", "api_error", 2, None),
}


@pytest.mark.parametrize("failure_class", list(TABLE))
def test_every_class_maps_by_the_table(failure_class):
    status, code, error_type, retry, reason = TABLE[failure_class]
    # A semicolon and surrounding blanks reach the client unchanged: no provider detail here.
    message = "  upstream said no; details  "
    text = fixture(failure_class, message)
    assert type(text) is str
    expected = {
        "status_code": status,
        "code": code,
        "message": message,
        "error_type": error_type,
        "param": None,
        "retry_after_seconds": retry,
    }
    if reason is not None:
        expected["refusal_reason"] = reason
    # Member order is part of the form.
    assert list(json.loads(text).items()) == list(expected.items())
    assert text == json.dumps(expected, separators=(",", ":"), ensure_ascii=False)


def test_throttled_text_is_byte_exact():
    assert fixture("throttled", "provider stream failed") == (
        '{"status_code":429,"code":"unavailable_route","message":"provider stream failed",'
        '"error_type":"api_error","param":null,"retry_after_seconds":5}'
    )


def test_refusal_reason_is_the_last_member():
    assert fixture(failure_class="refusal", safe_message="no").endswith(
        '"param":null,"retry_after_seconds":null,"refusal_reason":"unspecified"}'
    )


@pytest.mark.parametrize(
    ("message", "written"),
    [
        ("", '""'),
        ('q"b\\n\n\x01\x7f/é', '"q\\"b\\\\n\\n\\u0001\x7f/é"'),
        ("\b\t\f\r\x1f", '"\\b\\t\\f\\r\\u001f"'),
        ("nul\x00inside", '"nul\\u0000inside"'),
    ],
)
def test_safe_message_escaping(message, written):
    text = fixture("internal", message)
    assert f'"message":{written},' in text
    assert json.loads(text)["message"] == message


@pytest.mark.parametrize("name", ["Timeout", " timeout", "timeout ", "", "no_such_class", "time\x00out"])
def test_unknown_class_repeats_the_given_text(name):
    with pytest.raises(ValueError) as err:
        fixture(name, "x")
    assert str(err.value) == "unknown failure class: " + name


@pytest.mark.parametrize(
    ("args", "kwargs", "message", "note"),
    [
        ((5, "x"), {}, "'int' object is not an instance of 'str'", "while processing 'failure_class'"),
        (("timeout", None), {}, "'None' is not an instance of 'str'", "while processing 'safe_message'"),
        ((), {"failure_class": "timeout", "safe_message": b"x"}, "'bytes' object is not an instance of 'str'",
         "while processing 'safe_message'"),
    ],
)
def test_non_str_arguments(args, kwargs, message, note):
    with pytest.raises(TypeError) as err:
        fixture(*args, **kwargs)
    assert str(err.value) == message
    assert err.value.__notes__ == [note]


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "failure_public_error_fixture() missing 2 required positional arguments: 'failure_class' and "
         "'safe_message'"),
        (("timeout",), {}, "failure_public_error_fixture() missing 1 required positional argument: 'safe_message'"),
        (("a", "b", "c"), {}, "failure_public_error_fixture() takes 2 positional arguments but 3 were given"),
        (("timeout", "x"), {"safe_message": "y"},
         "failure_public_error_fixture() got multiple values for argument 'safe_message'"),
        (("timeout", "x"), {"detail": "y"}, "failure_public_error_fixture() got an unexpected keyword argument 'detail'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        fixture(*args, **kwargs)
    assert str(err.value) == message


def test_lone_surrogate_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        fixture("timeout", "\ud800")


def test_signature_and_doc():
    assert fixture.__text_signature__ == "(failure_class, safe_message)"
    assert fixture.__module__ == "cvn_gateway_native"
    assert "public_failure_error" in fixture.__doc__
