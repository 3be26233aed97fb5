#!/usr/bin/env bash
# Following a fast-growing file: fennock against `tail -n10 -f`, with `cat` of the finished
# file as the floor, side by side in one run.
#
#   bench/follow-throughput.sh            (LINES=2000000 RUNS=5 by default)
#
# A file of LINES generated log lines (114 bytes each) is appended to a followed file that
# starts with 10 lines, in 64 KiB write() calls as fast as the kernel takes them; the follower
# prints into a pipe read by the driver, which counts the lines. Subjects:
#   cat            `cat` of the finished file: the floor of the pipe and the counter
#   tail           `tail -n10 -f FILE`
#   fennock        `fennock -f conf.json -s`, one tail source, no filter
#   fennock-filter the same file through a root, a nested container and the source, each with
#                  a _filter that passes every line and a _highlight that matches some lines
# Measured per run: wall time from the first write to the last line at the counter (cat: from
# its start), the follower's CPU time per line (user + sys from wait4) and its peak resident
# memory.
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

LINES=${LINES:-2000000}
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
cat >"$work/filter.json" <<EOF
{"_name": "root", "_filter": "HTTP/1.1", "_highlight": {" 404 ": "\u001b[35m"},
 "_sources": [{"_name": "web", "_filter": "GET || POST || PUT",
               "_highlight": {"WARN ": "\u001b[33m"},
               "_sources": [{"_type": "tail", "_file": "$followed", "_name": "access",
                             "_filter": "(INFO || WARN || ERROR) && req=",
                             "_highlight": {"ERROR": "\u001b[31m"}}]}]}
EOF

subjects=(cat tail fennock fennock-filter)

run_one() {
    local subject=$1 out=$2
    cp "$start" "$followed"
    local append=(--expect $((LINES + 10)) --start-after 10 --append "$input" --to "$followed")
    case $subject in
        cat) "$follow" --expect "$LINES" -- cat "$input" ;;
        tail) "$follow" "${append[@]}" -- tail -n10 -f "$followed" ;;
        fennock) "$follow" "${append[@]}" --stderr "$work/err" -- "$fennock" -f "$work/plain.json" -s ;;
        fennock-filter)
            "$follow" "${append[@]}" --stderr "$work/err" -- "$fennock" -f "$work/filter.json" -s
            ;;
    esac >"$out" || say "  $subject run failed: $(tr '\n' ' ' <"$out")" >&2
    rm -f "$followed"
}

bench_header "Following a growing file: $LINES lines of 114 bytes appended in 64 KiB writes"
for ((run = 1; run <= RUNS; run++)); do
    for s in "${subjects[@]}"; do run_one "$s" "$work/$s.$run"; done
    printf '  run %d of %d done (load %s)\n' "$run" "$RUNS" "$(cut -d' ' -f1 /proc/loadavg)"
done

declare -A wall cpu rss
for s in "${subjects[@]}"; do
    files=("$work/$s".*)
    wall[$s]=$(median_of wall_s "${files[@]}")
    cpu[$s]=$(median_of cpu_ns_per_line "${files[@]}")
    rss[$s]=$(median_of max_rss_kib "${files[@]}")
    incomplete=$(grep -l '^complete=0' "${files[@]}" 2>/dev/null | wc -l || true)
    [[ $incomplete == 0 ]] || say "  $s: $incomplete run(s) did not deliver every line" >&2
done
writer=$(median_of writer_s "$work"/tail.*)

say ""
printf '%-15s %8s %14s %13s %12s %12s\n' subject "wall s" "CPU ns/line" "peak RSS MiB" \
    "wall/tail" "CPU/tail"
for s in "${subjects[@]}"; do
    printf '%-15s %8.3f %14.0f %13s %12s %12s\n' "$s" "${wall[$s]:-0}" "${cpu[$s]:-0}" \
        "$(mib "${rss[$s]}")" "$(ratio "${wall[$s]}" "${wall[tail]}")" \
        "$(ratio "${cpu[$s]}" "${cpu[tail]}")"
done
say "(the writer alone took $writer s for all its writes)"
say ""
say "goals:"
say "  following wall <= 1.5x tail:         $(ratio "${wall[fennock]}" "${wall[tail]}")x," \
    "$(goal "$(ratio "${wall[fennock]}" "${wall[tail]}")" '<=' 1.5)"
say "  CPU/line <= 2x tail:                 $(ratio "${cpu[fennock]}" "${cpu[tail]}")x," \
    "$(goal "$(ratio "${cpu[fennock]}" "${cpu[tail]}")" '<=' 2)"
say "  with filters/highlights <= 2x tail:  $(ratio "${wall[fennock-filter]}" "${wall[tail]}")x," \
    "$(goal "$(ratio "${wall[fennock-filter]}" "${wall[tail]}")" '<=' 2)"
say "  peak RSS <= 8 MiB:                   $(mib "${rss[fennock]}") MiB (plain)," \
    "$(goal "${rss[fennock]}" '<=' 8192); $(mib "${rss[fennock-filter]}") MiB (filters)," \
    "$(goal "${rss[fennock-filter]}" '<=' 8192)"
bench_footer
