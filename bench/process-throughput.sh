#!/usr/bin/env bash
# Throughput of the process source through the whole program: a command writes LINES lines of
# about 100 bytes as fast as it can; once through `fennock -f CONF -s` into a pipe, and once
# piped straight into the same consumer. Prints the best of RUNS runs of each and the ratio.
#
# usage: bench/process-throughput.sh [path/to/fennock]   (LINES, RUNS from the environment)
set -euo pipefail

fennock=${1:-build-proc/fennock}
lines=${LINES:-2000000}
runs=${RUNS:-3}
[[ -x $fennock ]] || { echo "no program at $fennock" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 99 characters and the line end.
payload=$(printf 'x%.0s' $(seq 99))
generator="yes $payload | head -n $lines"
cat >"$work/fennock.json" <<EOF
{"_sources": [{"_type": "process", "_name": "gen", "_execute": ["sh", "-c", "$generator"]}]}
EOF

now() { date +%s%N; }

# The consumer counts the lines and stops after the last one expected.
consume() { head -n "$lines" | wc -l; }

direct() {
    local start=$(now) count
    count=$(sh -c "$generator" | consume)
    echo "$(( ($(now) - start) / 1000000 )) $count"
}

through_fennock() {
    # The program does not end when its source does, so it writes into a FIFO and is ended
    # once the consumer has every line.
    local fifo="$work/out" start count pid
    rm -f "$fifo"
    mkfifo "$fifo"
    start=$(now)
    "$fennock" -f "$work/fennock.json" -s >"$fifo" 2>"$work/err" </dev/null &
    pid=$!
    count=$(consume <"$fifo")
    local elapsed=$(( ($(now) - start) / 1000000 ))
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "$elapsed $count"
}

best() {
    local fn=$1 best= result ms count
    for ((i = 0; i < runs; i++)); do
        result=$($fn)
        read -r ms count <<<"$result"
        [[ $count == "$lines" ]] || { echo "$fn: got $count lines, expected $lines" >&2; exit 1; }
        [[ -z $best || $ms -lt $best ]] && best=$ms
    done
    echo "$best"
}

d=$(best direct)
f=$(best through_fennock)
echo "lines:            $lines of 100 bytes"
echo "direct pipe:      ${d} ms"
echo "through fennock:  ${f} ms"
awk -v f="$f" -v d="$d" 'BEGIN { printf "ratio:            %.2fx\n", (d > 0 ? f / d : 0) }'
