"""The module surface as the host sees it: names, constants, doc texts, the stop handle and
the metrics snapshot."""

import json
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

import cvn_gateway_native as native

PRESENT_NAMES = [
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

# The fixed order of the whole surface; names added later must land in these places.
FULL_ORDER = [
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

BUCKET_BOUNDS = [1, 2, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000, 60000, None]


def run_fresh(code):
    """Runs code in a new interpreter, so no other test can have touched process-wide state."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, check=False
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_import_maps_no_media_library():
    # libavformat and its codec libraries hold ~19 MiB; only the first audio probe opens them.
    mapped = run_fresh("""
        import cvn_gateway_native
        print(sorted({line.split("/")[-1].split(".so")[0] for line in open("/proc/self/maps")
                      if "/libav" in line or "/libsw" in line}))
    """)
    assert mapped.strip() == "[]"


class TestModuleAttributes:
    def test_all_lists_the_registered_names_in_table_order(self):
        assert native.__all__ == [name for name in FULL_ORDER if hasattr(native, name)]
        assert native.__all__ == PRESENT_NAMES
        for name in native.__all__:
            assert hasattr(native, name)

    def test_version_and_contract_constants(self):
        assert native.__version__ == "0.3.150"
        constants = {
            "AUTOMATIC_VERTEX_CACHE_CONTRACT_VERSION": 1,
            "GUARDRAIL_CONTRACT_VERSION": 3,
            "MODEL_STAGE_CONTRACT_VERSION": 1,
        }
        for name, value in constants.items():
            assert type(getattr(native, name)) is int
            assert getattr(native, name) == value

    def test_module_doc(self):
        assert native.__doc__ == "The cvn_gateway_native extension module."

    def test_functions_are_builtins_bound_to_the_module(self):
        for function in (native.shutdown_handle, native.metrics_snapshot_json):
            assert function.__module__ == "cvn_gateway_native"
            assert function.__self__ is native

    @pytest.mark.parametrize(
        ("name", "module"),
        [
            ("ShutdownHandle", "builtins"),
            ("RegexDetector", "builtins"),
            ("CaptureCollector", "builtins"),
            ("CaptureResponse", "cvn_gateway_native"),
        ],
    )
    def test_class_module_and_name(self, name, module):
        cls = getattr(native, name)
        assert (cls.__module__, cls.__qualname__, cls.__name__) == (module, name, name)

    def test_text_signatures_and_doc_bodies(self):
        cases = [
            (native.shutdown_handle, "()", "Create one stop handle to pass to `serve`."),
            (native.ShutdownHandle.request_shutdown, "($self)", "Request one graceful stop; later calls are no-ops."),
        ]
        for obj, signature, doc in cases:
            assert obj.__text_signature__ == signature
            assert obj.__doc__ == doc
        assert native.metrics_snapshot_json.__text_signature__ == "()"
        assert " ".join(native.metrics_snapshot_json.__doc__.split()) == (
            "Snapshot the process-global data-plane metrics registry as one JSON object. Python hosts "
            "compose this content-free snapshot with the control plane's own counters (see "
            "`NativeControlPlane.metrics_snapshot`)."
        )

    def test_shutdown_handle_class_doc_has_no_signature(self):
        assert native.ShutdownHandle.__text_signature__ is None
        paragraphs = [" ".join(p.split()) for p in native.ShutdownHandle.__doc__.split("\n\n")]
        assert paragraphs == [
            "Embedder-owned stop signal for one `serve` call.",
            "Created with `shutdown_handle()` and passed to `serve`, whose server then stops gracefully on "
            "either a process signal or `request_shutdown`. This lets a host that runs the data plane on a "
            "background thread stop it programmatically, since threads cannot receive SIGINT.",
        ]

    def test_reimport_builds_a_new_module_with_the_same_types(self):
        out = run_fresh(
            """
            import importlib, sys
            import cvn_gateway_native as first
            del sys.modules["cvn_gateway_native"]
            second = importlib.import_module("cvn_gateway_native")
            print(second is not first, second.ShutdownHandle is first.ShutdownHandle, second.__all__ == first.__all__)
            """
        )
        assert out.split() == ["True", "True", "True"]


class TestShutdownHandle:
    def test_class_cannot_be_called(self):
        with pytest.raises(TypeError):
            native.ShutdownHandle()

    def test_shutdown_handle_creates_distinct_handles(self):
        first = native.shutdown_handle()
        second = native.shutdown_handle()
        assert type(first) is native.ShutdownHandle
        assert first is not second
        assert native.ShutdownHandle.__module__ == "builtins"
        assert native.ShutdownHandle.__qualname__ == "ShutdownHandle"

    def test_request_shutdown_returns_none_every_time(self):
        handle = native.shutdown_handle()
        assert handle.request_shutdown() is None
        assert handle.request_shutdown() is None

    def test_request_shutdown_from_other_threads(self):
        handle = native.shutdown_handle()
        results = []
        threads = [threading.Thread(target=lambda: results.append(handle.request_shutdown())) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert results == [None] * 8

    def test_instances_have_no_dict_and_no_weak_references(self):
        handle = native.shutdown_handle()
        with pytest.raises(AttributeError):
            handle.anything = 1
        with pytest.raises(TypeError):
            weakref.ref(handle)

    def test_method_refuses_arguments_and_other_receivers(self):
        handle = native.shutdown_handle()
        with pytest.raises(TypeError):
            handle.request_shutdown(1)
        with pytest.raises(TypeError):
            native.ShutdownHandle.request_shutdown(5)


class TestCallingConventions:
    # Both functions take no arguments: the interpreter itself refuses any.
    @pytest.mark.parametrize(
        "call, pattern",
        [
            (lambda: native.metrics_snapshot_json(1), r"metrics_snapshot_json\(\) takes no arguments \(1 given\)"),
            (lambda: native.metrics_snapshot_json(x=1), r"metrics_snapshot_json\(\) takes no keyword arguments"),
            (lambda: native.shutdown_handle(None, None), r"shutdown_handle\(\) takes no arguments \(2 given\)"),
            (lambda: native.shutdown_handle(shutdown=1), r"shutdown_handle\(\) takes no keyword arguments"),
        ],
    )
    def test_arguments_are_refused(self, call, pattern):
        with pytest.raises(TypeError, match=pattern) as caught:
            call()
        assert not getattr(caught.value, "__notes__", [])


class TestMetricsSnapshot:
    def test_fresh_process_snapshot_is_all_zero_in_fixed_order(self):
        text = run_fresh("import cvn_gateway_native as n; print(n.metrics_snapshot_json())").strip()
        zero_histogram = {
            "count": 0,
            "sum_ms": 0.0,
            "buckets": [{"le_ms": bound, "count": 0} for bound in BUCKET_BOUNDS],
        }
        expected = {
            "requests": {"completed": 0, "incomplete": 0, "failed": 0, "cancelled": 0},
            "served_requests": 0,
            "escalated_requests": {
                "project_alias": 0,
                "deployment_pool": 0,
                "provider_dialect": 0,
                "host_policy": 0,
                "other": 0,
            },
            "open_retries": 0,
            "encrypted_reasoning_stripped": 0,
            "encrypted_reasoning_stripped_proactive": 0,
            "settlement_retries": 0,
            "settlement_give_ups": 0,
            "active_requests": 0,
            "time_to_first_byte_ms": zero_histogram,
            "request_duration_ms": zero_histogram,
            "permit_wait_ms": zero_histogram,
            "bridge_call_ms": zero_histogram,
        }
        # Compact text with the members in this order, and "sum_ms" written as a float.
        assert text == json.dumps(expected, separators=(",", ":"))
        assert '"sum_ms":0.0,' in text

    def test_snapshot_is_a_str_holding_one_object(self):
        snapshot = native.metrics_snapshot_json()
        assert type(snapshot) is str
        parsed = json.loads(snapshot)
        assert list(parsed) == [
            "requests",
            "served_requests",
            "escalated_requests",
            "open_retries",
            "encrypted_reasoning_stripped",
            "encrypted_reasoning_stripped_proactive",
            "settlement_retries",
            "settlement_give_ups",
            "active_requests",
            "time_to_first_byte_ms",
            "request_duration_ms",
            "permit_wait_ms",
            "bridge_call_ms",
        ]
