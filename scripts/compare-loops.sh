#!/usr/bin/env bash
# Compares the parallel loops of an older commit with the current tree's:
#   bash scripts/compare-loops.sh [--quick] [--rows REGEX] [--rounds N] BASE
# Builds BASE's Python module in a worktree under build-compare/ (kept and
# reused; ccache makes a rebuild cheap) and the current tree's module in
# $VOSTRINE_BUILD_DIR (default ./build), then times the busy-load benchmark's
# rows of loops with both: the tensors of 2-4 tiles idle, confined to half of
# the CPUs with the other half busy, and beside a busy process per CPU, and
# every --scenarios row (quota and mid-run rows included). Each row runs in a
# process of its own for each build, alternating which build goes first, for
# N rounds (3). The benchmark script is the current tree's for both builds:
# only the module differs. Prints each row's median default-team time with
# BASE and now, their ratio and teams, and marks rows more than 10% slower now;
# the processes' JSON lines stay in build-compare/<BASE's sha>.results.
#
# The whole run takes about 90 minutes on 8 CPUs; --quick (the 2-tile tensors
# and the idle, confined-with-the-other-half-busy, quota and one mid-run
# scenario, mid-run stretches of 20 calls) about 17. --rows keeps the rows
# whose "placement: name" matches an extended regular expression.
# VOSTRINE_BUILD_JOBS sets the build's parallel jobs (default: the CPUs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTRINE_BUILD_DIR:-$root/build}"
jobs="${VOSTRINE_BUILD_JOBS:-$(nproc)}"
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
  VOSTRINE_SOURCE_DIR="$1" bash "$root/scripts/configure.sh" "$2"
  cmake --build "$2" --parallel "$jobs" --target _pyvostrinelite_cppwrappers >/dev/null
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
bench() { # PYTHONPATH, then the benchmark's arguments
  PYTHONPATH="$1" "$python" "$benchmark" --bench "" "${@:2}"
}

# The rows: placement, the benchmark's arguments that place it, its name.
placements=()
sep=$'\x1f' # not white space: read keeps an empty field
add_rows() { # placement, its arguments, the listing's arguments, names kept (a regex)
  local name
  while IFS= read -r name; do
    [ -n "$name" ] && [[ "$name" =~ $4 ]] || continue
    if [ -z "$filter" ] || [[ "$1: $name" =~ $filter ]]; then
      placements+=("$1$sep$2$sep$name")
    fi
  done < <(bench "$current_path" --list $3)
}
cpus="$(nproc)"
if [ "$quick" = 1 ]; then
  small=', 2 tiles$'
  scenarios='^(idle|confined to [0-9]+, the other|2-CPU quota|mid-run.*last 1$)'
  scenario_args="--scenarios --calls 20"
else
  small=""
  scenarios=""
  scenario_args="--scenarios"
fi
add_rows "idle" "" "--small" "$small"
add_rows "confined, other half busy" "--confine other" "--small" "$small"
add_rows "$cpus busy processes" "--busy $cpus" "--small" "$small"
add_rows "scenario" "$scenario_args" "--scenarios" "$scenarios"
[ "${#placements[@]}" -gt 0 ] || { echo "no rows match" >&2; exit 2; }

# Each process's JSON line, by build and placement; kept for a later look.
results="$root/build-compare/$sha.results"
: >"$results"
run_row() { # build label, PYTHONPATH, placement, arguments, row
  local out
  # shellcheck disable=SC2086 # the placement's arguments are words
  if out="$(bench "$2" $4 --row "$5" --json 2>&1)"; then
    grep '^{' <<<"$out" | while IFS= read -r line; do
      printf '%s\t%s\t%s\n' "$1" "$3" "$line"
    done >>"$results"
  else
    printf '%s\t%s\t%s\n' "$1" "$3" \
      "$("$python" -c 'import json, sys; print(json.dumps({"row": sys.argv[1], "error": sys.argv[2][-300:]}))' "$5" "$out")" \
      >>"$results"
  fi
}
echo "${#placements[@]} rows, $rounds rounds, load average $(cut -d' ' -f1 /proc/loadavg)" >&2
for ((round = 0; round < rounds; round++)); do
  index=0
  for entry in "${placements[@]}"; do
    IFS="$sep" read -r place args name <<<"$entry"
    echo "round $((round + 1)): $place: $name" >&2
    if (((round + index) % 2 == 0)); then
      run_row base "$base_path" "$place" "$args" "$name"
      run_row current "$current_path" "$place" "$args" "$name"
    else
      run_row current "$current_path" "$place" "$args" "$name"
      run_row base "$base_path" "$place" "$args" "$name"
    fi
    index=$((index + 1))
  done
done

"$python" - "$results" "$base" "$rounds" <<'EOF'
import json
import statistics
import sys

WORSE = 1.10
path, base, rounds = sys.argv[1], sys.argv[2], sys.argv[3]
rows, order = {}, []
with open(path) as f:
    for line in f:
        build, place, text = line.rstrip("\n").split("\t", 2)
        record = json.loads(text)
        key = (place, record["row"])
        if key not in rows:
            rows[key] = {"base": [], "current": [], "base team": [], "current team": [],
                         "notes": set()}
            order.append(key)
        if "default" in record:
            rows[key][build].append(record["default"])
            rows[key][build + " team"].append(record["team"])
        else:
            rows[key]["notes"].add(record.get("skipped") or "error: " + record.get("error", "?"))
width = max(len(f"{p}: {r}") for p, r in order)
print(f"median default-team time of {rounds} rounds, ms; ratio: now over {base}; "
      f"marked: more than {WORSE - 1:.0%} slower now; teams: the median threads that worked, "
      f"with {base} and now; spread: each build's (slowest - fastest) / median of its rounds, "
      f"a mark within it may be noise")
print(f"| {'row':<{width}} | {base[:12]:>12} | {'now':>10} | {'ratio':>6} | {'teams':>11} | "
      f"{'spread':>11} |")
print(f"|{'-' * (width + 2)}|{'-' * 14}|{'-' * 12}|{'-' * 8}|{'-' * 13}|{'-' * 13}|")


def spread(times):
    return f"{(max(times) - min(times)) / statistics.median(times):.0%}"


for key in order:
    row = rows[key]
    name = f"{key[0]}: {key[1]}"
    if not row["base"] or not row["current"]:
        print(f"| {name:<{width}} | {'':>12} | {'':>10} | {'':>6} | {'':>11} | {'':>11} | "
              f"{'; '.join(row['notes'])}")
        continue
    old, new = statistics.median(row["base"]), statistics.median(row["current"])
    teams = "{:g} -> {:g}".format(*(statistics.median(row[b + " team"])
                                     for b in ("base", "current")))
    mark = " ▼ worse" if new > WORSE * old else ""
    spreads = f"{spread(row['base'])}, {spread(row['current'])}"
    print(f"| {name:<{width}} | {old * 1e3:12.2f} | {new * 1e3:10.2f} | {new / old:5.2f}x | "
          f"{teams:>11} | {spreads:>11} |{mark}")
EOF
echo "took $(((SECONDS - start_time) / 60)) min $(((SECONDS - start_time) % 60)) s" >&2
