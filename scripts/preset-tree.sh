# Sourced by the build scripts: `preset_tree PRESET` readies build/PRESET for `cmake --preset`.
# The presets generate for Ninja; a tree configured earlier for another generator is configured
# afresh (CMake refuses to switch a tree's generator).
preset_tree() {
  local cache=build/$1/CMakeCache.txt
  if [ -f "$cache" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache"; then
    echo "build/$1 was made for another generator: configuring it afresh" >&2
    rm -rf "build/$1/CMakeCache.txt" "build/$1/CMakeFiles"
  fi
}
