# Sourced by the namespace tests. netns_add_or_skip NAME: makes the namespace, or exits 77
# (skipped) with the reason where namespaces cannot be made or entered here (no privilege, or a
# root that is not a mount point, as in a chroot, where `ip netns exec` cannot remount /).
netns_add_or_skip() {
  local err
  if ! err=$(ip netns add "$1" 2>&1); then
    echo "SKIP: cannot create network namespaces here: $err"
    exit 77
  fi
  if ! err=$(ip netns exec "$1" true 2>&1); then
    echo "SKIP: cannot enter network namespaces here: $err"
    exit 77
  fi
}
