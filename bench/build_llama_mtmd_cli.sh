#!/usr/bin/env bash
# build_llama_mtmd_cli.sh LLAMA_CPP_DIR BUILD_DIR
# Builds llama.cpp's own llama-mtmd-cli from the pinned tree with llama.cpp's
# own CMake and its defaults (Release, CPU only, native CPU tuning), the
# reference the Qwen3-ASR benchmark holds the speech library to (with the
# tree's patches, as the library has them). Only the benchmark runs this; the
# default build does not. Prints the executable's path.
set -euo pipefail
src=$1 out=$2
exe=$out/bin/llama-mtmd-cli
if [[ ! -f "$src/tools/mtmd/mtmd-cli.cpp" ]]; then
  echo "build_llama_mtmd_cli.sh: $src has no tools/mtmd (run scripts/setup)" >&2
  exit 1
fi
# Unset, or ggml's CMake turns its native CPU tuning off.
unset SOURCE_DATE_EPOCH
# The tree's stamp (its integrity value and the digest of our patches, which
# the program must share with the library): a tree unpacked or patched anew
# builds the program again.
stamp=$(cat "$src/.kv-integrity" 2>/dev/null || echo none)
built=$(cat "$out.kv-tree" 2>/dev/null || true)
if [[ ! -x "$exe" || "$built" != "$stamp" ]]; then
  rm -f "$out.kv-tree"
  cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGGML_VULKAN=OFF \
    -DLLAMA_BUILD_TESTS=OFF >"$out.configure.log" 2>&1 ||
    { cat "$out.configure.log" >&2; exit 1; }
  # As many jobs as this process may use (the caller's CPU affinity), at most 6.
  jobs=$(nproc)
  ((jobs > 6)) && jobs=6
  cmake --build "$out" --target llama-mtmd-cli -j "$jobs" >"$out.build.log" 2>&1 ||
    { tail -n 50 "$out.build.log" >&2; exit 1; }
  echo "$stamp" >"$out.kv-tree"
fi
echo "$exe"
