#!/usr/bin/env bash
# CTest fixture of the shared test control plane.
#   fixture.sh setup STATEDIR    stop a leftover from an aborted run, build (cached), start
#   fixture.sh cleanup STATEDIR  stop it and remove its state
set -euo pipefail
kcp="$(cd "$(dirname "$0")/../.." && pwd)/scripts/kube-control-plane"
[ $# -eq 2 ] || { echo "usage: $0 setup|cleanup STATEDIR" >&2; exit 2; }
case "$1" in
  setup)
    "$kcp" stop "$2" >/dev/null 2>&1 || true
    "$kcp" build
    "$kcp" start "$2"
    ;;
  cleanup)
    "$kcp" stop "$2"
    ;;
  *) echo "usage: $0 setup|cleanup STATEDIR" >&2; exit 2 ;;
esac
