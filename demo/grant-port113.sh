#!/usr/bin/env bash
# Lets one program listen on port 113: gives it cap_net_bind_service.
#   demo/grant-port113.sh PROGRAM
# Refuses a program whose library search path an unprivileged user could
# steer: a program with a file capability runs with the capability whoever
# starts it, so every library it loads must come from a folder that only
# root or the program's owner can write. Accepted: absolute search path
# entries (no empty, relative or $ORIGIN entry; the loader ignores $ORIGIN
# for such a program anyway) naming folders that, like all their parents,
# are owned by root or the owner and not writable by group or others.
# Exit status: 0 granted (or already held), 1 refused or failed, 2 no setcap.
set -euo pipefail
prog=${1:?usage: grant-port113.sh PROGRAM}
prog=$(realpath "$prog")
say() { echo "grant-port113: $*"; }

command -v setcap >/dev/null && command -v getcap >/dev/null || { say "setcap is missing"; exit 2; }
owner=$(stat -c %u "$prog")

# safe_dir DIR: DIR and every parent belong to root or the owner; DIR is
# not writable by group or others; a parent may be if it is sticky (like
# /tmp: nobody else may rename or remove what lies in it).
safe_dir() {
  local d=$1 uid mode parent=0
  while :; do
    uid=$(stat -c %u "$d") mode=$((8#$(stat -c %a "$d")))
    [[ $uid == 0 || $uid == "$owner" ]] || { say "$d belongs to user $uid"; return 1; }
    if (( (mode & 8#022) != 0 )) && ! (( parent && (mode & 8#1000) )); then
      say "$d may be written by others (mode $(stat -c %a "$d"))"; return 1
    fi
    [[ $d == / ]] && return 0
    d=$(dirname "$d") parent=1
  done
}

safe_dir "$(dirname "$prog")" || exit 1
paths=$(readelf -d -W "$prog" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
IFS=: read -r -a entries <<<"$paths"
if [[ $paths == *: || $paths == :* || $paths == *::* ]]; then say "$prog: search path [$paths] has an empty entry"; exit 1; fi
for e in "${entries[@]}"; do
  [[ $e == /* ]] || { say "$prog: search path entry '$e' is not an absolute folder"; exit 1; }
  while [[ ! -e $e ]]; do e=$(dirname "$e"); done  # whoever may create it
  safe_dir "$e" || exit 1
done

if getcap "$prog" 2>/dev/null | grep -q cap_net_bind_service; then exit 0; fi
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
if "${sudo[@]}" setcap cap_net_bind_service=+ep "$prog"; then
  say "$prog may listen on port 113 (cap_net_bind_service)"
  exit 0
fi
exit 1
