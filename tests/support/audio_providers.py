"""Fake audio providers and sample files for the audio routes' tests.

The providers' replies: an OpenAI-style transcription (text with duration or token usage), an
ElevenLabs transcription (its own shape), speech as plain audio and speech as an event stream of
base64 pieces ending with a usage event. The sample files are made here by ffmpeg or sox from
Debian, or written directly as WAV where an exact size or length matters.
"""

from __future__ import annotations

import base64
import io
import json
import shutil
import subprocess
import wave
from pathlib import Path

from support.fake_provider import Response


def openai_transcription(text: str = "hello there", duration: float | None = 1.5, usage: dict | None = None,
                         **extra) -> Response:
    body = {"text": text, **extra}
    if duration is not None:
        body["duration"] = duration
    if usage is not None:
        body["usage"] = usage
    return Response.json(200, json.dumps(body))


def elevenlabs_transcription(text: str = "hi", seconds: float = 1.25, language: str = "en") -> Response:
    body = {"language_code": language, "text": text, "audio_duration_secs": seconds,
            "words": [{"text": "hi", "start": 0.1, "end": 0.4, "type": "word"},
                      {"text": " ", "start": 0.4, "end": 0.5, "type": "spacing"}]}
    return Response.json(200, json.dumps(body))


def speech_audio(audio: bytes, content_type: str | None = "audio/mpeg") -> Response:
    headers = [("Content-Type", content_type)] if content_type else []
    return Response(status=200, headers=headers, chunks=[audio])


def speech_event_stream(pieces: list[bytes], input_tokens: int = 5, output_tokens: int = 7) -> Response:
    events = [f"data: {json.dumps({'type': 'speech.audio.delta', 'audio': base64.b64encode(p).decode()})}\r\n\r\n"
              for p in pieces]
    events.append("data: " + json.dumps({"type": "speech.audio.done",
                                         "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens}})
                  + "\n\n")
    events.append("data: [DONE]\n\n")
    return Response.sse(events)


def have_tools() -> bool:
    return shutil.which("ffmpeg") is not None and shutil.which("sox") is not None


# Containers and codecs the probe measures, as ffmpeg writes them: (file name, codec arguments).
FFMPEG_SAMPLES = {
    "tone.wav": ["-c:a", "pcm_s16le"],
    "tone.mp3": ["-c:a", "libmp3lame", "-b:a", "64k"],
    "tone.flac": ["-c:a", "flac"],
    "tone.ogg": ["-c:a", "libopus", "-b:a", "32k"],
    "tone.webm": ["-c:a", "libopus", "-b:a", "32k"],
    "tone.m4a": ["-c:a", "aac", "-b:a", "64k"],
}


def ffmpeg_tone(directory: Path, name: str, seconds: float, codec: list[str], rate: int = 48000) -> bytes:
    path = directory / name
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"sine=frequency=440:sample_rate={rate}:duration={seconds}", "-ac", "1", *codec, str(path)],
                   check=True)
    return path.read_bytes()


def ffmpeg_file(directory: Path, name: str, arguments: list[str]) -> bytes:
    path = directory / name
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *arguments, str(path)], check=True)
    return path.read_bytes()


TONE = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1.5"]
PICTURE = ["-f", "lavfi", "-i", "testsrc=duration=1.5:size=64x64:rate=10"]


def sox_tone(directory: Path, name: str, seconds: float) -> bytes:
    path = directory / name
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", str(path), "synth", str(seconds), "sine", "440"],
                   check=True)
    return path.read_bytes()


def wav_bytes(frames: int, rate: int = 1000, width: int = 1) -> bytes:
    """A mono PCM WAV of exactly `frames` silent frames."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(b"\x80" * (frames * width))
    return out.getvalue()


WAV_HEADER_BYTES = len(wav_bytes(0))
