#!/usr/bin/env bash
# prefix_symbols.sh LD NM OBJCOPY PREFIX OUTPUT OBJECT...
# Links the objects into one relocatable object and renames every global symbol
# it defines to PREFIX + name; references to symbols defined elsewhere keep
# their names. Several builds of the same code (the CPU back-end's variants)
# can then sit in one library side by side.
set -euo pipefail
ld=$1 nm=$2 objcopy=$3 prefix=$4 out=$5
shift 5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Section groups are resolved here (one copy of each inline function and
# template), so that the final link cannot keep another variant's copy of a
# group whose signature was left unprefixed.
"$ld" -r --force-group-allocation -o "$tmp/joined.o" "$@"
# Defined globals only (weak and unique ones included); undefined ones are "U".
"$nm" --defined-only --extern-only --format=posix "$tmp/joined.o" |
  awk -v p="$prefix" '{ print $1 " " p $1 }' | sort -u >"$tmp/map"
if [[ ! -s "$tmp/map" ]]; then
  echo "prefix_symbols.sh: no global symbols in $*" >&2
  exit 1
fi
"$objcopy" --redefine-syms="$tmp/map" "$tmp/joined.o" "$out.part"
mv "$out.part" "$out"
