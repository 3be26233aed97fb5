#!/usr/bin/env bash
# The process source at full speed: `yes` with a line of 99 characters, cut to LINES lines by
# `head`, once through `fennock -f conf.json -s` (one process source running
# `sh -c 'yes ... | head -n LINES'`) and once piped straight into the same counter. Measured per
# run: the wall time from starting the subject to the last line at the counter, the subject's
# CPU time per line (user + sys from wait4; the command's own processes included) and its
# peak resident memory.
#
#   bench/process-throughput.sh      (LINES=2000000 RUNS=5)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

LINES=${LINES:-2000000}
fennock=$(fennock_binary)
bench_drivers bench_follow_driver
follow=$(driver bench_follow_driver)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

payload=$(printf 'x%.0s' $(seq 99))
generator="yes $payload | head -n $LINES"
cat >"$work/conf.json" <<EOF
{"_name": "bench", "_sources": [{"_type": "process", "_name": "gen",
  "_execute": ["sh", "-c", "$generator"]}]}
EOF

subjects=(pipe fennock)
run_one() {
    case $1 in
        pipe) "$follow" --expect "$LINES" -- sh -c "$generator" ;;
        fennock) "$follow" --expect "$LINES" --stderr "$work/err" -- "$fennock" -f "$work/conf.json" -s ;;
    esac >"$2" || say "  $1 run failed: $(tr '\n' ' ' <"$2")" >&2
}

bench_header "Process source: $LINES lines of 100 bytes from yes | head"
for ((run = 1; run <= RUNS; run++)); do
    for s in "${subjects[@]}"; do run_one "$s" "$work/$s.$run"; done
done

say ""
printf '%-10s %8s %14s %14s %10s %10s\n' subject "wall s" "CPU ns/line" "peak RSS MiB" \
    "wall/pipe" "CPU/pipe"
declare -A wall cpu
for s in "${subjects[@]}"; do
    f=("$work/$s".*)
    wall[$s]=$(median_of wall_s "${f[@]}")
    cpu[$s]=$(median_of cpu_ns_per_line "${f[@]}")
    printf '%-10s %8.3f %14.0f %14s %10s %10s\n' "$s" "${wall[$s]:-0}" "${cpu[$s]:-0}" \
        "$(mib "$(median_of max_rss_kib "${f[@]}")")" "$(ratio "${wall[$s]}" "${wall[pipe]}")" \
        "$(ratio "${cpu[$s]}" "${cpu[pipe]}")"
    incomplete=$(grep -l '^complete=0' "${f[@]}" 2>/dev/null | wc -l || true)
    [[ $incomplete == 0 ]] || say "  $s: $incomplete run(s) did not deliver every line" >&2
done
say ""
say "goal: wall <= 1.3x the direct pipe: $(ratio "${wall[fennock]}" "${wall[pipe]}")x," \
    "$(goal "$(ratio "${wall[fennock]}" "${wall[pipe]}")" '<=' 1.3)"
say "(peak RSS is the largest single process: fennock's own for fennock, the shell's or"
say " yes's or head's for the pipe)"
bench_footer
