# shellcheck shell=bash
# Shared by the benchmark scripts beside this file; sourced, never run.
#
# Environment read by every script:
#   FENNOCK_BINARY   the program to measure (default: build/fennock, what scripts/build makes)
#   FENNOCK_BUILD    the build folder the drivers are built in (default: build)
#   RUNS             runs of each subject, interleaved (default 5); medians are reported
#   BENCH_JOBS       parallel jobs when a driver has to be built (default 8)
#   BENCH_CACHE      where generated input files are kept between runs
#                    (default: $XDG_CACHE_HOME/fennock-bench, else /tmp/fennock-bench)

set -euo pipefail
# Numbers are written and read with a decimal point, whatever the user's locale.
export LC_ALL=C

bench_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_build=$(realpath -m "${FENNOCK_BUILD:-$bench_repo/build}")
RUNS=${RUNS:-5}
BENCH_JOBS=${BENCH_JOBS:-8}
bench_cache=${BENCH_CACHE:-${XDG_CACHE_HOME:-/tmp}/fennock-bench}
mkdir -p "$bench_cache"

say() { printf '%s\n' "$*"; }
die() {
    printf '%s: %s\n' "$(basename "$0")" "$*" >&2
    exit 1
}

# Configures the build folder when it has never been configured.
bench_configure() {
    if [[ ! -f $bench_build/build.ninja && ! -f $bench_build/Makefile ]]; then
        cmake -S "$bench_repo" -B "$bench_build" -G Ninja >/dev/null
    fi
}

# The program under test: $FENNOCK_BINARY, else the build folder's, built when missing.
fennock_binary() {
    if [[ -n ${FENNOCK_BINARY:-} ]]; then
        [[ -x $FENNOCK_BINARY ]] || die "FENNOCK_BINARY=$FENNOCK_BINARY is not a program"
        realpath "$FENNOCK_BINARY"
        return
    fi
    if [[ ! -x $bench_build/fennock ]]; then
        bench_configure
        cmake --build "$bench_build" --target fennock -j "$BENCH_JOBS" >&2
    fi
    echo "$bench_build/fennock"
}

# Builds the named drivers (a no-op when they are up to date) and prints nothing.
bench_drivers() {
    bench_configure
    cmake --build "$bench_build" --target "$@" -j "$BENCH_JOBS" >/dev/null ||
        die "could not build $*"
}
driver() { echo "$bench_build/bench/$1"; }

# Installs a Debian package when its command is missing (with sudo unless root).
need_command() {
    local command=$1 package=$2
    command -v "$command" >/dev/null 2>&1 && return 0
    say "installing $package (for $command)" >&2
    local sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    if ! apt-cache show "$package" >/dev/null 2>&1; then $sudo apt-get update >&2; fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
        "$package" >&2
    command -v "$command" >/dev/null 2>&1 || die "$package did not bring $command"
}

# A file of N generated log lines of 114 bytes, made once and kept in the cache.
lines_file() {
    local n=$1 file=$bench_cache/lines-$1.log
    if [[ ! -s $file ]]; then
        bench_drivers bench_log_generator
        "$(driver bench_log_generator)" "$n" >"$file.part"
        mv "$file.part" "$file"
    fi
    echo "$file"
}

bench_header() {
    say "== $1"
    say "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work" \
        "on the machine runs meanwhile; runs are interleaved so it hits every subject alike)"
    say "runs: $RUNS of each subject, interleaved; medians shown"
}

bench_footer() { say "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"; }

# The value of KEY in a driver's key=value output file; empty when absent.
kv() { sed -n "s/^$2=//p" "$1" | head -n 1; }

# The median of the numbers on standard input (the mean of the middle two for an even count);
# empty for none.
median() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) exit
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The median of KEY over the result files given.
median_of() {
    local key=$1
    shift
    local f
    for f in "$@"; do kv "$f" "$key"; done | sed '/^$/d' | median
}

# a / b with two decimals, or "-" when either is missing or b is zero.
ratio() {
    awk -v a="${1:-}" -v b="${2:-}" 'BEGIN {
        if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}

# KiB as MiB with one decimal.
mib() { awk -v k="${1:-}" 'BEGIN { if (k == "") print "-"; else printf "%.1f", k / 1024 }'; }

# "met" or "NOT met" for a comparison of two numbers: goal VALUE OP LIMIT.
goal() {
    awk -v v="${1:-}" -v op="$2" -v l="${3:-}" 'BEGIN {
        if (v == "" || v == "-" || l == "" || l == "-") { print "not measured"; exit }
        ok = (op == "<=") ? (v + 0 <= l + 0) : (v + 0 >= l + 0)
        print ok ? "met" : "NOT met" }'
}
