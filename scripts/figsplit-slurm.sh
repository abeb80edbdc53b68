#!/usr/bin/env bash
# A Slurm array job: task k of N runs figsplit on span k of INPUT, writing PARTS/part-k.mov.
# INPUT and PARTS must be on storage every node sees.
#
#   sbatch --array=0-7 scripts/figsplit-slurm.sh INPUT PARTS 8 [FIGSPLIT OPTIONS...]
#   # then, once every task has finished (or as a job that depends on the array):
#   sbatch --dependency=afterok:ARRAY_JOB_ID --wrap "figsplit --join OUTPUT PARTS/part-*.mov"
#
# The spans are computed here (Slurm runs a copy of this script, away from scripts/), the same
# way as scripts/figsplit-spans.sh plan: even split points from ffprobe's duration, three
# decimals, the last span open-ended.
#SBATCH --job-name=figsplit-span
#SBATCH --cpus-per-task=2
#SBATCH --mem=2G
set -euo pipefail

(($# >= 3)) || { echo "usage: sbatch --array=0-(N-1) $0 INPUT PARTS N [OPTIONS...]" >&2; exit 1; }
input=$1 parts=$2 n=$3
shift 3
k=${SLURM_ARRAY_TASK_ID:?"run as a Slurm array job (sbatch --array=0-$((n - 1)))"}
((k >= 0 && k < n)) || { echo "task $k is outside 0-$((n - 1))" >&2; exit 1; }

d=$(ffprobe -v error -show_entries format=duration -of csv=p=0 -- "$input")
span=$(awk -v d="$d" -v n="$n" -v i="$k" 'BEGIN {
  s = (i == 0) ? "0" : sprintf("%.3f", d * i / n)
  e = (i == n - 1) ? "1000000000" : sprintf("%.3f", d * (i + 1) / n)
  print s "-" e
}')
mkdir -p -- "$parts"
exec "${FIGSPLIT:-figsplit}" "$input" "$parts/part-$k.mov" --span "$span" "$@"
