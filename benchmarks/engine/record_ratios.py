#!/usr/bin/python3
"""Reads engine_record_bench's JSON output and sets each save and load beside its bound.

    engine_record_bench --benchmark_filter=... --benchmark_repetitions=5 \
        --benchmark_out=records.json --benchmark_out_format=json
    /usr/bin/python3 benchmarks/engine/record_ratios.py records.json

Times are the median CPU times of the repetitions, in microseconds. Bounds, per kind, degree and mode:
  uncompressed: buffer save <= 1.3 memcpy, buffer load <= 2.5 memcpy,
                stream save/load <= 1.2 (buffer save/load + one write/read of the bytes on the stream);
  compressed:   save/load <= 1.1 one-shot compression/decompression of the body + the uncompressed operation
                through the same kind of destination; zstd's one-shot compression with the engine's settings
                (level 3, 128 KiB window). The last column sets zstd saves beside level 3's own settings.
"""
import json
import statistics
import sys
from collections import defaultdict


def median_cpu_times(path):
    with open(path) as f:
        data = json.load(f)
    runs = defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
        runs[b["run_name"]].append(b["cpu_time"] * scale)
    return {name: statistics.median(times) for name, times in runs.items()}


def main(path):
    times = median_cpu_times(path)
    cases = sorted({tuple(name.split("/")[2:5]) for name in times})
    rows = []
    for kind, degree, mode in cases:
        def t(op, m=mode):
            return times.get(f"BM_record/{op}/{kind}/{degree}/{m}")

        checks = []
        if mode == "none":
            memcpy = t("ref_memcpy")
            checks.append(("save buffer", t("save_buffer"), 1.3 * memcpy))
            checks.append(("load buffer", t("load_buffer"), 2.5 * memcpy))
            checks.append(("save stream", t("save_stream"), 1.2 * (t("save_buffer") + t("ref_stream_write"))))
            checks.append(("load stream", t("load_stream"), 1.2 * (t("load_buffer") + t("ref_stream_read"))))
        else:
            for op, ref in (("save", "ref_compress"), ("load", "ref_decompress")):
                for where in ("buffer", "stream"):
                    plain = t(f"{op}_{where}", "none")
                    if plain is None or t(ref) is None:
                        continue
                    checks.append((f"{op} {where}", t(f"{op}_{where}"), 1.1 * t(ref) + plain))
        for name, value, bound in checks:
            if value is None:
                continue
            defaults = ""
            if mode == "zstd" and name.startswith("save") and t("ref_compress_level3_defaults"):
                plain = t(name.replace(" ", "_"), "none")
                defaults = f"{value / (1.1 * t('ref_compress_level3_defaults') + plain):.2f}"
            rows.append((kind, degree, mode, name, value, bound, "ok" if value <= bound else "OVER", defaults))

    print("| kind | N | mode | operation | us | bound us | ratio to bound | | ratio, level 3 defaults |")
    print("|---|---|---|---|---|---|---|---|---|")
    for kind, degree, mode, name, value, bound, verdict, defaults in rows:
        print(f"| {kind} | {degree} | {mode} | {name} | {value:.1f} | {bound:.1f} | {value / bound:.2f} | {verdict} "
              f"| {defaults} |")


if __name__ == "__main__":
    main(sys.argv[1])
