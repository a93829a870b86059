# Sourced by the with-*.sh scripts that start a session's services: a
# scratch folder $tmp, the started services' pids (stopped in reverse order,
# and $tmp removed, when the script ends), and wait_for.
tmp=$(mktemp -d)
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # A service the bus started may still hold a FUSE file system below $tmp
  # (the document portal's, in the runtime folder): it unmounts it only as it
  # exits, after the bus has gone.
  local _ mnt
  while read -r _ mnt _; do
    [[ "$mnt" == "$tmp"/* ]] || continue
    fusermount3 -uz "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  done </proc/mounts
  rm -rf "$tmp"
}
trap cleanup EXIT
wait_for() {  # wait_for PATH PID: until PATH exists or PID has ended
  for _ in $(seq 400); do
    [[ -e "$1" ]] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
