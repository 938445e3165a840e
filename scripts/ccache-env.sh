# Sourced by the build and test scripts: one compiler cache that every checkout of the project
# shares, whatever folder it sits in.
top_for_cache=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# Paths relative to the checkout, so that a fresh clone in another folder reuses the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top_for_cache}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# The test programs' precompiled headers: a cached object is valid for the same header text.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# Objects compiled against a precompiled header hash the checksum that scripts/compile-cached.sh
# writes beside it, not the header's own bytes, which hold the build folder's absolute path.
export CCACHE_PCH_EXTSUM=${CCACHE_PCH_EXTSUM:-true}
unset top_for_cache
