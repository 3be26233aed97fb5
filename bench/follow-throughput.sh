#!/usr/bin/env bash
# Following a fast-growing file: fennock against `tail -n 10 -f`, side by side in one run.
#
#   bench/follow-throughput.sh [path/to/fennock]     (default: build-tail/fennock)
#
# 1. Throughput: a file starts with 10 lines; the follower prints into a pipe read by a
#    counter that stops at the last line; a writer appends LINES lines of about 100 bytes as
#    fast as it can. Measured: the wall time from the writer's start until the last line is
#    out, and the follower's peak resident memory.
# 2. Start on a big file (BIG_GB gigabytes): the time from starting the follower until its
#    first line is out, and its peak resident memory.
# Each measurement is repeated RUNS times; the best time is shown. Not a test: nothing fails.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
fennock=${1:-$here/build-tail/fennock}
LINES=${LINES:-2000000}
BIG_GB=${BIG_GB:-2}
RUNS=${RUNS:-3}

[[ -x $fennock ]] || { echo "no fennock program at $fennock" >&2; exit 1; }

awk=$(command -v mawk || command -v awk)  # mawk writes fastest

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# Ends a follower started by runFollower: its program is the child of GNU time, which then
# writes the program's peak resident memory (in KiB) as the last line of $work/rss. Must run
# in the shell that started the follower, so that it can wait for it.
stopFollower() {
    local pid=$1
    pkill -TERM -P "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Runs a follower of $2 under GNU time in place of the calling (background) shell, so $! is
# the pid of time; its peak memory goes to $work/rss.
runFollower() {
    local tool=$1 file=$2
    local measure=(/usr/bin/time -f %M -o "$work/rss")
    case $tool in
        tail) exec "${measure[@]}" tail -n 10 -f "$file" ;;
        fennock)
            printf '{"_sources":[{"_type":"tail","_file":"%s"}]}' "$file" > "$work/conf.json"
            exec "${measure[@]}" "$fennock" -f "$work/conf.json" -s
            ;;
    esac
}

writer() {
    "$awk" -v n="$LINES" 'BEGIN {
        pad = sprintf("%90s", ""); gsub(/ /, "x", pad)
        for (i = 1; i <= n; i++) printf "%08d %s\n", i, pad
        print "LAST"
    }' >> "$1"
}

# Prints "seconds peak-KiB lines-seen".
throughputRun() {
    local tool=$1 file=$work/follow.log
    seq -f 'start %g' 10 > "$file"
    rm -f "$work/pipe" && mkfifo "$work/pipe"
    grep -m1 -nx LAST < "$work/pipe" > "$work/count" &
    local counter=$!
    runFollower "$tool" "$file" > "$work/pipe" 2> "$work/$tool.err" &
    local pid=$!
    sleep 1  # let it print the first lines and reach the end of the file
    local start
    start=$(now)
    writer "$file"
    wait "$counter"
    local end
    end=$(now)
    stopFollower "$pid"
    echo "$(echo "$end - $start" | bc -l) $(tail -n 1 "$work/rss") $(cut -d: -f1 "$work/count")"
}

# Prints "seconds peak-KiB".
bigStartRun() {
    local tool=$1 file=$2
    rm -f "$work/pipe" && mkfifo "$work/pipe"
    local start
    start=$(now)
    head -n 1 < "$work/pipe" > /dev/null &
    local reader=$!
    runFollower "$tool" "$file" > "$work/pipe" 2> "$work/$tool.err" &
    local pid=$!
    wait "$reader"
    local end
    end=$(now)
    stopFollower "$pid"
    echo "$(echo "$end - $start" | bc -l) $(tail -n 1 "$work/rss")"
}

best() { sort -n | head -n 1; }

echo "Writer alone (no follower), $LINES lines:"
for _ in $(seq "$RUNS"); do
    : > "$work/alone.log"
    s=$(now); writer "$work/alone.log"; e=$(now)
    echo "$e - $s" | bc -l
done | best | xargs printf '  %.3f s\n'
rm -f "$work/alone.log"

echo "Throughput, $LINES appended lines, time until the last line is out:"
declare -A times
for tool in tail fennock; do
    results=$(for _ in $(seq "$RUNS"); do throughputRun "$tool"; done)
    line=$(echo "$results" | best)
    read -r t peak seen <<< "$line"
    times[$tool]=$t
    printf '  %-8s %7.3f s   peak RSS %7s KiB   last line is line %s\n' "$tool" "$t" "$peak" "$seen"
done
printf '  fennock / tail: %.2f\n' "$(echo "${times[fennock]} / ${times[tail]}" | bc -l)"

echo "Start on a ${BIG_GB} GB file, time to the first line out:"
big=$work/big.log
head -c "$((BIG_GB * 1024 * 1024 * 1024))" < <(yes "$(printf '%099d' 0)") > "$big"
seq -f 'end %g' 10 >> "$big"
for tool in tail fennock; do
    line=$(for _ in $(seq "$RUNS"); do bigStartRun "$tool" "$big"; done | best)
    read -r t peak <<< "$line"
    printf '  %-8s %7.3f s   peak RSS %7s KiB\n' "$tool" "$t" "$peak"
done
