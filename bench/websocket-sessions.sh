#!/usr/bin/env bash
# Memory per WebSocket session: SESSIONS authenticated sessions open at once on fennock's web
# server (one tail source on an idle file, "apiPort" set, no password), without and with
# permessage-deflate offered. Once the first session is ready (it also brings the source up),
# the server's resident memory is taken; then the other sessions connect, log in and select
# the root's log, and after a settling pause the memory is taken again. Reported: the
# difference per added session, as RSS and as PSS.
#
#   bench/websocket-sessions.sh      (SESSIONS=1000 RUNS=5)
#
# SELFTEST=1 measures bench_mock_event_server (a thread per session) in fennock's place, to
# try the harness while fennock's server does not speak the event protocol yet.
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

SESSIONS=${SESSIONS:-1000}
PORT=${PORT:-29700}
SELFTEST=${SELFTEST:-0}
bench_drivers bench_websocket_clients bench_mock_event_server
clients_driver=$(driver bench_websocket_clients)
mock=$(driver bench_mock_event_server)
if [[ $SELFTEST == 1 ]]; then f=mock; else fennock=$(fennock_binary); f=fennock; fi
subjects=("$f" "$f-deflate")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
followed=$work/followed.log
: >"$followed"
port=$PORT

run_one() {
    local subject=$1 out=$2
    port=$((port + 1))
    local opts=(--port "$port" --clients "$SESSIONS" --sessions-only --settle-ms 2000
        --protocol fennock --path /fennock/ --stderr "$work/server.err")
    [[ $subject == *-deflate ]] && opts+=(--deflate)
    local server
    if [[ $SELFTEST == 1 ]]; then
        opts+=(--log mock)
        server=("$mock" "$port" "$followed")
    else
        cat >"$work/conf.json" <<EOF
{"_name": "bench", "apiPort": $port,
 "_sources": [{"_type": "tail", "_file": "$followed", "_name": "src"}]}
EOF
        opts+=(--log bench)
        server=("$fennock" -f "$work/conf.json")
    fi
    local status=0
    "$clients_driver" "${opts[@]}" -- "${server[@]}" >"$out" 2>"$out.err" || status=$?
    # A server without the event protocol (3) is reported once, below.
    [[ $status == 0 || $status == 3 ]] || say "  $subject: $(tail -n 1 "$out.err")" >&2
    return "$status"
}

bench_header "Memory per WebSocket session: $SESSIONS sessions open at once"
for ((run = 1; run <= RUNS; run++)); do
    for s in "${subjects[@]}"; do
        status=0
        run_one "$s" "$work/$s.$run" || status=$?
        if [[ $status == 3 && $(kv "$work/$s.$run" ready) == 0 && -z ${told:-} ]]; then
            say "$f: no session got \"authOk\": its web server does not speak the event" \
                "protocol yet; the figures below are per upgraded connection"
            told=1
        fi
    done
done

say ""
printf '%-16s %9s %9s %12s %14s %14s %14s\n' subject upgraded ready "base MiB" "with all MiB" \
    "RSS KiB/sess" "PSS KiB/sess"
for s in "${subjects[@]}"; do
    files=("$work/$s".[0-9]*)
    mapfile -t files < <(printf '%s\n' "${files[@]}" | grep -v '\.err$')
    printf '%-16s %9s %9s %12s %14s %14.1f %14.1f\n' "$s" "$(median_of upgraded "${files[@]}")" \
        "$(median_of ready "${files[@]}")" "$(mib "$(median_of rss_base_kib "${files[@]}")")" \
        "$(mib "$(median_of rss_after_kib "${files[@]}")")" \
        "$(median_of rss_per_session_kib "${files[@]}")" \
        "$(median_of pss_per_session_kib "${files[@]}")"
done
say "(deflate: the offer is permessage-deflate; client_max_window_bits, as browsers send it)"
bench_footer
