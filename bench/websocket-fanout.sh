#!/usr/bin/env bash
# WebSocket fan-out: the lines of a growing file delivered to K clients on 127.0.0.1, fennock's
# web server against websocketd, side by side in one run.
#
#   bench/websocket-fanout.sh     (CLIENTS="1 10 100" MESSAGES=2000000 RUNS=5 CPUS=0-3)
#
# A followed file starts empty; once every client is ready, MESSAGES/K generated lines (114
# bytes, at least 1000) are appended in 64 KiB writes as fast as the kernel takes them. The
# clients (one epoll thread, bench_websocket_clients) count the line messages each receives.
# Subjects:
#   websocketd      `websocketd --port=P tail -n +1 -f FILE`: one tail per client, one raw line
#                   per message; it does not compress
#   fennock         `fennock -f conf.json`: one tail source on FILE and "apiPort": P; each client
#                   waits for "authOk", selects the root's log and an empty filter, and counts
#                   the "line" events (pings are not counted)
#   fennock-deflate the same, the clients offering permessage-deflate as browsers do
# Server, clients and writer are pinned to the cores CPUS (taskset), so every subject gets the
# same 4 cores. Measured per run: delivered lines per second over all clients, up to the
# slowest client's last line; the server's CPU time (its process and all its children, from
# wait4) per delivered line; the server's peak memory (the sum of PSS over its process tree,
# sampled). After the timed runs, one more run of each subject under `perf stat -e
# raw_syscalls:sys_enter` counts the server's system calls per 1000 delivered messages (kept
# apart, since counting slows the system calls down); without a working perf, the read and
# write calls of /proc/PID/io (syscr + syscw) of the timed runs are shown instead, which miss
# the sendmsg/recvmsg that Asio uses.
#
# The clients pause COALESCE_US microseconds (200) after each round of reads, so that a read
# takes many messages: a server that sends one message per segment would otherwise make the
# clients cost about as much per message as the server. COALESCE_US=0 reads at once; the
# servers' own cost per line rises then too (more, smaller reads mean more acknowledgements).
#
# JOIN=N makes each line N generated lines joined by blanks (N*114 bytes), for line events
# long enough to be compressed (fennock sends events under 256 bytes uncompressed, deflate or
# not: compressed alone they shrink by a sixth at most).
#
# SELFTEST=1 puts bench_mock_event_server, a stand-in that speaks fennock's event protocol,
# in fennock's place: it tries the fennock side of the harness (authOk, log and filter,
# pings, deflate) while the real server does not speak the protocol yet.
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

CLIENTS=${CLIENTS:-1 10 100}
MESSAGES=${MESSAGES:-2000000}
CPUS=${CPUS:-0-3}
PORT=${PORT:-29100}
SELFTEST=${SELFTEST:-0}
TIMEOUT=${TIMEOUT:-300}
COALESCE_US=${COALESCE_US:-200}
JOIN=${JOIN:-1}

need_command websocketd websocketd
need_command taskset util-linux
bench_drivers bench_websocket_clients bench_log_generator bench_mock_event_server
clients_driver=$(driver bench_websocket_clients)
mock=$(driver bench_mock_event_server)
if [[ $SELFTEST == 1 ]]; then
    fennock=""
    f=mock
else
    fennock=$(fennock_binary)
    f=fennock
fi
subjects=(websocketd "$f" "$f-deflate")

perf_ok=0
if command -v perf >/dev/null 2>&1 && perf stat -e raw_syscalls:sys_enter -x, -o /dev/null true 2>/dev/null; then
    perf_ok=1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
followed=$work/followed.log
port=$PORT

# Runs one subject with K clients; the driver's report goes to $3.
run_one() {
    local subject=$1 k=$2 out=$3 lines=$4 input=$5
    shift 5
    local extra=("$@")
    port=$((port + 1))
    : >"$followed"
    local common=(--port "$port" --clients "$k" --expect "$lines" --append "$input"
        --to "$followed" --timeout "$TIMEOUT" --stderr "$work/server.err"
        --coalesce-us "$COALESCE_US" "${extra[@]}")
    local server=() protocol=(--protocol fennock --path /fennock/)
    case $subject in
        websocketd)
            protocol=(--protocol raw --path /)
            server=(websocketd --port="$port" --address=127.0.0.1 tail -n +1 -f "$followed")
            ;;
        mock*)
            protocol+=(--log mock)
            server=("$mock" "$port" "$followed")
            ;;
        fennock*)
            cat >"$work/conf.json" <<EOF
{"_name": "bench", "apiPort": $port,
 "_sources": [{"_type": "tail", "_file": "$followed", "_name": "src"}]}
EOF
            protocol+=(--log bench)
            server=("$fennock" -f "$work/conf.json")
            ;;
    esac
    [[ $subject == *-deflate ]] && protocol+=(--deflate)
    local status=0
    taskset -c "$CPUS" "$clients_driver" "${common[@]}" "${protocol[@]}" -- "${server[@]}" \
        >"$out" 2>"$out.err" || status=$?
    if [[ $status != 0 ]]; then
        say "  $subject, $k clients: $(tail -n 1 "$out.err")" >&2
    fi
    rm -f "$followed"
    return "$status"
}

bench_header "WebSocket fan-out of a growing file, $MESSAGES messages a run, on cores $CPUS"
((JOIN > 1)) && say "each line is $JOIN generated lines joined ($((JOIN * 114)) bytes)"
say "server, clients and writer pinned to cores $CPUS with taskset; clients gather reads for" \
    "$COALESCE_US us"

# Does fennock speak the event protocol yet? One client, a short wait for "authOk".
declare -A skip
if [[ $SELFTEST != 1 ]]; then
    probe_input=$(lines_file 1000)
    probe_status=0
    run_one fennock 1 "$work/probe" 1000 "$probe_input" --ready-timeout 10 || probe_status=$?
    if [[ $probe_status == 3 ]]; then
        say "fennock: no \"authOk\" within 10 s: its web server does not speak the event protocol" \
            "yet; its runs are left out"
        skip[fennock]=1
        skip[fennock-deflate]=1
    fi
fi

declare -A rate cpu mem calls
for k in $CLIENTS; do
    lines=$((MESSAGES / k))
    ((lines >= 1000)) || lines=1000
    input=$(lines_file "$((lines * JOIN))")
    if ((JOIN > 1)); then
        joined=$bench_cache/lines-$lines-joined-$JOIN.log
        if [[ ! -s $joined ]]; then
            dashes=()
            for ((j = 0; j < JOIN; j++)); do dashes+=(-); done
            paste -d' ' "${dashes[@]}" <"$input" >"$joined.part"
            mv "$joined.part" "$joined"
        fi
        input=$joined
    fi
    say ""
    say "-- K = $k clients, $lines lines each ($((lines * k)) messages)"
    for ((run = 1; run <= RUNS; run++)); do
        for s in "${subjects[@]}"; do
            [[ -z ${skip[$s]:-} ]] || continue
            run_one "$s" "$k" "$work/$s.$k.$run" "$lines" "$input" || true
        done
        printf '  run %d of %d done (load %s)\n' "$run" "$RUNS" "$(cut -d' ' -f1 /proc/loadavg)"
    done
    if [[ $perf_ok == 1 ]]; then
        for s in "${subjects[@]}"; do
            [[ -z ${skip[$s]:-} ]] || continue
            run_one "$s" "$k" "$work/$s.$k.perf" "$lines" "$input" --perf || true
        done
    fi
    printf '%-16s %12s %9s %14s %10s %14s %12s %11s\n' subject "lines/s" "vs wsd" \
        "server ns/line" "vs wsd" "peak mem MiB" "calls/1000" "client CPU"
    for s in "${subjects[@]}"; do
        if [[ -n ${skip[$s]:-} ]]; then
            printf '%-16s %12s\n' "$s" "not measured"
            continue
        fi
        files=("$work/$s.$k".[0-9]*)
        files=("${files[@]/%.err/}")
        mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u)
        rate[$s.$k]=$(median_of lines_per_s "${files[@]}")
        cpu[$s.$k]=$(median_of server_cpu_ns_per_line "${files[@]}")
        mem[$s.$k]=$(median_of server_peak_pss_kib "${files[@]}")
        if [[ $perf_ok == 1 ]]; then
            c=$(kv "$work/$s.$k.perf" syscalls)
            d=$(kv "$work/$s.$k.perf" delivered)
        else
            c=$(median_of rw_calls "${files[@]}")
            d=$(median_of delivered "${files[@]}")
        fi
        calls[$s.$k]=$(awk -v c="$c" -v d="$d" 'BEGIN { if (c != "" && d > 0) printf "%.0f", 1000 * c / d; else print "-" }')
        complete=$(grep -l "^complete_clients=$k\$" "${files[@]}" 2>/dev/null | wc -l || true)
        printf '%-16s %12.0f %9s %14.0f %10s %14s %12s %10.2fs\n' "$s" "${rate[$s.$k]:-0}" \
            "$(ratio "${rate[$s.$k]}" "${rate[websocketd.$k]}")" "${cpu[$s.$k]:-0}" \
            "$(ratio "${cpu[$s.$k]}" "${cpu[websocketd.$k]}")" "$(mib "${mem[$s.$k]}")" \
            "${calls[$s.$k]}" "$(median_of client_cpu_s "${files[@]}")"
        ((complete == ${#files[@]})) ||
            say "  $s: only $complete of ${#files[@]} runs delivered every line to every client"
    done
done

say ""
if [[ $perf_ok == 1 ]]; then
    say "calls/1000: every system call of the server's processes per 1000 delivered messages," \
        "from one extra run under perf stat -e raw_syscalls:sys_enter"
else
    say "calls/1000: read and write calls (syscr + syscw of /proc/PID/io) per 1000 delivered" \
        "messages; perf was not usable, and these miss sendmsg/recvmsg"
fi
say "peak mem: the sum of PSS over the server's processes (websocketd: with its tails)"
say ""
say "goals ($f):"
# "LABEL: RATIOx, met" or "LABEL: not measured".
goal_ratio() {
    local label=$1 value=$2 op=$3 limit=$4
    if [[ $value == - ]]; then
        printf '%s: not measured' "$label"
    else
        printf '%s: %sx, %s' "$label" "$value" "$(goal "$value" "$op" "$limit")"
    fi
}
for k in $CLIENTS; do
    want=2
    ((k >= 100)) && want=3
    r=$(ratio "${rate[$f.$k]:-}" "${rate[websocketd.$k]:-}")
    c=$(ratio "${cpu[$f.$k]:-}" "${cpu[websocketd.$k]:-}")
    d=$(ratio "${cpu[$f-deflate.$k]:-}" "${cpu[$f.$k]:-}")
    say "  K=$k: $(goal_ratio "lines/s >= ${want}x websocketd" "$r" '>=' "$want");" \
        "$(goal_ratio "CPU/line <= 0.1x websocketd" "$c" '<=' 0.1);" \
        "$(goal_ratio "with deflate CPU/line <= 2x without" "$d" '<=' 2)"
done
bench_footer
