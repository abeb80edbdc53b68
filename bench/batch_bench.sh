#!/usr/bin/env bash
# Folders of photos: one --batch run against one run per photo, one after another, all measured in
# this one invocation (the machine's speed cancels out of each ratio). Every batch output is
# compared with its single run's, byte for byte.
#
#   mixed     24 photos of mixed sizes (long side 180 to 854 px) made from OpenCV's and
#             scikit-image's sample photos and frames of vtest.avi (groups, a portrait, a street
#             with several small people); also GNU parallel -X -j2 over the batch form
#   same      24 photos of one size (640x480 frames of vtest.avi, several small people)
#   large     3 photos of 12 megapixels (4000x3000)
#   tiny      a single run of a 16x16 picture (start-up alone), median of 9: against --baseline BIN
#             (an older figsplit) when given, run alternately
#   movies    4 clips of 2 s at one size, balanced
#
# With --baseline BIN, the photo cases also time one run per photo of BIN (what a folder cost
# before the batch form) and give the batch's ratio to that as well.
#
# Usage: bench/batch_bench.sh [--figsplit BIN] [--baseline BIN] [--only CASE] [--keep DIR]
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
    *) echo "batch_bench: unknown argument $1" >&2; exit 1 ;;
  esac
done
opencv=/usr/share/doc/opencv-doc/examples/data
skimage=/usr/lib/python3/dist-packages/skimage/data
[[ -x $figsplit ]] || { echo "batch_bench: no figsplit at $figsplit" >&2; exit 1; }
[[ -r $opencv/vtest.avi ]] || { echo "batch_bench: needs opencv-doc" >&2; exit 1; }
work=${keep:-$(mktemp -d)}
mkdir -p "$work"
[[ -n $keep ]] || trap 'rm -rf -- "$work"' EXIT
cd "$work"

want() { [[ -z $only || $only == "$1" ]]; }
now() { date +%s.%N; }
since() { awk -v s="$1" -v e="$(now)" 'BEGIN { printf "%.2f", e - s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
results=()
target() { # name value limit
  if awk -v v="$2" -v l="$3" 'BEGIN { exit !(v <= l) }'; then
    results+=("target $1: $2 <= $3 met")
  else
    results+=("target $1: $2 <= $3 MISSED")
  fi
}

# A still of SOURCE (a picture, or a movie at SECONDS) scaled to long side LONG.
still() { # name source long [seconds]
  local name=$1 source=$2 long=$3 at=${4:-}
  [[ -f $name ]] && return
  local seek=()
  [[ -n $at ]] && seek=(-ss "$at")
  ffmpeg -v error -y "${seek[@]}" -i "$source" -frames:v 1 \
    -vf "scale='if(gt(iw,ih),$long,-2)':'if(gt(iw,ih),-2,$long)'" "$name"
}

# One run of BIN per photo, one after another, into DIR; prints the seconds they took.
runEach() { # bin dir photos...
  local bin=$1 dir=$2 start photo
  shift 2
  mkdir -p "$dir"
  start=$(now)
  for photo in "$@"; do
    "$bin" "$photo" "$dir/$(basename "${photo%.*}").png" 2>/dev/null ||
      echo "batch_bench: single run failed ($bin): $photo" >&2
  done
  since "$start"
}

# One run per photo, one after another, then one batch over them all (and GNU parallel -X -j2
# over the batch form when ALSO_PARALLEL is set); prints the ratios and checks the bytes.
compare() { # case photos...
  local name=$1
  shift
  rm -rf "single-$name" "batch-$name" "parallel-$name"
  mkdir -p "single-$name" "batch-$name" "parallel-$name"
  local start photo stem singles
  singles=$(runEach "$figsplit" "single-$name" "$@")
  start=$(now)
  "$figsplit" --batch "batch-$name" "$@" 2>/dev/null || echo "batch_bench: batch failed" >&2
  local batch
  batch=$(since "$start")
  local same=yes
  for photo in "$@"; do
    stem=$(basename "${photo%.*}")
    cmp -s "single-$name/$stem.png" "batch-$name/$stem.png" || same=no
  done
  echo "$name: $# photos, one run each ${singles} s, --batch ${batch} s:" \
    "$(ratio "$batch" "$singles")x; same bytes: $same"
  [[ $same == yes ]] || results+=("target $name: batch outputs equal single runs MISSED")
  if [[ -n ${ALSO_PARALLEL:-} ]] && command -v parallel >/dev/null; then
    start=$(now)
    env -u PARALLEL parallel -X -j2 "$figsplit" --batch "parallel-$name" ::: "$@" 2>"parallel-$name.log" ||
      echo "batch_bench: parallel batch failed (parallel-$name.log)" >&2
    local both
    both=$(since "$start")
    echo "$name: parallel -X -j2 figsplit --batch: ${both} s: $(ratio "$both" "$singles")x of" \
      "one run each"
  fi
  RATIO=$(ratio "$batch" "$singles")
  # What the folder cost before the batch form: one run per photo of the baseline.
  BEFORE=
  if [[ -n $baseline ]]; then
    local before
    before=$(runEach "$baseline" "baseline-$name" "$@")
    echo "$name: the baseline's one run each ${before} s; --batch over it" \
      "$(ratio "$batch" "$before")x, this build's one run each over it $(ratio "$singles" "$before")x"
    BEFORE=$(ratio "$batch" "$before")
  fi
}

# The target against this build's single runs and, with --baseline, against the baseline's.
targets() { # name limit
  target "$1, --batch over one run each" "$RATIO" "$2"
  [[ -z $BEFORE ]] || target "$1, --batch over the baseline's one run each" "$BEFORE" "$2"
}

if want mixed; then
  photos=()
  sources=("$opencv/messi5.jpg" "$opencv/basketball1.png" "$opencv/basketball2.png"
    "$skimage/astronaut.png" "$skimage/camera.png" "$opencv/vtest.avi")
  sides=(180 275 384 481 640 854)
  k=0
  for source in "${sources[@]}"; do
    for i in 0 1 2 3; do
      side=${sides[$(((k + i * 2) % 6))]}
      at=
      [[ $source == *.avi ]] && at=$((i * 2 + 1))
      still "mixed-$k.jpg" "$source" "$side" "$at"
      photos+=("mixed-$k.jpg")
      k=$((k + 1))
    done
  done
  ALSO_PARALLEL=1 compare mixed "${photos[@]}"
  targets "mixed sizes" 0.35
fi

if want same; then
  photos=()
  for k in $(seq 0 23); do
    still "same-$k.jpg" "$opencv/vtest.avi" 640 "$(awk -v k="$k" 'BEGIN { print k * 0.6 }')"
    photos+=("same-$k.jpg")
  done
  compare same "${photos[@]}"
  targets "one size" 0.25
fi

if want large; then
  photos=()
  for source in "$opencv/messi5.jpg" "$opencv/basketball1.png" "$skimage/astronaut.png"; do
    name=large-$(basename "${source%.*}").jpg
    [[ -f $name ]] || ffmpeg -v error -y -i "$source" -vf scale=4000:3000 -q:v 3 "$name"
    photos+=("$name")
  done
  compare large "${photos[@]}"
  targets "12 MP" 0.8
fi

if want tiny; then
  [[ -f tiny.png ]] || ffmpeg -v error -y -i "$skimage/astronaut.png" -vf scale=16:16 tiny.png
  median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  : > tiny-new
  : > tiny-old
  for k in $(seq 9); do
    start=$(now)
    "$figsplit" tiny.png tiny-cut.png 2>/dev/null
    since "$start" >> tiny-new
    echo >> tiny-new
    if [[ -n $baseline ]]; then
      start=$(now)
      "$baseline" tiny.png tiny-cut.png 2>/dev/null
      since "$start" >> tiny-old
      echo >> tiny-old
    fi
  done
  new=$(median < tiny-new)
  if [[ -n $baseline ]]; then
    old=$(median < tiny-old)
    echo "tiny: 16x16 single run ${new} s, baseline ${old} s: $(ratio "$new" "$old")x"
    target "16x16 single run over the baseline's" "$(ratio "$new" "$old")" 0.5
  else
    echo "tiny: 16x16 single run ${new} s (no --baseline)"
  fi
fi

if want movies; then
  clips=()
  for k in 0 1 2 3; do
    name=clip-$k.mp4
    [[ -f $name ]] || ffmpeg -v error -y -ss $((k * 3)) -t 2 -i "$opencv/vtest.avi" \
      -vf scale=384:288 -c:v libx264 -pix_fmt yuv420p "$name"
    clips+=("$name")
  done
  rm -rf single-movies batch-movies
  mkdir -p single-movies batch-movies
  start=$(now)
  for clip in "${clips[@]}"; do
    "$figsplit" "$clip" "single-movies/${clip%.mp4}.mov" --quality balanced 2>/dev/null
  done
  singles=$(since "$start")
  start=$(now)
  "$figsplit" --batch batch-movies --quality balanced "${clips[@]}" 2>/dev/null
  batch=$(since "$start")
  same=yes
  for clip in "${clips[@]}"; do
    a=$(ffmpeg -v error -i "single-movies/${clip%.mp4}.mov" -f framemd5 - | grep -v '^#')
    b=$(ffmpeg -v error -i "batch-movies/${clip%.mp4}.mov" -f framemd5 - | grep -v '^#')
    [[ $a == "$b" ]] || same=no
  done
  echo "movies: 4 clips of 2 s at 384x288, balanced: one run each ${singles} s, --batch ${batch} s:" \
    "$(ratio "$batch" "$singles")x; same frames: $same"
fi

printf '%s\n' "${results[@]}"
