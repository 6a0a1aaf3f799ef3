# Sourced by the end-to-end scripts: unused_uid prints a uid that no process
# runs as and no password-file entry names (empty when there is none), so that
# a test's "other user" shares no per-uid limit or file with anyone.
unused_uid() {
  local used uid start i
  used=$(awk '/^Uid:/ {print $2; print $3; print $4; print $5}' /proc/[0-9]*/status 2>/dev/null | sort -u)
  start=$(( 61000 + $$ % 3000 ))
  for i in $(seq 0 2999); do
    uid=$(( 61000 + (start - 61000 + i) % 3000 ))
    grep -qx "$uid" <<<"$used" && continue
    getent passwd "$uid" >/dev/null && continue
    echo "$uid"
    return 0
  done
  return 1
}
