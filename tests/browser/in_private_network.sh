#!/bin/sh
# Runs a command in a network namespace of its own with only its loopback interface up, so that
# the administration port 127.0.0.1:58443 it binds is never held by a host already running on
# this computer, and nothing it starts reaches any other network. Without the rights for a
# network namespace (not root), a user namespace that maps this user to root gives them.
set -eu
if [ -z "${OSTREVANE_TEST_PRIVATE_NETWORK:-}" ]; then
  export OSTREVANE_TEST_PRIVATE_NETWORK=1
  if unshare --net true 2>/dev/null; then
    exec unshare --net "$0" "$@"
  fi
  exec unshare --net --map-root-user "$0" "$@"
fi
ip link set lo up
exec "$@"
