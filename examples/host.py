"""A small example host for cvn_gateway_native.

The gateway's server is not part of the module yet, so this host shows what the module
offers today: its version, its contract constants and its metrics snapshot.
"""

import json

import cvn_gateway_native as gateway


def main() -> None:
    print(f"cvn_gateway_native {gateway.__version__}")
    for name in ("AUTOMATIC_VERTEX_CACHE_CONTRACT_VERSION", "GUARDRAIL_CONTRACT_VERSION", "MODEL_STAGE_CONTRACT_VERSION"):
        print(f"{name} = {getattr(gateway, name)}")
    print("exports:", ", ".join(gateway.__all__))
    snapshot = json.loads(gateway.metrics_snapshot_json())
    print(json.dumps(snapshot, indent=2))


if __name__ == "__main__":
    main()
