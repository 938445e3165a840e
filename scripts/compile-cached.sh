#!/usr/bin/env bash
# The compiler launcher: runs the compile (through ccache) and, beside each precompiled header it
# makes, writes a checksum of what made it. With CCACHE_PCH_EXTSUM ccache hashes that checksum
# instead of the header's bytes, which hold the build folder's absolute path: without it every
# object compiled against a precompiled header misses the shared cache in a clone elsewhere.
set -euo pipefail
pch=
deps=
compiler=
making_pch=false
prev=
for arg in "$@"; do
  case $prev in
    -o) pch=$arg ;;
    -MF) deps=$arg ;;
  esac
  [[ $arg == -emit-pch ]] && making_pch=true
  [[ -z $compiler && $(basename -- "$arg") != ccache ]] && compiler=$arg
  prev=$arg
done
base=${CCACHE_BASEDIR:-}
if ! $making_pch || [[ -z $pch || -z $deps || -z $base ]]; then
  exec "$@"
fi
rm -f -- "$pch.sum"
"$@"
# The command and the header list with the checkout's folder left out, the compiler, and the text
# of every header the precompiled header was made from. The folder is taken as it stands (any
# letter of it may be one that sed reads as a pattern), and the dependency list escapes a blank in
# a name as "\ ".
base_pattern=$(printf '%s' "$base" | sed 's/[][\\.*^$|/]/\\&/g')
{
  printf '%s\n' "$@" | sed "s|$base_pattern|<checkout>|g"
  "$compiler" --version
  sed "s|$base_pattern|<checkout>|g" -- "$deps"
  sed -e 's/^[^:]*://' -e 's/\\$//' -- "$deps" | sed 's/\\ /\x01/g' | tr -s ' \n' '\n' | sed '/^$/d' |
    tr '\001\n' ' \0' | xargs -0 cat --
} | sha256sum | cut -d' ' -f1 >"$pch.sum"
