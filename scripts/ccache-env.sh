# Sourced by the build scripts (test.sh, build.sh) from the checkout's root:
# every compilation goes through ccache, set so that any clone of the project,
# in any folder, reuses what another clone compiled (see docs/development.md, "Build
# cache"):
# - CCACHE_BASEDIR: paths below the checkout are hashed relative to the build
#   folder, so that the same source in another folder gives the same hash;
# - CCACHE_NOHASHDIR: the build folder's own path (only in debug information)
#   is left out of the hash.
# The cache itself is the user's usual one (ccache's own configuration).
export CCACHE_BASEDIR="$(pwd)"
export CCACHE_NOHASHDIR=true
# The cmake options that put ccache in front of both compilers (through
# scripts/ccache-launch, which keeps a rebuilt precompiled header from
# reading its old self).
CCACHE_CMAKE=(-DCMAKE_C_COMPILER_LAUNCHER="$(pwd)/scripts/ccache-launch" -DCMAKE_CXX_COMPILER_LAUNCHER="$(pwd)/scripts/ccache-launch")
# The test executables share precompiled headers: ccache caches them, and
# compilations that use them, only with these relaxations (the header's time
# stamps and the macros it defines are covered by hashing the header itself).
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
