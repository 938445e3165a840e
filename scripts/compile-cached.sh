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
# of every header the precompiled header was made from.
{
  printf '%s\n' "$@" | sed "s|$base|<checkout>|g"
  "$compiler" --version
  sed "s|$base|<checkout>|g" -- "$deps"
  sed -e 's/^[^:]*://' -e 's/\\$//' -- "$deps" | tr -s ' ' '\n' | sed '/^$/d' | xargs cat --
} | sha256sum | cut -d' ' -f1 >"$pch.sum"
