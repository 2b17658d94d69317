# What the CI scripts share; sourced, not run (POSIX sh).
#
# These scripts change the machine they run on beyond the checkout: they
# install and upgrade packages, create a system user, and .ci/package.sh
# installs serialgate and purges it, and with it every operator's settings
# files, drop-ins and enable links. That is for CI (which sets CI=true) or a
# throwaway container. Anywhere else they refuse those steps unless told
# that the machine is disposable: --disposable, or SERIALGATE_DISPOSABLE=1.

# Takes the script's arguments; --disposable passes on to the scripts that
# this one runs.
ci_take_disposable_flag() {
  for arg in "$@"; do
    if [ "$arg" = --disposable ]; then
      SERIALGATE_DISPOSABLE=1
      export SERIALGATE_DISPOSABLE
    fi
  done
}

ci_machine_is_disposable() {
  [ "${CI:-}" = true ] || [ "${SERIALGATE_DISPOSABLE:-}" = 1 ]
}

# Ends the script unless the machine is disposable; $1 says what it would do.
ci_require_disposable() {
  ci_machine_is_disposable && return 0
  echo "$(basename "$0"): refusing to run outside CI: it $1." >&2
  echo "Run it in CI (CI=true) or a throwaway container, or pass --disposable if this machine is one." >&2
  exit 2
}

# Another apt on the machine (an unattended upgrade, a developer's install)
# holds the package lock for a while: every apt-get here waits for it, up to
# ten minutes, rather than fail at once.
ci_apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# apt-get update. Its lock on the package lists is one that
# DPkg::Lock::Timeout does not wait for (apt 2.6): while another apt holds
# it, the update is tried again, for up to ten minutes. Arguments go to
# apt-get before the command.
ci_apt_update() {
  ci_update_log=$(mktemp)
  ci_update_end=$(($(date +%s) + 600))
  while :; do
    if LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" update -q \
      >"$ci_update_log" 2>&1; then
      cat "$ci_update_log"
      rm -f "$ci_update_log"
      return 0
    fi
    if ! grep -q 'Could not get lock' "$ci_update_log" || [ "$(date +%s)" -ge "$ci_update_end" ]; then
      cat "$ci_update_log" >&2
      rm -f "$ci_update_log"
      return 1
    fi
    echo "$(basename "$0"): apt-get update waits for another apt: $(grep 'Could not get lock' "$ci_update_log" | head -n1)" >&2
    sleep 5
  done
}

# apt-get install on a disposable machine; elsewhere only a check that the
# packages are there already, naming those that are not.
ci_install() {
  if ci_machine_is_disposable; then
    ci_apt_get install -y -q "$@"
    return
  fi
  missing=
  for pkg in "$@"; do
    case $pkg in -*) continue ;; esac
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q ' installed$' || missing="$missing $pkg"
  done
  if [ -n "$missing" ]; then
    echo "$(basename "$0"): not installing packages outside CI; missing:$missing" >&2
    echo "Install them, or pass --disposable on a throwaway machine." >&2
    return 1
  fi
}
