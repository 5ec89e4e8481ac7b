#!/usr/bin/env bash
# Runs Testbed against a local IRC server.  Called by "./dev demo" as
#   demo/run-demo.sh ROOT BUILD_DIR
# Starts ngircd on 127.0.0.1:6667 (from demo/ngircd.conf) unless something
# already listens there, and opens Testbed. Without a display ($DISPLAY
# unset) the window runs on Xvfb instead: the script clicks "Connect", waits
# for "CONNECTED!" in the log memo, joins #mychannel and saves a screenshot
# to build/testbed.png. Everything it started is stopped, by PID, at the end.
set -euo pipefail

ROOT=${1:?usage: run-demo.sh ROOT BUILD_DIR}
BUILD=${2:?usage: run-demo.sh ROOT BUILD_DIR}
# The copy built for the capability (absolute library search path only).
TESTBED=$BUILD/demo/port113/Testbed
SHOT=$ROOT/build/testbed.png

[[ -x $TESTBED ]] || { echo "demo: $TESTBED is not built" >&2; exit 1; }

WORK=$(mktemp -d /tmp/testbed-demo.XXXXXX)
chmod 755 "$WORK"  # ngircd may drop to another user and must read its files
PIDS=()

cleanup() {
  local pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[i]}
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "demo: $*"; }

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_for() {  # wait_for SECONDS COMMAND...: polls until COMMAND succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# --- port 113: the ident responder needs to bind a low port ---
allow_low_ports() {
  local rc=0
  "$ROOT/demo/grant-port113.sh" "$TESTBED" || rc=$?
  case $rc in
    0) ;;
    2) say "setcap is missing: \"Connect\" needs root to listen on port 113" ;;
    *) say "Testbed did not get cap_net_bind_service: \"Connect\" will show why it cannot listen on port 113" ;;
  esac
}

# --- the IRC server ---
start_ngircd() {
  if listening 6667; then
    say "something already listens on 127.0.0.1:6667; using it"
    return
  fi
  command -v ngircd >/dev/null || { say "ngircd is not installed" >&2; exit 1; }
  install -m 0644 "$ROOT/demo/ngircd.conf" "$WORK/ngircd.conf"
  ngircd -n -f "$WORK/ngircd.conf" >"$WORK/ngircd.log" 2>&1 &
  PIDS+=($!)
  if ! wait_for 10 listening 6667; then
    say "ngircd did not start:" >&2
    cat "$WORK/ngircd.log" >&2
    exit 1
  fi
  say "ngircd listens on 127.0.0.1:6667 (pid ${PIDS[-1]})"
}

# --- the headless run ---
free_display() {
  local n
  for ((n = 90; n < 190; n++)); do
    [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] || { echo "$n"; return; }
  done
  return 1
}

testbed_window() { xdotool search --name '^Testbed$' 2>/dev/null | head -n1; }

# The memo's text, read as a user would: select all in it and copy.
memo_text() {
  xdotool mousemove --window "$WIN" 270 100 click 1 key ctrl+a key ctrl+c >/dev/null 2>&1 || return 0
  timeout 5 xclip -o -selection clipboard 2>/dev/null || true
}

memo_has() { memo_text | grep -qF -- "$1"; }

click() { xdotool mousemove --window "$WIN" "$1" "$2" click 1; }

run_headless() {
  local missing=()
  for p in Xvfb xdotool xclip import; do command -v "$p" >/dev/null || missing+=("$p"); done
  ((${#missing[@]} == 0)) || { say "missing for the run without a display: ${missing[*]}" >&2; exit 1; }

  local n
  n=$(free_display) || { say "no free X display number" >&2; exit 1; }
  Xvfb ":$n" -screen 0 800x600x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
  PIDS+=($!)
  export DISPLAY=":$n"
  wait_for 10 test -e "/tmp/.X11-unix/X$n" || { say "Xvfb did not start" >&2; cat "$WORK/xvfb.log" >&2; exit 1; }
  say "no display: running Testbed on Xvfb $DISPLAY"

  "$TESTBED" >"$WORK/testbed.log" 2>&1 &
  PIDS+=($!)
  WIN=
  wait_for 15 eval 'WIN=$(testbed_window); [[ -n $WIN ]]' || { say "the Testbed window did not appear" >&2; cat "$WORK/testbed.log" >&2; exit 1; }

  # Positions are those of the stored design (client coordinates).
  say "clicking \"Connect\""
  click 37 332
  if ! wait_for 30 memo_has "CONNECTED!"; then
    say "no \"CONNECTED!\" in the memo; it shows:" >&2
    memo_text >&2
    exit 1
  fi
  say "the memo shows CONNECTED!; clicking \"Join\" for #mychannel"
  click 37 292
  # The server's answer is logged as a join line: "[JOIN] Tattle1!...: #mychannel".
  wait_for 15 memo_has "[JOIN] " || say "no join in the memo yet" >&2
  sleep 1  # let the last lines arrive before the picture
  click 270 100  # a click in the memo ends the selection made for reading it
  sleep 0.5
  mkdir -p "$(dirname "$SHOT")"
  import -window "$WIN" "$SHOT"
  say "the memo reads:"
  memo_text | sed 's/^/  | /'
  echo
  click 270 100
  say "screenshot saved to $SHOT"
}

allow_low_ports
start_ngircd
if [[ -n ${DISPLAY:-} ]]; then
  say "opening Testbed; close its window to end the demo"
  "$TESTBED"
else
  run_headless
fi
