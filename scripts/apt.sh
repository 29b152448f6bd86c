# Sourced by the scripts that install Debian packages. Installs the named packages that are
# missing, as root or through sudo, with apt's and dpkg's output in build/apt.log: one line on the
# terminal per install, the log's tail if it fails.

ruvu_missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# ruvu_apt_install [apt-get install option...] -- package...
ruvu_apt_install() {
  local options=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  [ "${1:-}" = -- ] && shift
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  mkdir -p build
  local log=$PWD/build/apt.log
  echo "Installing $* (apt's output in build/apt.log)"
  {
    echo "=== $(date -u '+%F %T') install $*"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y update &&
      "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y \
        install --no-install-recommends "${options[@]}" "$@"
  } >>"$log" 2>&1 || {
    echo "apt-get failed; the end of build/apt.log:" >&2
    tail -n 30 "$log" >&2
    return 1
  }
}
