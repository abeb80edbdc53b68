#!/usr/bin/env bash
# Sharing the machine: figsplit runs beside each other and under a CPU quota, against one run
# alone, all measured in this one invocation (the machine's speed cancels out of each ratio).
#
#   N at once      N = 1, 2, 4 default runs started together on the first 6 s of opencv-doc's
#                  vtest.avi at 384x288 (several small walkers), and the same with --threads 1:
#                  each run's mean wall time over one default run alone
#   quota          one run in a cgroup whose CPU quota is one core (default, and --threads 1),
#                  where this process may make cgroups (v1 cpu or v2 cpu.max; skipped elsewhere)
#   spans          scripts/figsplit-spans.sh run with its defaults on 60 s of the clip in 4 spans,
#                  against one run over the whole
#   parallel       GNU parallel -j2 over 8 clips against the same clips one after another
#   alone          1080p and 384x288, accurate and balanced, alone: against --baseline BIN (an
#                  older figsplit) when given, run alternately
#   digest         60 runs of a 191x143 yuv444p H.264 Matroska clip, balanced, three at a time:
#                  the decoded frames' digests must all be the same
#
# Usage: bench/share_bench.sh [--figsplit BIN] [--baseline BIN] [--only CASE] [--keep DIR]
# (default BIN: build/src/cli/figsplit of this tree). Prints one line per figure, then a line per
# target: "target ... met" or "target ... MISSED".
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
figsplit=$here/build/src/cli/figsplit
baseline=
only=
keep=
while (($#)); do
  case $1 in
    --figsplit) figsplit=$(realpath "$2"); shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --only) only=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "share_bench: unknown argument $1" >&2; exit 1 ;;
  esac
done
source_clip=/usr/share/doc/opencv-doc/examples/data/vtest.avi
[[ -x $figsplit ]] || { echo "share_bench: no figsplit at $figsplit" >&2; exit 1; }
[[ -r $source_clip ]] || { echo "share_bench: needs opencv-doc ($source_clip)" >&2; exit 1; }
work=${keep:-$(mktemp -d)}
mkdir -p "$work"
[[ -n $keep ]] || trap 'rm -rf -- "$work"' EXIT
cd "$work"

want() { [[ -z $only || $only == "$1" ]]; }
now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
results=()
target() { # name value limit
  if awk -v v="$2" -v l="$3" 'BEGIN { exit !(v <= l) }'; then
    results+=("target $1: $2 <= $3 met")
  else
    results+=("target $1: $2 <= $3 MISSED")
  fi
}

clip() { # name start seconds width height [ffmpeg output options...]
  local name=$1 start=$2 seconds=$3 w=$4 h=$5
  shift 5
  [[ -f $name ]] || ffmpeg -v error -y -ss "$start" -t "$seconds" -i "$source_clip" \
    -vf "scale=$w:$h" -c:v libx264 -pix_fmt yuv420p "$@" "$name"
}
clip c384.mp4 0 6 384 288

# N runs of BIN with ARGS started together; prints their mean wall time.
together() { # n bin args...
  local n=$1 bin=$2
  shift 2
  local pids=() k
  for ((k = 0; k < n; k++)); do
    (
      start=$(now)
      "$bin" c384.mp4 "out-$k.mov" "$@" 2>/dev/null || echo "run failed: $bin $*" >&2
      awk -v s="$start" -v e="$(now)" 'BEGIN { print e - s }' > "time-$k"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  cat time-* | awk '{ s += $1 } END { printf "%.2f", s / NR }'
  rm -f time-*
}

if want together; then
  alone=$(together 1 "$figsplit")
  alone1=$(together 1 "$figsplit" --threads 1)
  echo "alone: default $alone s, --threads 1 $alone1 s (384x288, 6 s, accurate)"
  for n in 2 4; do
    each=$(together "$n" "$figsplit")
    each1=$(together "$n" "$figsplit" --threads 1)
    echo "$n at once: default $each s each ($(ratio "$each" "$alone")x alone)," \
      "--threads 1 $each1 s each ($(ratio "$each1" "$alone")x alone)"
    target "$n at once over alone" "$(ratio "$each" "$alone")" "$([[ $n == 2 ]] && echo 1.3 || echo 2.6)"
  done
fi

# Runs "$@" in a new cgroup whose CPU quota is one core; false when none can be made.
in_one_core() {
  local group
  if [[ -w /sys/fs/cgroup/cpu && -f /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]]; then
    group=/sys/fs/cgroup/cpu/figsplit-bench-$$
    mkdir "$group" 2>/dev/null || return 1
    cat /sys/fs/cgroup/cpu/cpu.cfs_period_us > "$group/cpu.cfs_quota_us"
  elif [[ -w /sys/fs/cgroup/cgroup.subtree_control ]] && grep -qw cpu /sys/fs/cgroup/cgroup.controllers; then
    group=/sys/fs/cgroup/figsplit-bench-$$
    mkdir "$group" 2>/dev/null || return 1
    echo "100000 100000" > "$group/cpu.max" || { rmdir "$group"; return 1; }
  else
    return 1
  fi
  local start status=0
  start=$(now)
  sh -c 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"' sh "$group" "$@" 2>/dev/null || status=$?
  awk -v s="$start" -v e="$(now)" 'BEGIN { printf "%.2f", e - s }'
  rmdir "$group"
  return $status
}
if want quota; then
  if q=$(in_one_core "$figsplit" c384.mp4 q.mov) && q1=$(in_one_core "$figsplit" c384.mp4 q.mov --threads 1); then
    echo "one-core quota: default $q s, --threads 1 $q1 s ($(ratio "$q" "$q1")x)"
    target "one-core quota over --threads 1" "$(ratio "$q" "$q1")" 1.1
  else
    echo "one-core quota: skipped (no writable cgroup here)"
  fi
fi

if want spans; then
  clip c60.mp4 0 60 384 288
  start=$(now)
  "$figsplit" c60.mp4 whole.mov 2>/dev/null
  whole=$(awk -v s="$start" -v e="$(now)" 'BEGIN { printf "%.2f", e - s }')
  start=$(now)
  FIGSPLIT=$figsplit "$here/scripts/figsplit-spans.sh" run c60.mp4 spans.mov 4 2>/dev/null
  spans=$(awk -v s="$start" -v e="$(now)" 'BEGIN { printf "%.2f", e - s }')
  echo "spans: 60 s in 4 spans $spans s, one run $whole s ($(ratio "$spans" "$whole")x)"
  target "spans recipe over one run" "$(ratio "$spans" "$whole")" 1.25
fi

if want parallel; then
  for k in 0 1 2 3 4 5 6 7; do clip "p$k.mp4" $((k * 9)) 6 384 288; done
  start=$(now)
  for k in 0 1 2 3 4 5 6 7; do "$figsplit" "p$k.mp4" "p$k.mov" 2>/dev/null; done
  serial=$(awk -v s="$start" -v e="$(now)" 'BEGIN { printf "%.2f", e - s }')
  start=$(now)
  parallel -j2 "$figsplit" {} {.}.mov ::: p?.mp4 2>/dev/null
  two=$(awk -v s="$start" -v e="$(now)" 'BEGIN { printf "%.2f", e - s }')
  echo "parallel -j2 over 8 clips: $two s, one after another $serial s ($(ratio "$two" "$serial")x)"
  target "parallel -j2 over one after another" "$(ratio "$two" "$serial")" 0.8
fi

if want alone && [[ -n $baseline ]]; then
  clip c1080.mp4 0 6 1920 1080
  for input in c384.mp4 c1080.mp4; do
    for quality in accurate balanced; do
      best_new=1e9 best_old=1e9
      for round in 1 2 3; do
        for bin in "$figsplit" "$baseline"; do
          start=$(now)
          "$bin" "$input" a.mov --quality "$quality" 2>/dev/null
          t=$(awk -v s="$start" -v e="$(now)" 'BEGIN { print e - s }')
          if [[ $bin == "$figsplit" ]]; then
            best_new=$(awk -v a="$best_new" -v b="$t" 'BEGIN { print (b < a) ? b : a }')
          else
            best_old=$(awk -v a="$best_old" -v b="$t" 'BEGIN { print (b < a) ? b : a }')
          fi
        done
      done
      echo "alone $input $quality: $(printf %.2f "$best_new") s, baseline $(printf %.2f "$best_old") s" \
        "($(ratio "$best_new" "$best_old")x, best of 3)"
      target "alone $input $quality over baseline" "$(ratio "$best_new" "$best_old")" 1.03
    done
  done
fi

if want digest; then
  [[ -f m191.mkv ]] || ffmpeg -v error -y -t 4 -i "$source_clip" -vf scale=191:143 \
    -c:v libx264 -pix_fmt yuv444p m191.mkv
  seq 1 60 | xargs -P3 -I{} sh -c '"$1" m191.mkv "d{}.mov" --quality balanced 2>/dev/null;
    ffmpeg -v error -i "d{}.mov" -f md5 - > "d{}.md5"' sh "$figsplit"
  digests=$(cat d*.md5 | sort -u | wc -l)
  echo "digest: 60 runs three at a time gave $digests distinct digest(s) of the decoded frames"
  target "distinct digests" "$digests" 1
  rm -f d*.mov d*.md5
fi

printf '%s\n' "${results[@]}"
