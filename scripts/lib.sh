# Shared by the scripts: installing missing Debian packages.

# need_packages PACKAGE...: installs those not yet installed. As root it uses
# apt-get; otherwise it names what is missing and fails.
need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (install them, or run as root)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  if [ -z "${DRAVOLIN_APT_UPDATED:-}" ]; then
    apt_run update -q
    export DRAVOLIN_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt_run install -y -q --no-install-recommends "${missing[@]}"
}

# apt_run ARGUMENT...: apt-get, waiting while another installation holds the
# package manager's locks (an unattended upgrade, a second terminal), for an
# hour at most, its messages in English to be read here. apt-get itself waits for the dpkg lock when told to, but not
# for the lock of its package lists: a run refused for a lock is tried again.
apt_run() {
  local log status start=$SECONDS
  log=$(mktemp)
  while :; do
    status=0
    LC_ALL=C apt-get -o DPkg::Lock::Timeout=60 "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
    if [ "$status" -eq 0 ] || ! grep -q 'Could not get lock\|Unable to acquire the dpkg frontend lock' "$log"; then
      rm -f "$log"
      return "$status"
    fi
    if [ $((SECONDS - start)) -ge 3600 ]; then
      echo "the package manager's lock is still held after an hour: giving up" >&2
      rm -f "$log"
      return "$status"
    fi
    echo "waiting for another installation to let go of the package manager's lock ..."
    sleep 10
  done
}

build_jobs() { nproc 2>/dev/null || echo 2; }
