#!/usr/bin/env bash
# Installs chatwire one way and uses the result as a consumer would.
#   install_test.sh cmake  BUILD_DIR         cmake --install of a build tree
#   install_test.sh deb    DEB_DIR PKG_BUILD  the .deb files unpacked (dpkg -x);
#                                             PKG_BUILD is the tree they came from
# Then, against that tree only: the consumer project (tests/install) with
# find_package(chatwire) and the compiler's default language standard, the
# same program through pkg-config, every ELF file's search path, and where
# they are installed: `palette list` on the Cleaver package and Testbed on
# Xvfb (its window appears, FLTK's preferences files stay as they were),
# both without LD_LIBRARY_PATH.
# Environment: WORK_DIR (scratch, emptied), CONSUMER_DIR, SOURCE_DIR, CXX,
# BUILD_TYPE, FLAGS (extra compile and link flags), EXPORTED (the exported
# target names, "," between them).
set -euo pipefail

mode=${1:?mode}
: "${WORK_DIR:?}" "${CONSUMER_DIR:?}" "${SOURCE_DIR:?}" "${CXX:?}" "${EXPORTED:?}"
BUILD_TYPE=${BUILD_TYPE:-Release}
FLAGS=${FLAGS:-}
# Nothing may come from the caller's library path.
unset LD_LIBRARY_PATH

PIDS=()
cleanup() {
  local pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[i]}
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

fail() { echo "install_test: FAILED: $*" >&2; exit 1; }
say() { echo "install_test: $*"; }
# run WHAT COMMAND...: the command's output is shown only when it fails.
run() {
  local what=$1; shift
  local log=$WORK_DIR/last.log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$what"; }
}

wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"

case $mode in
  cmake)
    build=${2:?build dir}
    prefix=$WORK_DIR/prefix
    run "cmake --install $build" cmake --install "$build" --prefix "$prefix"
    ;;
  deb)
    debs=${2:?deb dir}
    pkgbuild=${3:?package build dir}
    shopt -s nullglob
    files=("$debs"/*.deb)
    ((${#files[@]} >= 3)) || fail "expected the runtime, -dev and tools packages in $debs, found ${#files[@]} .deb files"
    root=$WORK_DIR/root
    for deb in "${files[@]}"; do run "dpkg -x $deb" dpkg-deb -x "$deb" "$root"; done
    # Every file that the tree installs is in one of the packages.
    run "cmake --install $pkgbuild" cmake --install "$pkgbuild" --prefix "$WORK_DIR/all/usr"
    diff <(cd "$WORK_DIR/all" && find . ! -type d | sort) <(cd "$root" && find . ! -type d | sort) \
      || fail "the packages do not hold exactly what the tree installs (< installed only, > packaged only)"
    # Package relations: -dev and tools need the runtime of the same version.
    for deb in "${files[@]}"; do
      name=$(dpkg-deb -f "$deb" Package)
      depends=$(dpkg-deb -f "$deb" Depends)
      version=$(dpkg-deb -f "$deb" Version)
      say "$name $version: Depends: $depends"
      case $name in
        libchatwire[0-9]*) runtime=$name; [[ $depends == *libuv1* ]] || fail "$name does not depend on libuv1" ;;
        libchatwire-dev | chatwire-tools) [[ $depends == *"libchatwire"*"(= $version)"* ]] || fail "$name does not depend on the runtime package of its version" ;;
        *) fail "unexpected package $name" ;;
      esac
    done
    [[ -n ${runtime:-} ]] || fail "no runtime library package"
    contents=$(dpkg-deb -c "$debs/${runtime}_"*.deb)
    grep -q '\.so\.[0-9]*\.[0-9]' <<<"$contents" || fail "the runtime package holds no versioned library"
    prefix=$root/usr
    ;;
  *) fail "unknown mode $mode" ;;
esac

# --- what a consumer sees ---
for f in include/splitter/Brkapart.h include/classes/Classes.h; do
  [[ -f $prefix/$f ]] || fail "$f was not installed"
done
config=$(find "$prefix" -name chatwireConfig.cmake | head -n1)
[[ -n $config ]] || fail "no chatwireConfig.cmake under $prefix"
pcfile=$(find "$prefix" -name chatwire.pc | head -n1)
[[ -n $pcfile ]] || fail "no chatwire.pc under $prefix"
libdir=$(dirname "$(dirname "$pcfile")")
shared=0
[[ -e $libdir/libchatwire_classes.so ]] && shared=1
if ((shared)); then
  soname=$(readelf -d "$libdir/libchatwire_classes.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $soname =~ ^libchatwire_classes\.so\.[0-9]+$ ]] || fail "libchatwire_classes.so has the SONAME '$soname', not a versioned one"
else
  [[ -f $libdir/libchatwire_classes.a ]] || fail "neither shared nor static libraries in $libdir"
fi

# The CMake package, with the compiler's default standard (no
# CMAKE_CXX_STANDARD in the consumer) and nlohmann-json out of sight.
run "configuring the consumer" cmake -S "$CONSUMER_DIR" -B "$WORK_DIR/consumer" \
  "-DCMAKE_PREFIX_PATH=$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
  "-DCMAKE_CXX_COMPILER=$CXX" "-DCMAKE_BUILD_TYPE=$BUILD_TYPE" \
  "-DCMAKE_CXX_FLAGS=$FLAGS" "-DCMAKE_EXE_LINKER_FLAGS=$FLAGS" \
  "-DCHATWIRE_EXPECTED_TARGETS=$EXPORTED" "-DCHATWIRE_EXPECTED_PREFIX=$prefix"
run "building the consumer" cmake --build "$WORK_DIR/consumer"
out=$("$WORK_DIR/consumer/consumer") || fail "the consumer failed"
[[ $out == "[install] [test]" ]] || fail "the consumer printed: $out"
say "find_package(chatwire) in $prefix: the consumer builds with the default standard and runs"

# pkg-config, with the flags it gives and nothing else.
static=()
((shared)) || static=(--static)
pcflags=$(PKG_CONFIG_PATH=$(dirname "$pcfile") pkg-config "${static[@]}" --cflags --libs chatwire) \
  || fail "pkg-config chatwire"
# shellcheck disable=SC2086
run "building with pkg-config ($pcflags)" "$CXX" $FLAGS "$CONSUMER_DIR/main.cpp" $pcflags \
  "-Wl,-rpath,$libdir" -o "$WORK_DIR/pc_consumer"
out=$("$WORK_DIR/pc_consumer") || fail "the pkg-config consumer failed"
[[ $out == "[install] [test]" ]] || fail "the pkg-config consumer printed: $out"
say "pkg-config chatwire: $pcflags"

run "search paths of the installed files" python3 "$SOURCE_DIR/tests/check_runpaths.py" --installed "$prefix"
say "$(tail -n1 "$WORK_DIR/last.log")"

# --- the installed programs, without LD_LIBRARY_PATH ---
cleaver=$(find "$prefix" -name libCleaver.so | head -n1)
if [[ -n $cleaver ]]; then
  out=$("$prefix/bin/palette" list "$cleaver" 2>&1) || fail "palette list: $out"
  grep -qx "Extra: TBrkApart" <<<"$out" || fail "palette list printed: $out"
  say "palette list $cleaver: $out"
elif ((shared)); then
  fail "no Cleaver package installed"
fi

[[ -x $prefix/bin/Testbed ]] || fail "Testbed is not installed"
exec 3>"$WORK_DIR/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >"$WORK_DIR/xvfb.log" 2>&1 &
PIDS+=($!)
exec 3>&-
wait_for 20 test -s "$WORK_DIR/display" || { cat "$WORK_DIR/xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=:$(head -n1 "$WORK_DIR/display")
# A home with FLTK's preferences from an earlier run: Testbed reads them
# but must not write them.
home=$WORK_DIR/home
mkdir -p "$home/.fltk/fltk.org"
prefs=$home/.fltk/fltk.org/fltk.prefs
printf '; FLTK preferences file format 1.0\n; vendor: fltk.org\n; application: fltk\n\n[.]\n\n' >"$prefs"
touch -d '2001-01-01 00:00:00' "$prefs" "$home/.fltk/fltk.org"
before=$(stat -c '%Y %s' "$prefs"; ls -A "$home/.fltk/fltk.org")
# (In a sanitizer build the leak check leaves fontconfig's cache alone.)
HOME=$home LSAN_OPTIONS=suppressions=$SOURCE_DIR/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS} \
  "$prefix/bin/Testbed" >"$WORK_DIR/testbed.log" 2>&1 &
testbed=$!
PIDS+=($testbed)
win=
window() { win=$(xdotool search --name '^Testbed$' 2>/dev/null | head -n1); [[ -n $win ]]; }
wait_for 30 window || { cat "$WORK_DIR/testbed.log" >&2; fail "the Testbed window did not appear"; }
# Focus moves and a click in the memo: the widgets ask FLTK for its options.
xdotool mousemove --window "$win" 270 100 click 1 key Tab key Tab >/dev/null 2>&1 || true
sleep 0.5
kill -TERM "$testbed"
rc=0
wait "$testbed" || rc=$?
((rc == 0)) || { cat "$WORK_DIR/testbed.log" >&2; fail "Testbed ended with $rc after SIGTERM"; }
after=$(stat -c '%Y %s' "$prefs"; ls -A "$home/.fltk/fltk.org")
[[ $before == "$after" ]] || fail "Testbed rewrote $prefs"
say "$prefix/bin/Testbed showed its window (id $win) and left FLTK's preferences alone"
say "passed ($mode)"
