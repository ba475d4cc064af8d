#!/usr/bin/python3
"""Reads engine_record_bench's JSON output and sets each save and load beside its bound.

    engine_record_bench --benchmark_filter=... --benchmark_repetitions=3 \
        --benchmark_out=records.json --benchmark_out_format=json
    /usr/bin/python3 benchmarks/engine/record_ratios.py records.json

Each engine operation ran with its reference in the same iterations (counters cpu_us and reference_us, CPU
microseconds of the thread); the figures are medians over the repetitions. Bounds, per kind, degree and mode:
  uncompressed: buffer save <= 1.3 memcpy, buffer load <= 2.5 memcpy,
                stream save/load <= 1.2 (buffer save/load + one write/read of the bytes on the stream);
  compressed:   save/load <= 1.1 one-shot compression/decompression of the body + the uncompressed operation
                through the same kind of destination (its own benchmark); zstd's one-shot compression runs
                with the engine's settings, level 3 in a 128 KiB window. The last column sets zstd saves
                beside a one-shot compression with level 3's own settings.
"""
import json
import statistics
import sys
from collections import defaultdict

FACTORS = {"save_buffer": 1.3, "load_buffer": 2.5, "save_stream": 1.2, "load_stream": 1.2}


def medians(path):
    with open(path) as f:
        data = json.load(f)
    runs = defaultdict(lambda: defaultdict(list))
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
        entry = runs[b["run_name"]]
        entry["cpu"].append(b["cpu_time"] * scale)
        for counter in ("cpu_us", "reference_us"):
            if counter in b:
                entry[counter].append(b[counter])
    return {name: {k: statistics.median(v) for k, v in entry.items()} for name, entry in runs.items()}


def main(path):
    results = medians(path)
    rows = []
    for name in sorted(results):
        parts = name.split("/")
        operation, kind, degree, mode = parts[1:5]
        r = results[name]
        if "cpu_us" not in r:
            continue
        own, reference = r["cpu_us"], r["reference_us"]
        extra = ""
        if mode == "none":
            bound = FACTORS[operation] * reference
        else:
            plain = results.get(f"BM_record/{operation}/{kind}/{degree}/none")
            if plain is None:
                continue
            bound = 1.1 * reference + plain["cpu_us"]
            defaults = results.get(f"BM_record/ref_compress_level3_defaults/{kind}/{degree}/{mode}")
            if defaults and operation.startswith("save"):
                extra = f"{own / (1.1 * defaults['cpu'] + plain['cpu_us']):.2f}"
        rows.append((kind, degree, mode, operation.replace("_", " "), own, reference, bound, extra))

    print("| kind | N | mode | operation | us | reference us | bound us | ratio to bound | vs level 3 defaults |")
    print("|---|---|---|---|---|---|---|---|---|")
    for kind, degree, mode, operation, own, reference, bound, extra in rows:
        verdict = "" if own <= bound else " OVER"
        print(f"| {kind} | {degree} | {mode} | {operation} | {own:.1f} | {reference:.1f} | {bound:.1f} "
              f"| {own / bound:.2f}{verdict} | {extra} |")


if __name__ == "__main__":
    main(sys.argv[1])
