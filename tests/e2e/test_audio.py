"""The audio routes end to end: serve with a scripted control plane and fake audio providers
(OpenAI-style and ElevenLabs), uploads as multipart and as JSON input_audio, real files of each
container made by ffmpeg and sox, the upload refusals, the duration and size edges, and one
settle or abandon per request."""

from __future__ import annotations

import base64
import json
import time

import httpx
import pytest

from support import audio_providers as ap
from support.fake_control_plane import FakeControlPlane
from support.fake_provider import Response
from test_route_chat import KEY, authenticate, wait_for
from test_serve import serving

pytestmark = pytest.mark.skipif(not ap.have_tools(), reason="ffmpeg and sox make the sample files")

UPSTREAM_PAYLOAD = {"model": "whisper-1", "temperature": 0, "include": ["word", 5], "stream": False}
SPEECH_PAYLOAD = {"model": "tts-1", "input": "Hello", "voice": "alloy"}


def rung(provider_url: str, dialect: str = "openai_compatible", payload=None, path="/v1/audio/transcriptions") -> dict:
    return {"provider": "fakeaudio", "deployment_id": "dep-1", "dialect": dialect, "url": provider_url + path,
            "headers": {"authorization": "Bearer upstream", "Content-Type": "x/ignored", "idempotency-key": "x"},
            "timeout_seconds": 30, "idempotency_key": "idem-1",
            "upstream_payload": UPSTREAM_PAYLOAD if payload is None else payload}


def admission(provider_url: str, **overrides) -> dict:
    body = {"request_id": "req-9f3-A", "alias": "gw-audio", "alias_revision_id": "rev-1",
            "exact_model_id": "whisper-up", "route_reason": "test", "route": [rung(provider_url)],
            "billing_modes": ["duration"], "maximum_audio_milli": 10_000, "token_ceilings": [None],
            "maximum_total_attempts": 2, "maximum_same_deployment_attempts": 1}
    body.update(overrides)
    return body


@pytest.fixture
def control_plane() -> FakeControlPlane:
    cp = FakeControlPlane()
    cp.default("authenticate", authenticate)
    cp.script("start_attempt", {"attempt_id": "att-1", "route_depth": 0})
    cp.default("start_attempt", {"exhausted": True})
    cp.default("settle", "{}")
    cp.default("abandon", "{}")
    return cp


@pytest.fixture
def gateway(control_plane):
    with serving(control_plane) as running:
        yield running


def post(running, path: str, **kw) -> httpx.Response:
    headers = {"Authorization": f"Bearer {KEY}", **kw.pop("headers", {})}
    return httpx.post(running.url + path, headers=headers, timeout=60, **kw)


def endings(cp) -> list[tuple[str, dict]]:
    return [(c.method, c.payload) for c in cp.calls if c.method in ("settle", "abandon")]


def one_ending(cp) -> tuple[str, dict]:
    assert wait_for(lambda: endings(cp))
    time.sleep(0.2)  # a second ending would follow at once
    [ending] = endings(cp)
    return ending


def upload_of(cp) -> dict:
    [call] = cp.calls_of("admit_transcription")
    payload = call.payload
    assert list(payload) == ["raw_key", "remaining_milli", "upload", "app_referer", "app_title", "user_agent",
                             "originator"]
    return json.loads(payload["upload"])


def multipart_fields(request) -> tuple[str, list[tuple[str, str | None, str | None, bytes]]]:
    """The boundary and the (name, filename, content type, content) of each part sent upstream."""
    content_type = request.header("content-type")
    assert content_type.startswith("multipart/form-data; boundary=")
    boundary = content_type.split("=", 1)[1]
    body = request.body
    assert body.endswith(f"\r\n--{boundary}--\r\n".encode())
    parts = []
    for chunk in body[: -len(f"\r\n--{boundary}--\r\n")].split(f"--{boundary}\r\n".encode())[1:]:
        head, _, content = chunk.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        disposition = lines[0]
        name = disposition.split('name="', 1)[1].split('"', 1)[0]
        filename = disposition.split('filename="', 1)[1].split('"', 1)[0] if "filename=" in disposition else None
        ctype = lines[1].split(": ", 1)[1] if len(lines) > 1 else None
        parts.append((name, filename, ctype, content.removesuffix(b"\r\n")))
    return boundary, parts


# ---------------------------------------------------------------------------------------------
# Transcription

@pytest.fixture(scope="module")
def samples(tmp_path_factory) -> dict[str, bytes]:
    directory = tmp_path_factory.mktemp("audio")
    made = {name: ap.ffmpeg_tone(directory, name, 1.5, codec) for name, codec in ap.FFMPEG_SAMPLES.items()}
    made["sox.wav"] = ap.sox_tone(directory, "sox.wav", 1.5)
    made["pcm.mkv"] = ap.ffmpeg_tone(directory, "pcm.mkv", 1.5, ["-c:a", "pcm_s16le"])
    made["flac.ogg"] = ap.ffmpeg_tone(directory, "flac.ogg", 1.5, ["-c:a", "flac"])
    made["mp3.mp4"] = ap.ffmpeg_tone(directory, "mp3.mp4", 1.5, ["-c:a", "libmp3lame"])
    made["two.ogg"] = ap.ffmpeg_file(directory, "two.ogg", [*ap.TONE, *ap.TONE, "-map", "0", "-map", "1",
                                                            "-c:a", "libopus"])
    made["video.mkv"] = ap.ffmpeg_file(directory, "video.mkv", [*ap.PICTURE, *ap.TONE, "-c:v", "mpeg4",
                                                                "-c:a", "libopus"])
    made["tone.mp2"] = ap.ffmpeg_file(directory, "tone.mp2", [*ap.TONE, "-c:a", "mp2", "-f", "mp2"])
    return made


def admit_transcription(provider_url: str, **overrides):
    def admit(arg: str) -> str:
        upload = json.loads(json.loads(arg)["upload"])
        fmt = upload.get("response_format")
        return json.dumps(admission(provider_url, response_format=fmt, **overrides))
    return admit


# Opus and MP3 carry encoder padding in their packets, so a 1.5 s tone measures a little more;
# every AAC packet counts 2,048 samples, twice what an encoder puts in one.
MEASURED = {"tone.wav": (1490, 1500), "sox.wav": (1490, 1500), "tone.mp3": (1500, 1600), "tone.flac": (1500, 1500),
            "tone.ogg": (1500, 1560), "tone.webm": (1500, 1560), "tone.m4a": (2980, 3200),
            # Only the audio track's packets count.
            "video.mkv": (1500, 1560)}


@pytest.mark.parametrize("name", list(MEASURED))
def test_transcription_measures_each_container(gateway, control_plane, provider, samples, name):
    control_plane.default("admit_transcription", admit_transcription(provider.url))
    provider.script("/v1/audio/transcriptions", ap.openai_transcription(duration=1.5))
    audio = samples[name]
    r = post(gateway, "/v1/audio/transcriptions", files={"file": (name, audio, "audio/whatever")},
             data={"model": "gw-audio", "language": "en"}, headers={"x-client-request-id": "c-1"})
    assert r.status_code == 200, r.text
    assert r.json() == {"text": "hello there", "duration": 1.5}
    assert [k for k in r.headers if k.startswith("x-")] == [
        "x-request-id", "x-gateway-alias", "x-gateway-alias-revision", "x-gateway-canonical-model",
        "x-gateway-provider", "x-gateway-deployment", "x-gateway-route-depth", "x-gateway-route-reason",
        "x-client-request-id"]
    assert (r.headers["x-gateway-provider"], r.headers["x-gateway-route-depth"]) == ("fakeaudio", "0")

    upload = upload_of(control_plane)
    measured = upload["file"].pop("duration_milli")
    low, high = MEASURED[name]
    assert low <= measured <= high, measured  # packet by packet, each rounded down
    assert upload == {"model": "gw-audio", "language": "en",
                      "file": {"bytes": len(audio), "filename": name, "content_type": "audio/whatever",
                               "sha256": __import__("hashlib").sha256(audio).hexdigest()}}

    [sent] = provider.requests
    boundary, parts = multipart_fields(sent)
    assert len(boundary) >= len("cvn-gateway-") + 32 and "req9f3A" not in boundary
    assert parts == [("model", None, None, b"whisper-1"), ("temperature", None, None, b"0"),
                     ("include", None, None, b"word"), ("file", name, "audio/whatever", audio)]
    assert sent.header("idempotency-key") == "idem-1"
    assert sent.header("authorization") == "Bearer upstream"
    method, settled = one_ending(control_plane)
    assert method == "settle" and settled["outcome"] == "completed"


@pytest.mark.parametrize("name", ["pcm.mkv", "flac.ogg", "mp3.mp4", "two.ogg", "tone.mp2"])
def test_codecs_outside_their_native_container_are_not_measured(gateway, control_plane, samples, name):
    r = post(gateway, "/v1/audio/transcriptions", files={"file": (name, samples[name])})
    assert r.status_code == 400
    assert r.json()["error"]["param"] == "file"
    assert r.json()["error"]["message"].startswith("The audio's duration could not be measured.")
    assert control_plane.calls_of("admit_transcription") == [] and endings(control_plane) == []


def test_transcription_from_json_input_audio(gateway, control_plane, provider, samples):
    control_plane.default("admit_transcription", admit_transcription(provider.url))
    provider.script("/v1/audio/transcriptions", ap.openai_transcription(text="plain", duration=1.5))
    audio = samples["tone.wav"]
    body = {"model": "gw-audio", "input_audio": {"data": base64.b64encode(audio).decode(), "format": "WAV"},
            "response_format": "text", "prompt": "p"}
    r = post(gateway, "/v1/audio/transcriptions", json=body)
    assert r.status_code == 200, r.text
    assert r.text == "plain" and r.headers["content-type"] == "text/plain; charset=utf-8"
    upload = upload_of(control_plane)
    assert list(upload) == ["model", "prompt", "response_format", "file"]
    assert upload["file"]["filename"] == "audio.wav" and upload["file"]["content_type"] == "audio/wav"
    [sent] = provider.requests
    assert multipart_fields(sent)[1][-1] == ("file", "audio.wav", "audio/wav", audio)
    assert one_ending(control_plane)[0] == "settle"


def test_elevenlabs_reply_is_rewritten(gateway, control_plane, provider, samples):
    control_plane.default("admit_transcription", admit_transcription(
        provider.url, route=[rung(provider.url, dialect="elevenlabs_audio", payload={"model_id": "scribe_v1"})]))
    provider.script("/v1/audio/transcriptions", ap.elevenlabs_transcription(seconds=1.25))
    r = post(gateway, "/v1/audio/transcriptions", files={"file": ("a.flac", samples["tone.flac"], "audio/flac")},
             data={"response_format": "verbose_json"})
    assert r.status_code == 200, r.text
    assert r.json() == {"task": "transcribe", "language": "en", "duration": 1.25, "text": "hi",
                        "words": [{"word": "hi", "start": 0.1, "end": 0.4}]}
    _, settled = one_ending(control_plane)
    assert settled["outcome"] == "completed"
    assert settled["usage"]["billed_units"] == {"kind": "audio_second", "variant": "", "quantity_milli": 1250}


def test_failed_attempt_fails_over_then_serves(gateway, control_plane, provider, samples):
    second = rung(provider.url, path="/second")
    control_plane.default("admit_transcription",
                          admit_transcription(provider.url, route=[rung(provider.url), second],
                                              billing_modes=["duration", "duration"], token_ceilings=[None, None]))
    control_plane.script("start_attempt", {"attempt_id": "att-2", "route_depth": 1})
    provider.script("/v1/audio/transcriptions", Response.json(200, '{"text":"hi"}'))
    provider.script("/second", ap.openai_transcription(duration=1.0))
    r = post(gateway, "/v1/audio/transcriptions", files={"file": ("a.wav", samples["tone.wav"])})
    assert r.status_code == 200, r.text
    assert r.headers["x-gateway-route-depth"] == "1"
    starts = [c.payload for c in control_plane.calls_of("start_attempt")]
    assert starts[1]["failure"]["safe_message"] == "transcription response omitted its metered duration"
    assert (starts[1]["attempt_ordinal"], starts[1]["current_depth"]) == (1, 0)
    settles = [c.payload for c in control_plane.calls_of("settle")]
    assert [s["outcome"] for s in settles] == ["failed", "completed"]
    assert settles[0]["failure"]["safe_message"] == "provider returned a malformed response; retry the request"


# ---------------------------------------------------------------------------------------------
# Speech

def admit_speech(provider_url: str, **overrides):
    def admit(arg: str) -> str:
        fields = {"route": [rung(provider_url, payload=SPEECH_PAYLOAD, path="/speech")],
                  "billing_modes": ["characters"], "input_characters": 5, **overrides}
        return json.dumps(admission(provider_url, **fields))
    return admit


def test_speech_from_an_audio_reply(gateway, control_plane, provider):
    control_plane.default("admit_speech", admit_speech(provider.url))
    provider.script("/speech", ap.speech_audio(b"ID3-audio", "Audio/MPEG; rate=24000"))
    body = '{"model":"gw-tts","input":"Hello"}'
    r = post(gateway, "/v1/audio/speech", content=body, headers={"content-type": "application/json"})
    assert r.status_code == 200, r.text
    assert r.content == b"ID3-audio" and r.headers["content-type"] == "Audio/MPEG; rate=24000"
    [call] = control_plane.calls_of("admit_speech")
    assert call.payload["body"] == body
    [sent] = provider.requests
    assert json.loads(sent.body) == SPEECH_PAYLOAD and sent.header("idempotency-key") == "idem-1"
    _, settled = one_ending(control_plane)
    assert settled["usage"]["billed_units"] == {"kind": "character", "variant": "", "quantity_milli": 5000}


def test_speech_from_an_event_stream(gateway, control_plane, provider):
    control_plane.default("admit_speech", admit_speech(provider.url, billing_modes=["tokens"],
                                                       token_ceilings=[[10, 10]]))
    provider.script("/speech", ap.speech_event_stream([b"\x00\x01\x02", b"\x03\x04"]))
    r = post(gateway, "/v1/audio/speech", content='{"input":"Hello"}')
    assert r.status_code == 200, r.text
    assert r.content == b"\x00\x01\x02\x03\x04" and r.headers["content-type"] == "audio/mpeg"
    _, settled = one_ending(control_plane)
    assert (settled["usage"]["input_tokens"], settled["usage"]["output_tokens"]) == (5, 7)


@pytest.mark.parametrize("size, status", [(131_072, 200), (131_073, 413)])
def test_speech_body_limit(gateway, control_plane, provider, size, status):
    control_plane.default("admit_speech", admit_speech(provider.url))
    provider.default(ap.speech_audio(b"a"))
    r = post(gateway, "/v1/audio/speech", content=b"x" * size)
    assert r.status_code == status
    assert len(control_plane.calls_of("admit_speech")) == (1 if status == 200 else 0)


def test_speech_body_not_utf8(gateway, control_plane):
    r = post(gateway, "/v1/audio/speech", content=b"\xff")
    assert (r.status_code, r.json()["error"]["code"]) == (400, "invalid_json")
    assert control_plane.calls_of("admit_speech") == []


# ---------------------------------------------------------------------------------------------
# Upload refusals: nothing reaches the control plane's accounting.

def form(*parts: tuple[str, str, bytes] | tuple[str, str, bytes, str], boundary: str = "XyZ") -> tuple[dict, bytes]:
    out = b""
    for part in parts:
        head, name, content = part[0], part[1], part[2]
        out += f"--{boundary}\r\n{head or ''}".encode()
        if name is not None:
            out += f'Content-Disposition: form-data; name="{name}"'.encode()
            out += (f'; filename="{part[3]}"' if len(part) > 3 else "").encode() + b"\r\n"
        out += b"\r\n" + content + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return {"content-type": f"multipart/form-data; boundary={boundary}"}, out


WAV = ap.wav_bytes(1000)
FILE = ("", "file", WAV, "a.wav")
JSON = {"content-type": "application/json"}

UPLOAD_REFUSALS = [
    ("no boundary", {"content-type": "multipart/form-data"}, b"", 400, "invalid_request",
     "The multipart upload is malformed.", None),
    ("truncated between parts", form(FILE)[0], b"--XyZ\r\nContent-Disposition: form-data; name=a\r\n", 400,
     "invalid_request", "The multipart upload is malformed or truncated.", None),
    ("two files", *form(FILE, FILE), 400, "invalid_request", "The upload must carry exactly one file part.", "file"),
    ("no file", *form(("", "model", b"m")), 400, "invalid_request", "The upload must carry a multipart part named file.",
     None),
    ("long filename", *form(("", "file", WAV, "é" * 257)), 400, "invalid_request",
     "The file part's filename must be at most 256 characters and its content type at most 128.", "file"),
    ("file truncated", form(FILE)[0], b"--XyZ\r\nContent-Disposition: form-data; name=file\r\n\r\nRIFF", 400,
     "invalid_request", "The multipart file part is malformed or truncated.", None),
    ("text truncated", form(FILE)[0], b"--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue", 400,
     "invalid_request", "A multipart text field is malformed.", None),
    ("long text", *form(FILE, ("", "prompt[]", b"p" * 16_385)), 400, "invalid_request",
     "The prompt[] field is longer than 16384 bytes.", "prompt"),
    ("text not utf-8", *form(("", "a", b"\xff"), FILE), 400, "invalid_request", "A multipart text field is not UTF-8.",
     None),
    ("33 fields", *form(*[("", f"f{i}", b"v") for i in range(33)], FILE), 400, "invalid_request",
     "The upload carries too many form fields.", None),
    ("array thrice", *form(("", "a[]", b"1"), ("", "a[]", b"2"), ("", "a[]", b"3"), FILE), 400, "invalid_request",
     "a takes at most 2 distinct values.", "a"),
    ("array repeat", *form(("", "a[]", b"1"), ("", "a[]", b"1"), FILE), 400, "invalid_request",
     "a takes at most 2 distinct values.", "a"),
    ("plain repeat", *form(("", "a[]", b"1"), ("", "a", b"2"), FILE), 400, "invalid_request",
     "The a field appears more than once.", "a"),
    ("json array", JSON, b"[]", 400, "invalid_json",
     "Request body must contain valid JSON. Re-encode the payload and resend.", None),
    ("source_url", JSON, b'{"source_url":"x","input_audio":{"data":""}}', 400, "unsupported_parameter",
     "source_url is not supported. Upload the audio as a multipart file or as input_audio base64.", None),
    ("no input_audio", {}, b'{"model":"m"}', 400, "invalid_request",
     "The upload must carry a multipart file part or an input_audio object.", None),
    ("input_audio member", JSON, b'{"input_audio":{"data":"","language":"en"}}', 400, "invalid_request",
     "input_audio.language is not supported; input_audio takes data and format.", "input_audio.language"),
    ("data not a string", JSON, b'{"input_audio":{"data":1}}', 400, "invalid_request",
     "input_audio.data must be base64 audio.", None),
    ("data not base64", JSON, b'{"input_audio":{"data":"AAE"}}', 400, "invalid_request",
     "input_audio.data is not valid base64.", None),
    ("format not named", JSON, b'{"input_audio":{"data":"","format":3}}', 400, "invalid_request",
     "input_audio.format must be one of flac, m4a, mp3, mp4, mpeg, ogg, opus, wav, or webm.", "input_audio.format"),
    ("empty audio", JSON, b'{"input_audio":{"data":""}}', 400, "invalid_request",
     "The audio's duration could not be measured. Send one audio track as Opus (ogg or webm), AAC (m4a or mp4), "
     "MP3, FLAC, or WAV.", "file"),
]


@pytest.mark.parametrize("headers, body, status, code, message, param",
                         [pytest.param(*row[1:], id=row[0]) for row in UPLOAD_REFUSALS])
def test_upload_refusals(gateway, control_plane, headers, body, status, code, message, param):
    r = post(gateway, "/v1/audio/transcriptions", content=body, headers=headers)
    assert r.status_code == status, r.text
    assert r.json()["error"] == {"message": message, "type": "invalid_request_error", "param": param, "code": code}
    assert control_plane.calls_of("admit_transcription") == [] and endings(control_plane) == []


def test_form_fields_keep_their_rules(gateway, control_plane, provider):
    control_plane.default("admit_transcription", admit_transcription(provider.url))
    provider.default(ap.openai_transcription(duration=1.0))
    headers, body = form(("", "a", b"plain"), ("", "a[]", b"dropped"), ("", "t[]", b"x"), ("", "t[]", b"y"),
                         ("", "temperature", b" 0.5 "), ("", None, b"nameless"), ("", "source_url", b"kept"),
                         ("Content-Type: bad type\r\n", "file", WAV, "a.wav"))
    r = post(gateway, "/v1/audio/transcriptions", content=body, headers=headers)
    assert r.status_code == 200, r.text
    upload = upload_of(control_plane)
    assert upload["file"]["content_type"] == "application/octet-stream"
    del upload["file"]
    assert upload == {"a": "plain", "t": ["x", "y"], "temperature": 0.5, "": "nameless", "source_url": "kept"}


# ---------------------------------------------------------------------------------------------
# The edges: 25 MiB of audio and 4 hours of it.

MAX_AUDIO = 26_214_400


@pytest.mark.parametrize("extra, status", [(0, 200), (1, 413)])
@pytest.mark.parametrize("shape", ["multipart", "json"])
def test_audio_size_edge(gateway, control_plane, provider, shape, extra, status):
    control_plane.default("admit_transcription", admit_transcription(provider.url, maximum_audio_milli=10**9))
    provider.default(ap.openai_transcription(duration=1.0))
    audio = ap.wav_bytes(MAX_AUDIO - ap.WAV_HEADER_BYTES + extra, rate=8000)
    if shape == "multipart":
        r = post(gateway, "/v1/audio/transcriptions", files={"file": ("a.wav", audio)})
    else:
        r = post(gateway, "/v1/audio/transcriptions", json={"input_audio": {"data": base64.b64encode(audio).decode()}})
    assert r.status_code == status, r.text[:300]
    if status == 413:
        assert r.json()["error"]["code"] == "request_too_large"
        assert control_plane.calls_of("admit_transcription") == []
    else:
        assert upload_of(control_plane)["file"]["bytes"] == MAX_AUDIO
        assert one_ending(control_plane)[0] == "settle"


@pytest.mark.parametrize("milli, status", [(14_400_000, 200), (14_400_001, 400)])
def test_four_hour_edge(gateway, control_plane, provider, milli, status):
    control_plane.default("admit_transcription", admit_transcription(provider.url, maximum_audio_milli=10**9))
    provider.default(ap.openai_transcription(duration=1.0))
    r = post(gateway, "/v1/audio/transcriptions", files={"file": ("long.wav", ap.wav_bytes(milli, rate=1000))})
    assert r.status_code == status, r.text
    if status == 200:
        assert upload_of(control_plane)["file"]["duration_milli"] == 14_400_000
    else:
        assert r.json()["error"]["message"] == "The audio is longer than 4 hours. Split it and transcribe each part."
        assert control_plane.calls_of("admit_transcription") == []


# ---------------------------------------------------------------------------------------------
# The shell's own answers

def test_exhausted_ladder_and_escalation(gateway, control_plane, provider, samples):
    control_plane.default("admit_transcription", admit_transcription(provider.url))
    provider.default(Response.json(200, '{"text":"hi","duration":99}'))
    r = post(gateway, "/v1/audio/transcriptions", files={"file": ("a.wav", samples["tone.wav"])})
    assert (r.status_code, r.json()["error"]["code"]) == (502, "all_routes_failed")
    method, settled = one_ending(control_plane)
    assert method == "settle" and settled["outcome"] == "failed"

    control_plane.default("admit_transcription", {"escalate": "needs host policy"})
    before = len(endings(control_plane))
    r = post(gateway, "/v1/audio/transcriptions", files={"file": ("a.wav", samples["tone.wav"])})
    assert r.status_code == 500
    assert r.json()["error"]["message"] == ("The gateway cannot serve this request natively. Ask the gateway "
                                            "operator to inspect the server logs.")
    time.sleep(0.2)
    assert len(endings(control_plane)) == before


def test_unusable_gateway_header_is_refused_before_any_provider(gateway, control_plane, provider, samples):
    control_plane.default("admit_transcription", admit_transcription(provider.url, alias="bad\nalias"))
    r = post(gateway, "/v1/audio/transcriptions", files={"file": ("a.wav", samples["tone.wav"])})
    assert r.status_code == 500
    assert provider.requests == []
    assert one_ending(control_plane)[0] == "abandon"


def test_missing_key(gateway, control_plane):
    r = httpx.post(gateway.url + "/v1/audio/speech", content="{}")
    assert (r.status_code, r.json()["error"]["code"]) == (401, "invalid_key")
    assert control_plane.calls == []
