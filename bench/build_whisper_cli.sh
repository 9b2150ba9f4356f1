#!/usr/bin/env bash
# build_whisper_cli.sh WHISPER_CPP_DIR BUILD_DIR
# Builds whisper.cpp's own whisper-cli from the pinned tree with whisper.cpp's
# own CMake and its defaults (Release, CPU only, its own OpenMP, native CPU
# tuning), the reference the benchmarks hold the speech library to. Only the
# benchmark runs this; the default build does not. Prints the executable's path.
set -euo pipefail
src=$1 out=$2
exe=$out/bin/whisper-cli
if [[ ! -f "$src/examples/cli/cli.cpp" ]]; then
  echo "build_whisper_cli.sh: $src has no examples/cli (run scripts/setup)" >&2
  exit 1
fi
# Unset, or whisper.cpp's CMake turns its native CPU tuning off.
unset SOURCE_DATE_EPOCH
if [[ ! -x "$exe" ]]; then
  cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGGML_VULKAN=OFF \
    -DWHISPER_BUILD_TESTS=OFF >"$out.configure.log" 2>&1 ||
    { cat "$out.configure.log" >&2; exit 1; }
  # As many jobs as this process may use (the caller's CPU affinity), at most 6.
  jobs=$(nproc)
  ((jobs > 6)) && jobs=6
  cmake --build "$out" --target whisper-cli -j "$jobs" >"$out.build.log" 2>&1 ||
    { tail -n 50 "$out.build.log" >&2; exit 1; }
fi
echo "$exe"
