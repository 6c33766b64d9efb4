#!/usr/bin/env bash
# Prints the bytes of kPartTablesDictionary (src/store/part_dictionary.inc)
# as this zstd makes them from the synthetic parts of samples.py. The
# dictionary in the source is fixed (stored parts read only with it): this
# shows how it was made, for a new format's dictionary.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -I "$here/../../src" "$here/finalize.cc" -o "$work/finalize" -l:libzstd.a
python3 "$here/samples.py" | "$work/finalize"
