#!/usr/bin/env bash
# vulkan_shaders.sh header GENERATOR ENTRY
# vulkan_shaders.sh shader GENERATOR GLSLC ENTRY SOURCE.comp
#
# Fills one entry of the shared SPIR-V cache (vulkan_backend.cmake names it by
# the digest of everything the output depends on, so an existing file there is
# up to date by construction):
#   header: ENTRY/ggml-vulkan-shaders.hpp, ggml-vulkan's declarations of every
#           shader.
#   shader: ENTRY/NAME.comp.spirv, the SPIR-V of every variant of SOURCE.comp
#           end to end, and ENTRY/NAME.comp.cpp, its lengths and tables with
#           the data symbols placed on that file by .incbin (the generator's
#           own C++ arrays of the bytes cost minutes and gigabytes to compile).
# A file whose outputs are already there is left alone; otherwise it is made in
# a temporary folder and renamed into place, under a lock per file, so builds
# sharing the cache never see half a file and never make one file twice at once.
# A set whose variants all need glslc features this glslc lacks still writes
# both (empty) files: an output that is never written would be made again on
# every build.
set -euo pipefail
mode=$1
case "$mode" in
  header) gen=$2 entry=$3 name=ggml-vulkan-shaders.hpp ;;
  shader) gen=$2 glslc=$3 entry=$4 src=$5 name=$(basename "$src") ;;
  *) echo "vulkan_shaders.sh: unknown mode $mode" >&2; exit 2 ;;
esac
mkdir -p "$entry"
exec 9>"$entry/.lock-$name"
flock 9

if [[ "$mode" == header ]]; then
  [[ -s "$entry/$name" ]] && exit 0
else
  # Complete when both exist and the data file has the size the source names.
  if [[ -f "$entry/$name.cpp" && -f "$entry/$name.spirv" ]]; then
    want=$(sed -n 's|^// spirv bytes: \([0-9]*\)$|\1|p' "$entry/$name.cpp")
    [[ -n "$want" && "$(stat -c %s "$entry/$name.spirv")" == "$want" ]] && exit 0
  fi
fi

# Nobody else works on this file now (we hold its lock): earlier runs' leftovers can go.
rm -rf "$entry/.tmp-$name".*
tmp=$(mktemp -d "$entry/.tmp-$name.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

if [[ "$mode" == header ]]; then
  "$gen" --output-dir "$tmp/spv" --target-hpp "$tmp/$name"
  [[ -s "$tmp/$name" ]] || { echo "vulkan_shaders.sh: the generator wrote no header" >&2; exit 1; }
  mv -f "$tmp/$name" "$entry/$name"
  exit 0
fi

# The generator reports a failed glslc run on stderr and still exits with 0.
if ! "$gen" --glslc "$glslc" --source "$src" --output-dir "$tmp/spv" \
    --target-hpp "$tmp/ggml-vulkan-shaders.hpp" --target-cpp "$tmp/gen.cpp" 2>"$tmp/err"; then
  cat "$tmp/err" >&2
  exit 1
fi
if [[ -s "$tmp/err" ]]; then
  cat "$tmp/err" >&2
  echo "vulkan_shaders.sh: $name did not compile" >&2
  exit 1
fi

# The generator's C++ without its byte arrays; the arrays' names and sizes, in order.
awk -v list="$tmp/list" -v body="$tmp/body.cpp" '
  skip { if ($0 == "};") skip = 0; next }
  /^const unsigned char [A-Za-z0-9_]+_data\[[0-9]+\] = \{$/ {
    n = $0; sub(/^const unsigned char /, "", n); sub(/_data\[.*$/, "", n)
    len = $0; sub(/^[^[]*\[/, "", len); sub(/\].*$/, "", len)
    print n, len > list
    skip = 1
    next
  }
  { print > body }' "$tmp/gen.cpp"
touch "$tmp/list" "$tmp/body.cpp"

: >"$tmp/data.spirv"
offset=0
{
  cat "$tmp/body.cpp"
  echo "// The SPIR-V of each shader, read from ${name}.spirv beside this file."
  echo 'asm(R"KVSPIRV('
  echo '  .pushsection .rodata.kv_vulkan_spirv,"a",@progbits'
  while read -r sym len; do
    spv="$tmp/spv/$sym.spv"
    size=$(stat -c %s "$spv")
    if [[ "$size" != "$len" ]]; then
      echo "vulkan_shaders.sh: $sym.spv has $size bytes, the generator read $len" >&2
      exit 1
    fi
    cat "$spv" >>"$tmp/data.spirv"
    echo "  .globl ${sym}_data"
    echo "  .hidden ${sym}_data"
    echo "  .type ${sym}_data, @object"
    echo "  .size ${sym}_data, $len"
    echo "  .balign 4"
    echo "${sym}_data:"
    echo "  .incbin \"$entry/$name.spirv\", $offset, $len"
    offset=$((offset + len))
  done <"$tmp/list"
  echo '  .popsection'
  echo ')KVSPIRV");'
  echo "// spirv bytes: $offset"
} >"$tmp/out.cpp"

# The data first: a source is only ever there beside the data it reads.
mv -f "$tmp/data.spirv" "$entry/$name.spirv"
mv -f "$tmp/out.cpp" "$entry/$name.cpp"
