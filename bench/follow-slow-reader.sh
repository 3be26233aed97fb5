#!/usr/bin/env bash
# The lines held in memory stay bounded when the consumer is slow: a follower of a file that
# grows by LINES lines at full speed prints into a pipe whose reader stops reading for
# STALL_MS milliseconds after STALL_AFTER lines. The follower's resident memory (VmRSS) is
# sampled at the start and the end of the stall and at its highest in between; it must stay
# flat, since the follower can only wait for the pipe. fennock against `tail -n10 -f`.
#
#   bench/follow-slow-reader.sh     (LINES=2000000 STALL_AFTER=100000 STALL_MS=4000 RUNS=5)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

LINES=${LINES:-2000000}
STALL_AFTER=${STALL_AFTER:-100000}
STALL_MS=${STALL_MS:-4000}
# The stall must come while lines are still on their way.
((STALL_AFTER < LINES / 2)) || STALL_AFTER=$((LINES / 20))
fennock=$(fennock_binary)
bench_drivers bench_follow_driver bench_log_generator
follow=$(driver bench_follow_driver)
input=$(lines_file "$LINES")
start=$(lines_file 10)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
followed=$work/followed.log
cat >"$work/plain.json" <<EOF
{"_sources": [{"_type": "tail", "_file": "$followed"}]}
EOF

subjects=(tail fennock)
run_one() {
    local subject=$1 out=$2
    cp "$start" "$followed"
    local opts=(--expect $((LINES + 10)) --start-after 10 --append "$input" --to "$followed"
        --stall-after "$STALL_AFTER" --stall-ms "$STALL_MS")
    case $subject in
        tail) "$follow" "${opts[@]}" -- tail -n10 -f "$followed" ;;
        fennock) "$follow" "${opts[@]}" --stderr "$work/err" -- "$fennock" -f "$work/plain.json" -s ;;
    esac >"$out" || say "  $subject run failed: $(tr '\n' ' ' <"$out")" >&2
    rm -f "$followed"
}

bench_header "Slow consumer: the reader stops for $STALL_MS ms after $STALL_AFTER of $LINES lines"
for ((run = 1; run <= RUNS; run++)); do
    for s in "${subjects[@]}"; do run_one "$s" "$work/$s.$run"; done
    printf '  run %d of %d done (load %s)\n' "$run" "$RUNS" "$(cut -d' ' -f1 /proc/loadavg)"
done

say ""
printf '%-10s %16s %16s %16s %12s %14s\n' subject "RSS at stall KiB" "RSS after KiB" \
    "peak in it KiB" "growth KiB" "peak RSS MiB"
declare -A growth
for s in "${subjects[@]}"; do
    files=("$work/$s".*)
    a=$(median_of rss_stall_start_kib "${files[@]}")
    b=$(median_of rss_stall_end_kib "${files[@]}")
    p=$(median_of rss_stall_peak_kib "${files[@]}")
    # The growth of each run, then its median (not the difference of two medians).
    growth[$s]=$(for f in "${files[@]}"; do
        awk -v a="$(kv "$f" rss_stall_start_kib)" -v p="$(kv "$f" rss_stall_peak_kib)" \
            'BEGIN { if (a != "") print p - a }'
    done | median)
    printf '%-10s %16s %16s %16s %12s %14s\n' "$s" "$a" "$b" "$p" "${growth[$s]}" \
        "$(mib "$(median_of max_rss_kib "${files[@]}")")"
    incomplete=$(grep -l '^complete=0' "${files[@]}" 2>/dev/null | wc -l || true)
    [[ $incomplete == 0 ]] || say "  $s: $incomplete run(s) did not deliver every line" >&2
done
say ""
say "goal: memory stays flat while the reader stalls (growth within 256 KiB of page noise):"
say "  fennock grew ${growth[fennock]} KiB, $(goal "${growth[fennock]}" '<=' 256)" \
    "(tail grew ${growth[tail]} KiB)"
bench_footer
