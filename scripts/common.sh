# Shared by scripts/test, scripts/tsan and scripts/run-demo.
root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Parallel builds and tests: one a processor, or JOBS.
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

zx_build() {  # zx_build BUILD_DIR [cmake options...]
  local dir=$1; shift
  "$root_dir/scripts/install-deps"
  cmake -S "$root_dir" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
