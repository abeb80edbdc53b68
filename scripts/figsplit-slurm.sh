#!/usr/bin/env bash
# A Slurm array job: task k of N runs figsplit on span k of INPUT, writing PARTS/part-k.mov.
# INPUT and PARTS must be on storage every node sees.
#
#   sbatch --array=0-7 scripts/figsplit-slurm.sh INPUT PARTS 8 [FIGSPLIT OPTIONS...]
#   # then, once every task has finished (or as a job that depends on the array):
#   sbatch --dependency=afterok:ARRAY_JOB_ID --wrap "figsplit --join OUTPUT PARTS/part-*.mov"
#
# The spans are computed here (Slurm runs a copy of this script, away from scripts/), the same
# way as scripts/figsplit-spans.sh plan: the first begins at 0, the last is open-ended, the split
# points between them divide the time from the first frame to the end evenly, to the millisecond.
# Paths and options are passed to figsplit as they are.
#SBATCH --job-name=figsplit-span
#SBATCH --cpus-per-task=2
#SBATCH --mem=2G
set -euo pipefail

(($# >= 3)) || { echo "usage: sbatch --array=0-(N-1) $0 INPUT PARTS N [OPTIONS...]" >&2; exit 1; }
input=$1 parts=$2 n=$3
shift 3
k=${SLURM_ARRAY_TASK_ID:?"run as a Slurm array job (sbatch --array=0-$((n - 1)))"}
((k >= 0 && k < n)) || { echo "task $k is outside 0-$((n - 1))" >&2; exit 1; }

probed=$(ffprobe -v error -select_streams v:0 \
  -show_entries stream=start_time:format=start_time,duration -of flat -- "$input" 2>&1) ||
  { echo "cannot read the duration: ${probed%%$'\n'*}" >&2; exit 1; }
span=$(input=$input awk -v n="$n" -v k="$k" '
  function value(line) { sub(/^[^=]*=/, "", line); gsub(/"/, "", line); return line }
  /^streams\.stream\.0\.start_time=/ { first = value($0) }
  /^format\.start_time=/ { start = value($0) }
  /^format\.duration=/ { duration = value($0) }
  function number(text) { return text ~ /^-?[0-9]+(\.[0-9]+)?$/ }
  END {
    if (!number(duration)) { print "no duration for " ENVIRON["input"] > "/dev/stderr"; exit 1 }
    if (!number(start)) start = 0
    if (!number(first)) first = start
    end = start + duration
    low = first > 0 ? first : 0
    previous = 0
    for (i = 1; i < n; i++) {
      point[i] = sprintf("%.3f", low + (end - low) * i / n)
      if (point[i] + 0 <= previous + 0) {
        print n " spans of " ENVIRON["input"] " would be shorter than a millisecond" > "/dev/stderr"; exit 1
      }
      previous = point[i]
    }
    point[0] = "0"; point[n] = "1000000000"
    print point[k] "-" point[k + 1]
  }' <<<"$probed")
# The task's share of the node: the CPUs Slurm gave it, unless the options say how many threads.
threads=()
if [[ -n ${SLURM_CPUS_PER_TASK:-} ]]; then
  threads=(--threads "$SLURM_CPUS_PER_TASK")
  for argument in "$@"; do
    [[ $argument != --threads ]] || threads=()
  done
fi
mkdir -p -- "$parts"
exec "${FIGSPLIT:-figsplit}" "$input" "$parts/part-$k.mov" --span "$span" "${threads[@]}" "$@"
