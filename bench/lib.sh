# Sourced by the scripts in bench/: the processes a script starts (killed when it exits), the fake
# providers, and the bodies of the loads scripts/bench.sh runs. Expects $py and the repository as
# the working directory.
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

start_provider() {  # PORT LOG [fake_provider options]; on cores 2-3 like scripts/bench.sh
  local port=$1 log=$2
  shift 2
  taskset -c 2-3 build/bench/fake_provider --port "$port" --threads 2 "$@" >"$log" 2>&1 &
  pids+=($!)
}

# KIND: sets body and extra (load_client's checks) for plain, stream, paced (50 deltas at 20 ms) or
# short (paced.short: 16 at 20 ms), paced (1 for the paced kinds) and paced_deltas (the deltas the
# paced provider is to send a stream).
load_body() {
  local chat='"messages":[{"role":"user","content":"hi"}]}' usage='"stream_options":{"include_usage":true}'
  paced= paced_deltas=50
  case $1 in
    plain) body="{\"model\":\"bench\",$chat"; extra=() ;;
    stream) body="{\"model\":\"bench\",\"stream\":true,$usage,$chat"; extra=(--expect-deltas 16) ;;
    paced) body="{\"model\":\"bench-paced\",\"stream\":true,$usage,$chat"
      extra=(--expect-deltas 50 --pace-ms 20 --ramp-ms 1000) paced=1 ;;
    short) body="{\"model\":\"bench-paced-short\",\"stream\":true,$usage,$chat"
      extra=(--expect-deltas 16 --pace-ms 20 --ramp-ms 1000) paced=1 paced_deltas=16 ;;
    *) echo "unknown load kind $1" >&2; exit 2 ;;
  esac
}

# Starts the bench host on HOST_CPUS (0-1) at port $gp with the providers at $pp and $pq (both paced
# aliases to $pq) and the host arguments given; its pid in gw once it listens, its output in
# $out/gateway.log.
start_host() {
  taskset -c "${HOST_CPUS:-0-1}" "$py" bench/control_plane.py --port "$gp" --provider-url "http://127.0.0.1:$pp/v1" \
    --paced-provider-url "http://127.0.0.1:$pq/v1" --short-provider-url "http://127.0.0.1:$pq/v1" "$@" \
    >"$out/gateway.log" 2>&1 &
  gw=$!
  pids+=($gw)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$gp") 2>/dev/null && break; sleep 0.1; done
  sleep 1
}

fetch() { "$py" -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "$1"; }
# Requests a provider (PORT) has served; read by the shell itself, so the count is taken the moment
# it is asked for rather than an interpreter's start later.
served() {
  local reply
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3
  IFS= read -r -d '}' -t 5 reply <&3  # the connection stays open: the object's end ends the answer
  exec 3<&-
  reply=${reply##*\"requests\":}
  echo "${reply%%[,\}]*}"
}
