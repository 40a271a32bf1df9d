# Sourced by the build scripts from the checkout's root: compile through ccache when it is
# installed. Paths are hashed relative to the checkout, so every clone on a machine shares the cache.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
  # The test executables use a precompiled header: ccache caches those compiles only with these
  # (the header's own inputs are still hashed).
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi
