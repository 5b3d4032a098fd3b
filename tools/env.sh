#!/usr/bin/env bash
# The development environment: CPython 3.14 with its headers, NumPy, g++ with OpenMP, oneTBB,
# meson, meson-python, the test tools, and PyAV with ffmpeg for the command line's video input.
#
#   tools/env.sh CMD [ARG...]   run CMD in the environment, in the current folder
#   tools/env.sh --setup        only make sure the environment exists
#
# A machine whose own python3.14 has NumPy, meson-python and pytest, and whose g++ builds
# OpenMP and oneTBB code, is used directly. Anywhere else, a Debian testing (forky) root is
# built once per machine in a cache folder outside the checkout and commands run inside it
# through a private mount namespace, so nothing stays mounted when they end.
set -euo pipefail

say() { printf 'vorlane-env: %s\n' "$*" >&2; }
die() { printf 'vorlane-env: error: %s\n' "$*" >&2; exit 1; }

# What the root holds. Changing this list makes the next run build a new root.
PACKAGES=(
  python3 python3-dev python3-venv python3-pip
  python3-numpy python3-mesonpy meson ninja-build pkg-config g++
  python3-pytest python3-hypothesis python3-skimage
  python3-pil python3-tqdm python3-matplotlib python3-dask python3-distributed
  python3-av ffmpeg
  libtbb-dev valgrind
)
SUITE=forky

checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
parent=$(dirname "$checkout")
cache=${VORLANE_ENV_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/vorlane}
key=$(printf '%s\n' "$SUITE" "${PACKAGES[@]}" | sha256sum | cut -c1-12)
root="$cache/$SUITE-root-$key"

host_usable() {
  command -v python3.14 >/dev/null 2>&1 || return 1
  python3.14 -c 'import numpy, mesonpy, pytest, hypothesis' >/dev/null 2>&1 || return 1
  local probe
  probe=$(mktemp -d) || return 1
  printf '#include <omp.h>\n#include <oneapi/tbb/task_arena.h>\nint main(){tbb::task_arena a(1); return omp_get_max_threads() < 1 || a.max_concurrency() < 1;}\n' >"$probe/p.cpp"
  g++ -fopenmp "$probe/p.cpp" -ltbb -o "$probe/p" >/dev/null 2>&1 && "$probe/p"
  local ok=$?
  rm -rf "$probe"
  return $ok
}

# The mirror of Debian's main archive, as this machine's apt is configured.
debian_mirror() {
  apt-get indextargets --format '$(LABEL) $(REPO_URI)' 2>/dev/null |
    awk '$1 == "Debian" { print $2; exit }'
}

# run_in_root ROOT CMD...: CMD inside ROOT, in the current folder, with the checkout's parent
# folder, /dev, /proc and /sys visible. The mounts live in a private namespace that ends with CMD.
run_in_root() {
  local r=$1; shift
  local pass=()
  local v
  for v in CI TERM COLUMNS http_proxy https_proxy no_proxy OPENBLAS_CORETYPE OPENBLAS_L2_SIZE \
           OMP_NUM_THREADS OMP_DYNAMIC OMP_THREAD_LIMIT PYTEST_ADDOPTS; do
    [ -n "${!v+x}" ] && pass+=("$v=${!v}")
  done
  unshare --mount --propagation private -- /bin/sh -ec '
    r=$1; p=$2; wd=$3; shift 3
    mkdir -p "$r$p"
    mount --rbind "$p" "$r$p"
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount --rbind /sys "$r/sys"
    cp -L /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
    exec chroot "$r" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$wd" "$@"
  ' sh "$r" "$parent" "$PWD" /usr/bin/env -i \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8 "${pass[@]}" "$@"
}

build_root() {
  [ "$(id -u)" -eq 0 ] ||
    die "no usable python3.14 here, and building the Debian $SUITE root needs root (debootstrap, chroot, mount namespaces). Run as root, or install python3.14 with numpy, meson-python, pytest and hypothesis, and g++."
  command -v unshare >/dev/null || die "unshare (util-linux) is missing; install util-linux."
  mkdir -p "$cache"
  local free_kb
  free_kb=$(df -Pk "$cache" | awk 'NR == 2 { print $4 }')
  [ "${free_kb:-0}" -ge 3000000 ] ||
    die "less than 3 GB free under $cache; free some space or set VORLANE_ENV_CACHE to a larger disk."
  if ! command -v debootstrap >/dev/null; then
    say "installing debootstrap with apt-get"
    apt-get update -qq || die "apt-get update failed: is Debian's package registry reachable from here?"
    apt-get install -y -qq debootstrap >/dev/null || die "could not install debootstrap with apt-get."
  fi
  local mirror
  mirror=$(debian_mirror)
  if [ -z "$mirror" ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    mirror=$(debian_mirror)
  fi
  [ -n "$mirror" ] || die "this machine's apt configuration names no Debian archive to build the root from."

  local tmp
  tmp=$(mktemp -d "$cache/.building-XXXXXX")
  # An interrupted build leaves only this temporary folder, which no later run trusts.
  trap 'rm -rf --one-file-system "$tmp"' EXIT
  say "building a Debian $SUITE root in $root (a few minutes, once per machine)"
  say "debootstrap from $mirror"
  local script=/usr/share/debootstrap/scripts/sid
  [ -e "/usr/share/debootstrap/scripts/$SUITE" ] && script="/usr/share/debootstrap/scripts/$SUITE"
  debootstrap --variant=minbase "$SUITE" "$tmp" "$mirror" "$script" >"$tmp.log" 2>&1 ||
    { tail -n 20 "$tmp.log" >&2; rm -f "$tmp.log"; die "debootstrap failed (log above): is $mirror reachable, and is there space?"; }
  rm -f "$tmp.log"
  printf 'deb %s %s main\n' "$mirror" "$SUITE" >"$tmp/etc/apt/sources.list"
  # The registry may serve a frozen snapshot whose Release file is past its Valid-Until date;
  # signatures are still checked.
  printf '%s\n' 'Acquire::Check-Valid-Until "false";' 'APT::Sandbox::User "root";' \
    >"$tmp/etc/apt/apt.conf.d/99vorlane"
  say "installing into the root: ${PACKAGES[*]}"
  run_in_root "$tmp" /bin/sh -ec '
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null
    apt-get clean
  ' sh "${PACKAGES[@]}" || die "installing the packages into the root failed (see above)."
  run_in_root "$tmp" python3 -c 'import sys; assert sys.version_info[:2] == (3, 14), sys.version' ||
    die "the $SUITE root has no CPython 3.14."
  touch "$tmp/.vorlane-complete"
  # Roots made from another package list are stale; one that no run has used for two days
  # (another checkout may still be on an older list) is removed.
  find "$cache" -maxdepth 1 -name "$SUITE-root-*" ! -name "$(basename "$root")" \
    ! -newermt '2 days ago' -exec rm -rf --one-file-system {} +
  rm -rf --one-file-system "$root"
  mv "$tmp" "$root"
  trap - EXIT
  say "root ready"
}

ensure() {
  if [ -n "${VORLANE_ENV_FORCE_ROOT:-}" ] || ! host_usable; then
    [ -e "$root/.vorlane-complete" ] || build_root
    touch "$root"  # marks the root as in use
    mode=root
  else
    mode=host
  fi
}

# in_env CMD...: CMD with the environment's python3 (3.14) first on PATH.
in_env() {
  if [ "$mode" = root ]; then
    run_in_root "$root" "$@"
  else
    local shim
    shim=$(mktemp -d)
    ln -s "$(command -v python3.14)" "$shim/python3"
    local rc=0
    PATH="$shim:$PATH" "$@" || rc=$?
    rm -rf "$shim"
    return $rc
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  ensure
  [ "${1:-}" = --setup ] && exit 0
  [ $# -gt 0 ] || die "usage: tools/env.sh CMD [ARG...] | --setup"
  in_env "$@"
fi
