"""Type stubs of cvn_gateway_native, the gateway's native data plane.

`ControlPlane` is the protocol of the object a host passes to `serve`; it exists only for type
checkers (import it under `typing.TYPE_CHECKING`). docs/control-plane.md describes every
method's argument and reply.
"""

from collections.abc import Callable, Sequence
from typing import Any, Protocol, final

__all__ = [
    "ShutdownHandle",
    "RegexDetector",
    "CaptureCollector",
    "CaptureResponse",
    "shutdown_handle",
    "serve",
    "metrics_snapshot_json",
    "encode_chat_fixture",
    "encode_responses_fixture",
    "completed_responses_fixture",
    "normalize_stream_fixture",
    "failure_public_error_fixture",
    "__version__",
    "AUTOMATIC_VERTEX_CACHE_CONTRACT_VERSION",
    "GUARDRAIL_CONTRACT_VERSION",
    "MODEL_STAGE_CONTRACT_VERSION",
]

__version__: str
AUTOMATIC_VERTEX_CACHE_CONTRACT_VERSION: int
GUARDRAIL_CONTRACT_VERSION: int
MODEL_STAGE_CONTRACT_VERSION: int


class ControlPlane(Protocol):
    """The host's control plane: each method takes one JSON text and returns one JSON text.

    To refuse, raise an exception whose `public_error_json` attribute holds the public error.
    """

    def authenticate(self, arg: str) -> str:
        """Check the client's key ({"raw_key"}); the reply is not read."""
        ...

    def claim_scope(self, arg: str) -> str:
        """Name the replay key of a request carrying an Idempotency-Key header."""
        ...

    def admit(self, arg: str) -> str:
        """Admit a chat completions, Messages or Responses request: its admission."""
        ...

    def admit_images(self, arg: str) -> str:
        """Admit an image generation request: its route and image count."""
        ...

    def admit_embeddings(self, arg: str) -> str:
        """Admit an embeddings request: its route and input count."""
        ...

    def admit_transcription(self, arg: str) -> str:
        """Admit a measured audio upload for transcription: its route and billing modes."""
        ...

    def admit_speech(self, arg: str) -> str:
        """Admit a speech request: its route and billing modes."""
        ...

    def admit_decisions(self, arg: str) -> str:
        """Admit a /v1/halvorn decisions request: its route and questions by identifier."""
        ...

    def admit_openai_decisions(self, arg: str) -> str:
        """Admit a /v1/decisions request: its route and list of questions."""
        ...

    def count_tokens(self, arg: str) -> str:
        """Count a Messages request's input tokens: the client's JSON body."""
        ...

    def start_attempt(self, arg: str) -> str:
        """Grant the next attempt ({"attempt_id", "route_depth"}) or end the ladder ({"exhausted": true})."""
        ...

    def sign_dispatch(self, arg: str) -> str:
        """Sign an attempt's provider request: {"headers": {...}} to add."""
        ...

    def guardrail_input_status(self, arg: str) -> str:
        """Report a pending input verdict: {"action": "pending" | "allow" | "closed" | "error"}."""
        ...

    def prepare_explicit_cache(self, arg: str) -> str:
        """Say whether an attempt uses, creates or skips a provider's explicit context cache."""
        ...

    def renew_explicit_cache(self, arg: str) -> str:
        """Hear the outcome of renewing a granted cache; the reply is not read."""
        ...

    def finish_explicit_cache(self, arg: str) -> str:
        """Hear the outcome of creating a cache, and say whether the attempt uses it."""
        ...

    def tool_search_round(self, arg: str) -> str:
        """Answer a model's hosted tool-search calls with the rung for the next attempt."""
        ...

    def seal_reasoning_content(self, arg: str) -> str:
        """Seal streamed reasoning content: {"carrier"} for the next turn to carry back."""
        ...

    def enforce_output(self, arg: str) -> str:
        """Inspect a whole output before the client sees it: allow, block, modify or error."""
        ...

    def enforce_output_segment(self, arg: str) -> str:
        """Inspect a held stream segment: the text to release now and the text to keep holding."""
        ...

    def remember(self, arg: str) -> str:
        """Keep a completed Responses output for previous_response_id; the reply is not read."""
        ...

    def settle(self, arg: str) -> str:
        """Account for one attempt's end (retried when it raises); the reply is not read."""
        ...

    def abandon(self, arg: str) -> str:
        """End an admitted request that made no attempt to settle; the reply is not read."""
        ...

    def readiness(self, arg: str) -> str:
        """Answer GET /health/ready: exactly "true" when ready."""
        ...

    def metrics_json(self, arg: str) -> str:
        """Answer GET /metrics.json with any JSON."""
        ...

    def metrics_text(self, arg: str) -> str:
        """Answer GET /metrics: {"text": "<Prometheus text>"}."""
        ...

    def usage_json(self, arg: str) -> str:
        """Answer GET /usage.json with any JSON."""
        ...

    def usage_page(self, arg: str) -> str:
        """Answer GET /usage: {"html": "<page>"}."""
        ...

    def models(self, arg: str) -> str:
        """Answer GET /v1/models with the model list."""
        ...

    def model_detail(self, arg: str) -> str:
        """Answer GET /v1/models/{model_id} with one model."""
        ...

    def file_create(self, arg: str) -> str:
        """Store an uploaded file: {"status", "body"} for the client."""
        ...

    def file_retrieve(self, arg: str) -> str:
        """Describe a stored file: {"status", "body"} for the client."""
        ...

    def file_content(self, arg: str) -> str:
        """Return a stored file's bytes: {"status": 200, "body": {"content_b64"}}."""
        ...

    def batch_create(self, arg: str) -> str:
        """Create a batch: {"status", "body"} for the client."""
        ...

    def batch_retrieve(self, arg: str) -> str:
        """Describe a batch: {"status", "body"} for the client."""
        ...

    def batch_cancel(self, arg: str) -> str:
        """Cancel a batch: {"status", "body"} for the client."""
        ...

    def batch_list(self, arg: str) -> str:
        """List batches: {"status", "body"} for the client."""
        ...

    def close_thread_resources(self, arg: str) -> str:
        """Release what the calling bridge worker thread holds, as it ends ("{}")."""
        ...


@final
class ShutdownHandle:
    """Embedder-owned stop signal for one `serve` call."""

    def request_shutdown(self) -> None:
        """Request one graceful stop; later calls are no-ops."""


@final
class RegexDetector:
    """One compiled deterministic guardrail rule, owned by the control plane."""

    def __new__(cls, spec_json: str) -> RegexDetector: ...
    def redact(self, text: str) -> str | None:
        """Redact one subject, returning `None` when nothing matched."""

    def matches(self, text: str) -> bool:
        """Whether one subject matches at all, without building a replacement."""


@final
class CaptureCollector:
    """One collector shared by the authority adapter, native server and storage destination."""

    def __new__(cls, config_json: str, sink: Callable[[str], object]) -> CaptureCollector: ...
    @staticmethod
    def sqlite(config_json: str, local_json: str) -> CaptureCollector | None:
        """A collector that stores settled captures in a local SQLite database; None when no binding is enabled."""

    @staticmethod
    def batched(
        config_json: str,
        sink: Callable[[tuple[Any, ...]], Sequence[bool]],
        *,
        completion_references: bool = False,
        bytes_output: bool = False,
    ) -> CaptureCollector:
        """A collector whose sink takes a tuple of updates and answers with one bool per update."""

    def begin(self, request_json: str) -> bool:
        """Register effective input from authenticated admission, without writing content."""

    def begin_bytes(self, request_json: bytes) -> bool:
        """Borrow immutable UTF-8 bytes without widening and re-encoding a Python string."""

    def select_model(self, request_id: str, model_id: str) -> None:
        """Freeze resolved model provenance before response collection begins."""

    def claim_relay(self, request_id: str) -> bool:
        """Claim caller-facing metadata only for an admitted original response."""

    def finish_relay(self, request_id: str, metadata_json: str, body: bytes | bytearray | Sequence[int]) -> bool:
        """Transfer raw wire bytes once; the delivery worker alone parses their JSON."""

    def settle(self, request_id: str, keep_prompt: bool, keep_response: bool) -> None:
        """Apply the host's final content eligibility, independently of inference accounting."""

    def close(self, timeout_seconds: float = 10.0) -> bool:
        """Close within the stated drain budget, releasing the GIL while a sink finishes."""

    def counts(self) -> tuple[int, int, int, int, int, int]:
        """Content-free pending, byte, success, failure, overload and skip counters."""

    def maintenance_failures(self) -> int:
        """Retention or WAL cleanup failures, separate from durable-write failures."""


@final
class CaptureResponse:
    """Python view of the same response evidence used by the gateway's local sink."""

    def __new__(cls, protocol: str, body: bytes, sse: bool) -> CaptureResponse: ...
    @property
    def body_json(self) -> str: ...
    @property
    def completed(self) -> bool: ...
    @property
    def events_json(self) -> str | None: ...


def shutdown_handle() -> ShutdownHandle:
    """Create one stop handle to pass to `serve`."""


def serve(
    control_plane: ControlPlane,
    config_json: str,
    shutdown: ShutdownHandle | None = None,
    on_listening: Callable[[], object] | None = None,
    guardrail_detectors: dict[str, RegexDetector] | None = None,
    capture: CaptureCollector | None = None,
) -> None:
    """Serve the gateway data plane until shutdown (SIGINT, SIGTERM, or `shutdown`)."""


def metrics_snapshot_json() -> str:
    """Snapshot the process-global data-plane metrics registry as one JSON object."""


def encode_chat_fixture(
    request_id: str,
    model: str,
    created_at: int,
    include_usage: bool,
    events_json: str,
    ignored_parameters: Sequence[str] = ...,
) -> list[str]:
    """Encode one normalized event fixture through the native Chat server-sent-event encoder."""


def encode_responses_fixture(
    request_id: str, model: str, created_at: int, envelope_json: str, events_json: str
) -> list[str]:
    """Encode one normalized event fixture through the native Responses server-sent-event encoder."""


def completed_responses_fixture(
    request_id: str, model: str, created_at: int, envelope_json: str, events_json: str
) -> str:
    """Build one non-streaming Responses body through the native aggregation."""


def normalize_stream_fixture(dialect: str, chunks_json: str) -> str:
    """Normalize one raw provider stream fixture through the native frame decoder and dialect normalizer."""


def failure_public_error_fixture(failure_class: str, safe_message: str) -> str:
    """Map one failure class and safe message to the native public-error JSON."""
