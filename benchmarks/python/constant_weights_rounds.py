"""Rounds of the constant-weights benchmarks (benchmarks/lib/ConstantWeightsBench.cpp)
side by side for two or more builds of vostrine_bench: every row runs in a
fresh process of each build in turn, the order of the builds alternating from
round to round, so that a machine that gets busier or quieter weighs on all of
them alike.

Rows: the dense 256 -> 64 layer over a batch of 4096 (encode of its 16,384
weight tiles, product, error, peak memory), the network over a batch of 4096
and of 64 (encode of every weight, network, error, peak memory) and the encode
of one tile (values that differ, equal but the last, one value).

Prints, per row and counter, the median over the rounds for each build with
the rounds' values, and the ratio of each build's median to the first build's.

  /usr/bin/python3 benchmarks/python/constant_weights_rounds.py \\
      --build before=/path/to/base/build/benchmarks/vostrine_bench \\
      --build after=build/benchmarks/vostrine_bench --rounds 3
"""
import argparse
import json
import statistics
import subprocess

ROWS = {
    "dense": "^BM_ConstantWeightsDenseLayer",
    "network4096": "^BM_ConstantWeightsNetwork/batch:4096/",
    "network64": "^BM_ConstantWeightsNetwork/batch:64/",
    "tile": "^BM_ConstantWeightsEncodeTile",
}

# Per-tile rows report their time; whole-process rows their counters.
TIME_ROWS = {"tile"}


def run(binary, pattern):
    """{benchmark name: {figure: value}} of one fresh process."""
    out = subprocess.run([binary, f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for bench in json.loads(out)["benchmarks"]:
        name = bench["name"].split("/iterations")[0]
        keys = [k for k in bench if k not in ("name", "run_name", "run_type", "repetitions",
                                              "repetition_index", "threads", "iterations",
                                              "time_unit", "family_index",
                                              "per_family_instance_index", "label", "cpu_time",
                                              "aggregate_name", "aggregate_unit")]
        figures[name] = {k: bench[k] for k in keys if isinstance(bench[k], (int, float))}
        if "label" in bench:
            figures[name]["label"] = bench["label"]
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True,
                        help="NAME=path of a vostrine_bench binary; the first is the reference")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rows", default=",".join(ROWS),
                        help="comma-separated: " + ", ".join(ROWS))
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    rows = args.rows.split(",")

    # results[row][build][bench][figure] = [values]
    results = {row: {name: {} for name, _ in builds} for row in rows}
    for r in range(args.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for row in rows:
            for name, binary in order:
                for bench, figures in run(binary, ROWS[row]).items():
                    slot = results[row][name].setdefault(bench, {})
                    for figure, value in figures.items():
                        slot.setdefault(figure, []).append(value)
                print(f"round {r + 1} {row} {name} done", flush=True)

    reference = builds[0][0]
    for row in rows:
        print(f"\n== {row}")
        benches = results[row][reference]
        for bench in benches:
            label = benches[bench].get("label", [""])[0]
            print(f"{bench} {label}")
            figures = [f for f in benches[bench] if f != "label"]
            if row in TIME_ROWS:
                figures = ["real_time"]
            else:
                figures = [f for f in figures if f not in ("real_time",)]
            for figure in figures:
                ref = statistics.median(benches[bench][figure])
                for name, _ in builds:
                    values = results[row][name].get(bench, {}).get(figure, [])
                    if not values:
                        continue
                    median = statistics.median(values)
                    ratio = f"  x{median / ref:.3g} of {reference}" if ref else ""
                    shown = ", ".join(f"{v:.4g}" for v in values)
                    print(f"  {figure:<14} {name:<8} median {median:<10.4g} [{shown}]{ratio}")


if __name__ == "__main__":
    main()
