#!/usr/bin/env bash
# One long movie cut into spans, one figsplit run per span (on any machines, in any order),
# the parts joined into the movie one run over the whole would write.
#
#   scripts/figsplit-spans.sh plan INPUT N
#       prints N spans "S-E" of INPUT, one a line: even split points from the duration
#       (ffprobe), the last span open-ended
#   scripts/figsplit-spans.sh run INPUT OUTPUT N [FIGSPLIT OPTIONS...]
#       the spans as GNU parallel jobs on this machine, then the join; the parts are made in a
#       hidden directory beside OUTPUT and removed afterwards
#
# Environment: FIGSPLIT (the binary, default "figsplit" on the PATH), JOBS (parallel jobs at
# once, default the number of processors). See the README for other machines (ssh, Slurm).
set -euo pipefail

figsplit=${FIGSPLIT:-figsplit}
die() { echo "figsplit-spans: $*" >&2; exit 1; }

# Prints N spans of a movie lasting DURATION seconds, three decimals, the last one ending far
# past any movie so that its last frames belong to it whatever the container's duration says.
spans() { # duration n
  awk -v d="$1" -v n="$2" 'BEGIN {
    for (i = 0; i < n; i++) {
      s = (i == 0) ? "0" : sprintf("%.3f", d * i / n)
      e = (i == n - 1) ? "1000000000" : sprintf("%.3f", d * (i + 1) / n)
      print s "-" e
    }
  }'
}

duration() { # input
  local d
  d=$(ffprobe -v error -show_entries format=duration -of csv=p=0 -- "$1") ||
    die "cannot read the duration of $1"
  [[ $d =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "no duration for $1 (\"$d\")"
  echo "$d"
}

plan() { # input n
  [[ $2 =~ ^[1-9][0-9]*$ ]] || die "N must be a positive whole number, not \"$2\""
  spans "$(duration "$1")" "$2"
}

case ${1:-} in
  plan)
    (($# == 3)) || die "usage: $0 plan INPUT N"
    plan "$2" "$3"
    ;;
  run)
    (($# >= 4)) || die "usage: $0 run INPUT OUTPUT N [FIGSPLIT OPTIONS...]"
    input=$2 output=$3 n=$4
    shift 4
    command -v parallel >/dev/null || die "needs GNU parallel (Debian package parallel)"
    span_list=$(plan "$input" "$n")
    parts=$(mktemp -d "$(dirname -- "$output")/.figsplit-parts.XXXXXXXX")
    trap 'rm -rf -- "$parts"' EXIT
    # One job per span; job k writes part-k.mov. --halt stops at the first failing job.
    parallel --jobs "${JOBS:-$(nproc)}" --halt now,fail=1 \
      "$figsplit" "$input" "$parts/part-{#}.mov" --span {} "$@" ::: $span_list
    "$figsplit" --join "$output" "$parts"/part-*.mov
    ;;
  *)
    die "usage: $0 plan INPUT N | run INPUT OUTPUT N [FIGSPLIT OPTIONS...]"
    ;;
esac
