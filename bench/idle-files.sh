#!/usr/bin/env bash
# Many idle followed files: FILES files of 10 lines that do not change, followed for
# IDLE_SECONDS after a settling pause of SETTLE_SECONDS. Measured over that time from
# /proc/PID/stat: the follower's CPU as a percentage of one core; at its end: resident memory
# (VmRSS) and threads. fennock (`-f conf.json -s` with one tail source per file) against GNU
# `tail -f ---disable-inotify -s 0.1` (polling every 100 ms, as fennock does) on the same files.
#
#   bench/idle-files.sh      (FILES=1000 IDLE_SECONDS=10 SETTLE_SECONDS=1 RUNS=5)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

FILES=${FILES:-1000}
IDLE_SECONDS=${IDLE_SECONDS:-10}
SETTLE_SECONDS=${SETTLE_SECONDS:-1}
fennock=$(fennock_binary)
bench_drivers bench_follow_driver bench_log_generator
follow=$(driver bench_follow_driver)
ten=$(lines_file 10)

dir=$bench_cache/idle-$FILES
if [[ ! -f $dir/done ]]; then
    mkdir -p "$dir"
    for ((i = 0; i < FILES; i++)); do cp "$ten" "$dir/$(printf 'app-%04d.log' "$i")"; done
    touch "$dir/done"
fi
files=("$dir"/app-*.log)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
    printf '{"_name": "idle", "_sources": ['
    sep=""
    for f in "${files[@]}"; do
        printf '%s\n {"_type": "tail", "_file": "%s"}' "$sep" "$f"
        sep=,
    done
    printf ']}\n'
} >"$work/conf.json"

subjects=(tail fennock)
run_one() {
    local opts=(--idle "$IDLE_SECONDS" --idle-settle-s "$SETTLE_SECONDS" --timeout $((IDLE_SECONDS + SETTLE_SECONDS + 60)))
    case $1 in
        tail) "$follow" "${opts[@]}" -- tail -f ---disable-inotify -s 0.1 "${files[@]}" ;;
        fennock) "$follow" "${opts[@]}" --stderr "$work/err" -- "$fennock" -f "$work/conf.json" -s ;;
    esac >"$2" || say "  $1 run failed: $(tr '\n' ' ' <"$2")" >&2
}

bench_header "$FILES idle followed files, measured for $IDLE_SECONDS s after $SETTLE_SECONDS s"
for ((run = 1; run <= RUNS; run++)); do
    for s in "${subjects[@]}"; do run_one "$s" "$work/$s.$run"; done
    printf '  run %d of %d done (load %s)\n' "$run" "$RUNS" "$(cut -d' ' -f1 /proc/loadavg)"
done

say ""
printf '%-10s %14s %10s %8s %14s\n' subject "CPU % of core" "RSS MiB" threads "lines printed"
declare -A cpu rss
for s in "${subjects[@]}"; do
    f=("$work/$s".*)
    cpu[$s]=$(median_of idle_cpu_percent "${f[@]}")
    rss[$s]=$(median_of idle_rss_kib "${f[@]}")
    printf '%-10s %14.2f %10s %8s %14s\n' "$s" "${cpu[$s]:-0}" "$(mib "${rss[$s]}")" \
        "$(median_of idle_threads "${f[@]}")" "$(median_of lines "${f[@]}")"
done
say ""
say "goals: fennock <= 5% of one core: $(printf '%.2f' "${cpu[fennock]:-0}")%, $(goal "${cpu[fennock]:-}" '<=' 5);" \
    "<= 32 MiB resident: $(mib "${rss[fennock]:-}") MiB, $(goal "${rss[fennock]:-}" '<=' 32768)"
say "(tail: $(printf '%.2f' "${cpu[tail]:-0}")% and $(mib "${rss[tail]:-}") MiB; CPU comes in clock ticks of" \
    "$((1000 / $(getconf CLK_TCK))) ms, so +-$(awk -v t="$(getconf CLK_TCK)" -v d="$IDLE_SECONDS" 'BEGIN { printf "%.2f", 100 / t / d }')% here)"
bench_footer
