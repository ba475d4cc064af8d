"""seal_peer check reads the version of every header of a record, outer and nested, in
uncompressed and compressed records alike: records whose nested data array says 4.0 inside
a 3.6 record (which the engine still loads, and which its manifest does not state) fail it.

Usage: check_nested_versions.py <seal_peer program>   (run in a scratch folder)
"""

import pathlib
import subprocess
import sys
import tempfile
import zlib

MAGIC = b"\x5e\xa1\x10"
# In a ciphertext or public key record of version 3.6: the outer header, then parms_id, the NTT
# flag, size, degree, prime count and scale, then the data array's own header.
ARRAY_HEADER = 16 + 32 + 1 + 8 + 8 + 8 + 8


def with_array_version(record, major, minor):
    """The uncompressed record with its data array's header at another version."""
    assert record[ARRAY_HEADER:ARRAY_HEADER + 3] == MAGIC, "no nested header where expected"
    changed = bytearray(record)
    changed[ARRAY_HEADER + 3:ARRAY_HEADER + 5] = bytes([major, minor])
    return bytes(changed)


def with_zlib_array_version(record, major, minor):
    """The same inside a zlib record: its body inflated, changed and deflated again."""
    assert record[5] == 1, "not a zlib record"
    body = with_array_version(record[:16] + zlib.decompress(record[16:]), major, minor)[16:]
    payload = zlib.compress(body, 6)
    return record[:8] + (16 + len(payload)).to_bytes(8, "little") + payload


def check(program, folder):
    result = subprocess.run([program, "check", str(folder)], capture_output=True, text=True)
    failures = [line for line in result.stdout.splitlines() if line.startswith("FAIL")]
    return result.returncode, failures


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory(dir=pathlib.Path.cwd()) as scratch:
        folder = pathlib.Path(scratch)
        subprocess.run([program, "write", str(folder)], check=True, capture_output=True)
        status, failures = check(program, folder)
        assert status == 0 and not failures, f"the engine's own records fail: {failures}"

        # A seeded key is not compared byte for byte with its saved-again form, and a compressed
        # record only with its uncompressed twin's object: only the headers show the change.
        seeded = folder / "n4096_none_public_key_seeded.bin"
        seeded.write_bytes(with_array_version(seeded.read_bytes(), 4, 0))
        compressed = folder / "n4096_zlib_ct_fresh.bin"
        compressed.write_bytes(with_zlib_array_version(compressed.read_bytes(), 4, 0))

        status, failures = check(program, folder)
        expected = [
            f"FAIL n4096 none public_key_seeded: the nested header at byte {ARRAY_HEADER} says 4.0, the manifest 3.6",
            f"FAIL n4096 zlib ct_fresh: the nested header at byte {ARRAY_HEADER} says 4.0, the manifest 3.6",
        ]
        assert status == 1 and failures == expected, f"status {status}, failures {failures}"
    print("nested headers that state another version fail the check")


if __name__ == "__main__":
    main()
