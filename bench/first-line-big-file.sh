#!/usr/bin/env bash
# Starting on a big file: the time from starting the follower to its first line at the
# consumer, on a file of BIG_GB gigabytes of generated log lines (made once, real content, in
# the cache folder). fennock (`-f conf.json -s`, one tail source) against `tail -n10 -f`.
#
#   bench/first-line-big-file.sh      (BIG_GB=2 RUNS=5)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

BIG_GB=${BIG_GB:-2}
fennock=$(fennock_binary)
bench_drivers bench_follow_driver bench_log_generator
follow=$(driver bench_follow_driver)

lines=$((BIG_GB * 1024 * 1024 * 1024 / 114))
big=$bench_cache/big-${BIG_GB}g.log
if [[ ! -s $big ]]; then
    say "making $big ($lines lines, once)"
    "$(driver bench_log_generator)" "$lines" >"$big.part"
    mv "$big.part" "$big"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/conf.json" <<EOF
{"_sources": [{"_type": "tail", "_file": "$big"}]}
EOF

subjects=(tail fennock)
run_one() {
    case $1 in
        tail) "$follow" --expect 1 -- tail -n10 -f "$big" ;;
        fennock) "$follow" --expect 1 --stderr "$work/err" -- "$fennock" -f "$work/conf.json" -s ;;
    esac >"$2" || say "  $1 run failed: $(tr '\n' ' ' <"$2")" >&2
}

bench_header "First line of a file of $(stat -c %s "$big") bytes ($lines lines)"
for ((run = 1; run <= RUNS; run++)); do
    for s in "${subjects[@]}"; do run_one "$s" "$work/$s.$run"; done
done

say ""
printf '%-10s %14s %14s %10s\n' subject "first line ms" "peak RSS MiB" "vs tail"
declare -A first
for s in "${subjects[@]}"; do
    files=("$work/$s".*)
    first[$s]=$(median_of first_line_s "${files[@]}")
    printf '%-10s %14.1f %14s %10s\n' "$s" "$(awk -v s="${first[$s]:-0}" 'BEGIN { print s * 1000 }')" \
        "$(mib "$(median_of max_rss_kib "${files[@]}")")" "$(ratio "${first[$s]}" "${first[tail]}")"
done
say ""
say "goal: first line <= 2x tail: $(ratio "${first[fennock]}" "${first[tail]}")x," \
    "$(goal "$(ratio "${first[fennock]}" "${first[tail]}")" '<=' 2)"
say "(both find the last lines by reading backwards from the end of the file; after the first run"
say " that end is in the page cache)"
bench_footer
