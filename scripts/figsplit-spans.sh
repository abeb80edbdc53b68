#!/usr/bin/env bash
# One long movie cut into spans, one figsplit run per span (on any machines, in any order),
# the parts joined into the movie one run over the whole would write.
#
#   scripts/figsplit-spans.sh plan INPUT N
#       prints N spans "S-E" of INPUT, one a line: the first begins at 0 (and so takes every
#       frame before it), the last is open-ended, and the split points between them divide the
#       time from the first frame (ffprobe's start time, or 0 when earlier) to the movie's end
#       evenly, to the millisecond
#   scripts/figsplit-spans.sh run INPUT OUTPUT N [FIGSPLIT OPTIONS...]
#       the spans as GNU parallel jobs on this machine, then the join; the parts are made in a
#       hidden directory beside OUTPUT and removed afterwards (and when the script is stopped by
#       a signal, once its jobs or the join have stopped). Each job gets --threads with its share of the
#       processors unless the options hold --threads.
#
# Paths and options are passed to figsplit as they are: no shell reads them again.
#
# Environment: FIGSPLIT (the binary, default "figsplit" on the PATH), JOBS (parallel jobs at
# once, default the number of processors). See the README for other machines (ssh, Slurm).
set -euo pipefail

figsplit=${FIGSPLIT:-figsplit}
die() { echo "figsplit-spans: $*" >&2; exit 1; }

# Prints the N spans of INPUT, one a line, or fails with one line and prints nothing.
plan() { # input n
  [[ $2 =~ ^[1-9][0-9]*$ ]] || die "N must be a positive whole number, not \"$2\""
  local probed
  if ! probed=$(ffprobe -v error -select_streams v:0 \
    -show_entries stream=start_time:format=start_time,duration -of flat -- "$1" 2>&1); then
    die "cannot read the duration: ${probed%%$'\n'*}"
  fi
  # The first frame: the video's start time, else the container's; the end: the container's
  # start plus its duration.
  input=$1 awk -v n="$2" '
    function value(line) { sub(/^[^=]*=/, "", line); gsub(/"/, "", line); return line }
    /^streams\.stream\.0\.start_time=/ { first = value($0) }
    /^format\.start_time=/ { start = value($0) }
    /^format\.duration=/ { duration = value($0) }
    function number(text) { return text ~ /^-?[0-9]+(\.[0-9]+)?$/ }
    END {
      if (!number(duration)) {
        print "figsplit-spans: no duration for " ENVIRON["input"] > "/dev/stderr"; exit 1
      }
      if (!number(start)) start = 0
      if (!number(first)) first = start
      end = start + duration
      low = first > 0 ? first : 0
      previous = 0
      for (i = 1; i < n; i++) {
        point[i] = sprintf("%.3f", low + (end - low) * i / n)
        if (point[i] + 0 <= previous + 0) {
          print "figsplit-spans: " n " spans of " ENVIRON["input"] " would be shorter than a millisecond" > "/dev/stderr"
          exit 1
        }
        previous = point[i]
      }
      point[0] = "0"; point[n] = "1000000000"
      for (i = 0; i < n; i++) print point[i] "-" point[i + 1]
    }' <<<"$probed"
}

# One job of `run`: figsplit on span K, with the arguments `run` stored in the parts' directory
# (NUL-separated), so that no shell reads them.
span_job() { # k span
  local -a stored
  mapfile -d '' -t stored <"$FIGSPLIT_SPANS_PARTS/arguments"
  exec "${stored[0]}" "${stored[1]}" "$FIGSPLIT_SPANS_PARTS/part-$1.mov" --span "$2" \
    "${stored[@]:2}"
}

case ${1:-} in
  plan)
    (($# == 3)) || die "usage: $0 plan INPUT N"
    spans=$(plan "$2" "$3")
    echo "$spans"
    ;;
  run)
    (($# >= 4)) || die "usage: $0 run INPUT OUTPUT N [FIGSPLIT OPTIONS...]"
    input=$2 output=$3 n=$4
    shift 4
    command -v parallel >/dev/null || die "needs GNU parallel (Debian package parallel)"
    processors=$(nproc)
    jobs=${JOBS:-$processors}
    [[ $jobs =~ ^[1-9][0-9]*$ ]] || die "JOBS must be a positive whole number, not \"$jobs\""
    listed=$(plan "$input" "$n")
    mapfile -t spans <<<"$listed"
    # Each job its share of the processors, unless the user said how many threads.
    threads=(--threads $((processors / jobs > 1 ? processors / jobs : 1)))
    for argument in "$@"; do
      [[ $argument != --threads ]] || threads=()
    done

    parts=$(mktemp -d -- "$(dirname -- "$output")/.figsplit-parts.XXXXXXXX")
    trap 'rm -rf -- "$parts"' EXIT
    # GNU parallel, then the join, each run in the background so that a signal to this script
    # can stop it (GNU parallel stops its jobs) before the parts' directory is removed.
    child=
    stop() { # signal
      if [[ -n $child ]]; then
        kill -TERM "$child" 2>/dev/null || true
        wait "$child" || true
      fi
      rm -rf -- "$parts"
      trap - "$1" EXIT
      kill -"$1" $$
    }
    trap 'stop TERM' TERM
    trap 'stop INT' INT
    trap 'stop HUP' HUP
    printf '%s\0' "$figsplit" "$input" "${threads[@]}" "$@" >"$parts/arguments"
    export FIGSPLIT_SPANS_PARTS=$parts
    export -f span_job
    # One job per span; job k writes part-k.mov. --halt stops at the first failing job.
    parallel --jobs "$jobs" --halt now,fail=1 span_job {#} {} ::: "${spans[@]}" &
    child=$!
    wait "$child"
    "$figsplit" --join "$output" "$parts"/part-*.mov &
    child=$!
    wait "$child"
    ;;
  *)
    die "usage: $0 plan INPUT N | run INPUT OUTPUT N [FIGSPLIT OPTIONS...]"
    ;;
esac
