#!/usr/bin/env bash
# The program that "./dev demo" gives cap_net_bind_service must not load a
# library planted where its user starts it.
#   port113_test.sh PROGRAM GRANT_SCRIPT CC WORK_DIR
# As user nobody, in a folder nobody owns holding a library with a
# constructor that leaves a marker file, under the name of libuv.so.1 and
# then of every other library the program needs (one at a time: a planted
# copy that lacks symbols can stop the loader before any constructor runs):
# the program, given the capability by GRANT_SCRIPT, starts (and stops at
# the missing display) without running planted code.
# A control program with the capability and an empty search path entry
# does run the planted code, so the plant itself is shown to work.
set -euo pipefail
prog=$(realpath "${1:?program}") grant=${2:?grant script} cc=${3:?C compiler} work=${4:?work dir}

skip() { echo "SKIPPED: $*"; exit 0; }
fail() { echo "port113_test: FAILED: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || skip "needs root to give a program cap_net_bind_service and to run it as nobody"
command -v setcap >/dev/null || skip "setcap is not installed"
command -v setpriv >/dev/null || skip "setpriv is not installed"
id nobody >/dev/null 2>&1 || skip "there is no user nobody"
setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups test -x "$prog" \
  || skip "user nobody cannot reach $prog"

rm -rf "$work"
mkdir -p "$work"
chmod 755 "$work"
cleanup() { setcap -r "$prog" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The planted library.
cat >"$work/plant.c" <<'C'
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void planted(void) {
  int fd = open("planted-code-ran", O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
}
C
"$cc" -shared -fPIC -o "$work/plant.so" "$work/plant.c"

# nobody's folder, with the plant under every name the program and its
# libraries ask for (the C and C++ runtimes and the loader aside).
plant=$work/plant
mkdir "$plant"
names=$( (readelf -d -W "$prog"; ldd "$prog" | awk '$3 ~ /^\// {print $3}' | xargs -r readelf -d -W) \
  | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u | grep -Ev '^(libc|libm|libgcc_s|libstdc\+\+|ld-linux.*)\.so')
grep -qx 'libuv.so.1' <<<"$names" || fail "the program does not load libuv.so.1 (names: $names)"
chown nobody "$plant"
plant_as() {  # plant_as NAME: the plant folder holds only NAME
  find "$plant" -mindepth 1 -delete
  cp "$work/plant.so" "$plant/$1"
  chown nobody "$plant/$1"
}

as_nobody() {  # as_nobody PROGRAM: started in the plant folder, as nobody, without a display
  (cd "$plant" && env -i PATH=/usr/bin:/bin HOME="$plant" LD_LIBRARY_PATH=. \
    setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$1" 2>&1) || true
}

# Control: an empty entry lets the plant in.
printf 'int uv_version(void);\nint main(void) { return uv_version() == 0; }\n' >"$work/control.c"
"$cc" -o "$work/control" "$work/control.c" -luv -Wl,-rpath,/nonexistent: -Wl,--enable-new-dtags
setcap cap_net_bind_service=+ep "$work/control"
plant_as libuv.so.1
as_nobody "$work/control" >/dev/null
[[ -e $plant/planted-code-ran ]] || fail "control: the planted library did not run from a program with an empty search path entry"
rm -f "$plant/planted-code-ran"

# The grant script refuses such a program, and one in a folder that others
# may write.
cp "$work/control" "$work/control-nocap"
if "$grant" "$work/control-nocap" >/dev/null; then fail "$grant accepted a program with an empty search path entry"; fi
mkdir -m 777 "$work/open"
cp "$prog" "$work/open/"
if "$grant" "$work/open/$(basename "$prog")" >/dev/null; then fail "$grant accepted a program in a folder that others may write"; fi

# The real thing.
"$grant" "$prog" || fail "$grant refused or failed for $prog"
getcap "$prog" | grep -q cap_net_bind_service || fail "$prog does not carry cap_net_bind_service"
for n in libuv.so.1 $names; do
  plant_as "$n"
  out=$(as_nobody "$prog")
  [[ ! -e $plant/planted-code-ran ]] || fail "$prog ran the code planted as $n ($out)"
  grep -q "cannot open the display" <<<"$out" || fail "$prog did not start as nobody with $n planted: $out"
done
echo "port113_test: $prog ($(getcap "$prog" | awk '{print $2}')) started as nobody, each of" \
  "$(wc -w <<<"$names") library names planted in its folder, and ran no planted code"
