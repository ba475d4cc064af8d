#!/usr/bin/env bash
# Compares the parallel loops of an older commit with the current tree's:
#   bash scripts/compare-loops.sh [--quick] [--rows REGEX] [--rounds N] BASE
# Builds BASE's Python module in a worktree under build-compare/ (kept and
# reused; ccache makes a rebuild cheap) and the current tree's module in
# $VOSTRINE_BUILD_DIR (default ./build), showing a build's output if it fails,
# then times the busy-load benchmark's rows of loops with both: the tensors of
# 2-4 tiles idle, confined to half of the CPUs with the other half busy, and
# beside a busy process per CPU; the calls of a few µs on one 8x8 tile (each
# sample a batch of calls, ~15 ms) idle and on one CPU (taskset -c, the first
# CPU allowed); every --scenarios row (quota and mid-run rows included); and
# the add and multiply of 2-4 tiles (both contexts) and the SEAL product of 8
# tiles in fresh processes that each keep one team from their first loop: the
# default team, one thread, 2 threads (--team).
# Each row runs in a process of its own for each build, alternating which
# build goes first, for N rounds (3). The benchmark script is the current
# tree's for both builds: only the module differs. OMP_NUM_THREADS and
# OMP_THREAD_LIMIT are unset for both builds (and for the CPU count that sizes
# the busy processes, the confined halves and the build), as the script says.
# Prints each row's median time a call with BASE and now, their ratio and
# teams, and marks rows more than 10% slower now, and rows any of whose rounds
# failed (or printed no result) "failed" with the error; then per build the
# fixed-team rows' times and each team's over one thread's, marked above
# 1.2x. Exits with 1 when any round of a row failed, once the tables are
# out. The processes' JSON lines stay in build-compare/<BASE's sha>.results.
#
# The whole run takes about 105 minutes on 8 CPUs, 10 of them the fixed-team
# rows'; --quick (the 2-tile tensors, the one-tile rows, the idle,
# confined-with-the-other-half-busy, quota and one mid-run scenario, mid-run
# stretches of 20 calls, and the fixed-team rows of the SEAL add of 2 and 4
# tiles and the SEAL product of 8 tiles, about 4 minutes) about 25. --rows keeps
# the rows whose "placement: name" matches an extended regular expression
# (e.g. '8x8 tile' for the one-tile rows, '^fresh process' for the fixed-team
# ones). VOSTRINE_BUILD_JOBS sets the build's parallel jobs (default: the CPUs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTRINE_BUILD_DIR:-$root/build}"
# Either would cap both builds' teams alike, and nproc's count.
for variable in OMP_NUM_THREADS OMP_THREAD_LIMIT; do
  if [ -n "${!variable+set}" ]; then
    echo "$variable=${!variable} unset for both builds" >&2
    unset "$variable"
  fi
done
cpus="$(nproc)"
jobs="${VOSTRINE_BUILD_JOBS:-$cpus}"
benchmark="$root/benchmarks/python/busy_load_benchmark.py"
python=/usr/bin/python3

usage() {
  echo "usage: $0 [--quick] [--rows REGEX] [--rounds N] BASE" >&2
  exit 2
}
quick=0
filter=""
rounds=3
base=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --rows) filter="${2:?}"; shift ;;
    --rounds) rounds="${2:?}"; shift ;;
    -*) usage ;;
    *) [ -z "$base" ] || usage; base="$1" ;;
  esac
  shift
done
[ -n "$base" ] || usage

sha="$(git -C "$root" rev-parse --verify "$base^{commit}")"
base_tree="$root/build-compare/$sha"
base_build="$base_tree/build"
start_time=$SECONDS

build_module() { # source build
  local log="$2/compare-build.log"
  VOSTRINE_SOURCE_DIR="$1" bash "$root/scripts/configure.sh" "$2"
  if ! cmake --build "$2" --parallel "$jobs" --target _pyvostrinelite_cppwrappers >"$log" 2>&1; then
    cat "$log" >&2
    echo "building $1 in $2 failed (output above, and in $log)" >&2
    exit 1
  fi
}
if [ ! -e "$base_tree/.git" ]; then
  git -C "$root" worktree add --detach "$base_tree" "$sha" >/dev/null
fi
echo "building $base ($sha) in $base_build" >&2
build_module "$base_tree" "$base_build"
echo "building the current tree in $build" >&2
build_module "$root" "$build"

current_path="$build/python"
base_path="$base_build/python"
bench() { # PYTHONPATH, a command that runs the process (may be empty), then the benchmark's arguments
  # shellcheck disable=SC2086 # the command is words
  PYTHONPATH="$1" $2 "$python" "$benchmark" --bench "" "${@:3}"
}

# The rows: placement, the command that runs its process, the benchmark's
# arguments that place it, its name.
placements=()
sep=$'\x1f' # not white space: read keeps an empty field
add_row() { # placement, its command, its arguments, the row's name; unless --rows leaves it out
  if [ -z "$filter" ] || [[ "$1: $4" =~ $filter ]]; then
    placements+=("$1$sep$2$sep$3$sep$4")
  fi
}
listed() { # the listing's arguments, names kept (a regex): sets names, the names kept
  local name all
  # shellcheck disable=SC2086 # the listing's arguments are words
  all="$(bench "$current_path" "" --list $1)"
  names=()
  while IFS= read -r name; do
    if [ -n "$name" ] && [[ "$name" =~ $2 ]]; then names+=("$name"); fi
  done <<<"$all"
}
add_rows() { # placement, its command, its arguments, the listing's arguments, names kept (a regex)
  local name names
  listed "$4" "$5"
  for name in "${names[@]}"; do
    add_row "$1" "$2" "$3" "$name"
  done
}
add_team_rows() { # names kept (a regex): each in fresh processes at one team each
  local name names team
  listed "" "$1"
  for name in "${names[@]}"; do
    # --team's value: the placement's name of the team
    for team in "default:default team" "1:1 thread" "2:2 threads"; do
      add_row "fresh process, ${team#*:}" "" "--team ${team%%:*}" "$name"
    done
  done
}
first_cpu="$("$python" -c 'import os; print(min(os.sched_getaffinity(0)))')"
if [ "$quick" = 1 ]; then
  small=', 2 tiles$'
  teams='^SEAL (add, [24] tiles|product, 8 tiles)$'
  scenarios='^(idle|confined to [0-9]+, the other|2-CPU quota|mid-run.*last 1$)'
  scenario_args="--scenarios --calls 20"
else
  small=""
  teams='^(SEAL|mockup) (add|multiply), [2-4] tiles$|^SEAL product, 8 tiles$'
  scenarios=""
  scenario_args="--scenarios"
fi
add_rows "idle" "" "" "--small" "$small"
add_rows "confined, other half busy" "" "--confine other" "--small" "$small"
add_rows "$cpus busy processes" "" "--busy $cpus" "--small" "$small"
add_rows "idle" "" "" "--one-tile" ""
add_rows "1 CPU (taskset -c $first_cpu)" "taskset -c $first_cpu" "" "--one-tile" ""
add_rows "scenario" "" "$scenario_args" "--scenarios" "$scenarios"
add_team_rows "$teams"
[ "${#placements[@]}" -gt 0 ] || { echo "no rows match" >&2; exit 2; }

# Each process's JSON lines (or its error), by build, placement and round;
# kept for a later look.
results="$root/build-compare/$sha.results"
: >"$results"
run_row() { # build label, PYTHONPATH, placement, command, arguments, row, round
  local out status=0 lines error
  # shellcheck disable=SC2086 # the placement's arguments are words
  out="$(bench "$2" "$4" $5 --row "$6" --json 2>&1)" || status=$?
  lines="$(grep '^{' <<<"$out" || true)"
  if [ "$status" = 0 ] && [ -n "$lines" ]; then
    while IFS= read -r line; do
      printf '%s\t%s\t%s\t%s\n' "$1" "$3" "$7" "$line"
    done <<<"$lines" >>"$results"
    return
  fi
  if [ "$status" = 0 ]; then error="no result"; else error="exit status $status"; fi
  echo "  failed with $1: $error${out:+: $(tail -n 1 <<<"$out")}" >&2
  printf '%s\t%s\t%s\t%s\n' "$1" "$3" "$7" "$(printf '%s' "$out" | "$python" -c '
import json, sys
print(json.dumps({"row": sys.argv[1], "error": sys.argv[2], "output": sys.stdin.read()[-2000:]}))
' "$6" "$error")" >>"$results"
}
echo "${#placements[@]} rows, $rounds rounds, $cpus CPUs, load average $(cut -d' ' -f1 /proc/loadavg)" >&2
for ((round = 1; round <= rounds; round++)); do
  index=0
  for entry in "${placements[@]}"; do
    IFS="$sep" read -r place command args name <<<"$entry"
    echo "round $round: $place: $name" >&2
    if (((round + index) % 2 == 1)); then
      run_row base "$base_path" "$place" "$command" "$args" "$name" "$round"
      run_row current "$current_path" "$place" "$command" "$args" "$name" "$round"
    else
      run_row current "$current_path" "$place" "$command" "$args" "$name" "$round"
      run_row base "$base_path" "$place" "$command" "$args" "$name" "$round"
    fi
    index=$((index + 1))
  done
done

# Fails when any round of a row failed, once the whole table is out.
status=0
"$python" "$benchmark" --compare "$results" --base "$base" || status=$?
echo "took $(((SECONDS - start_time) / 60)) min $(((SECONDS - start_time) % 60)) s" >&2
exit "$status"
