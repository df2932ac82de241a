#!/usr/bin/env bash
# The Windows command's Esc stop, in a real console window: Wine's console on
# a display of its own (Xvfb), with keys sent to the window by xdotool. Wine's
# console on a Unix terminal does not hand key presses to the command, and
# without a display there is no console window at all.
#
# keyboard_test.sh DRAVOLIN.EXE EXITCODE.EXE KEYWAIT.EXE PAUSING-WBTRV32.DLL
#
# WINEPREFIX, WINEARCH and WINEDEBUG come from the caller. Ends with 0 when
# every case passed, 1 when one failed, 77 (skipped) without Xvfb or xdotool.
#
# No case depends on how fast anything runs. Keys meant to be waiting when
# the walk begins are in the console's input before the command starts:
# keywait holds the batch file back until they are. Keys meant for the middle
# of the walk come while the pausing client library holds the command in the
# open of a given file; the command sees them before it probes the next one.
# Every wait is bounded, and the console of a case that hangs is killed.
set -uo pipefail

if [ $# -ne 4 ]; then
  echo "usage: keyboard_test.sh DRAVOLIN.EXE EXITCODE.EXE KEYWAIT.EXE PAUSING-WBTRV32.DLL" >&2
  exit 2
fi
dravolin=$1 exitcode=$2 keywait=$3 pausing_client=$4
wine=${WINE:-wine}
wineserver=${WINESERVER:-wineserver}
for program in Xvfb xdotool; do
  if ! command -v "$program" >/dev/null; then
    echo "skipped: no $program (scripts/test-win32 installs it)"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dravolin-keyboard.XXXXXX")
xvfb_pid=
console_pid=

# Nothing of the run outlives it: the console of a case cut short, the Wine
# server (which lingers a few seconds after its last program) and the display.
cleanup() {
  if [ -n "$console_pid" ]; then
    kill "$console_pid" 2>/dev/null
    wait "$console_pid" 2>/dev/null
  fi
  timeout 60 "$wineserver" -w 2>/dev/null || "$wineserver" -k 2>/dev/null
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# wait_for_file FILE: true once FILE exists, false after 20 seconds.
wait_for_file() {
  local tries
  for ((tries = 0; tries < 200; tries++)); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# The display: Xvfb picks a free number itself and writes it to the
# descriptor given, once it accepts connections.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for ((tries = 0; tries < 200; tries++)); do
  [ -s "$scratch/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if ! [ -s "$scratch/display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$scratch/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$(head -n 1 "$scratch/display")"
export DISPLAY

# A Linux path as Wine's drive Z: shows it.
winpath() {
  local path=$1
  printf 'Z:%s' "${path//\//\\}"
}

# The data files, all free. The command walks them in the order Wine's
# enumeration gives, which the first case records.
data="$scratch/data"
names=(A B C D E F G H)
mkdir "$data"
for name in "${names[@]}"; do
  echo "$name" >"$data/$name.DAT"
done
order=

# The pausing client library beside a copy of the command, which binds it in
# place of the stand-in that lies beside the build's command.
mkdir "$scratch/pausing"
cp "$dravolin" "$pausing_client" "$scratch/pausing/"
dravolin_pausing="$scratch/pausing/$(basename "$dravolin")"

# Console windows of earlier cases, which may not yet be gone.
used_windows=" "

# find_window: prints the id of this case's console window, once it is shown.
# Xvfb has no window manager, so the keys go to the window by its id.
find_window() {
  local tries window
  for ((tries = 0; tries < 200; tries++)); do
    for window in $(xdotool search --onlyvisible --name 'cmd\.exe' 2>/dev/null); do
      case "$used_windows" in
        *" $window "*) ;;
        *) used_windows+="$window "
           echo "$window"
           return 0 ;;
      esac
    done
    sleep 0.1
  done
  return 1
}

failures=0
fail() {
  echo "FAIL: $1"
  shift
  local line
  for line in "$@"; do echo "  $line"; done
  failures=$((failures + 1))
}

# show FILE: the file's lines, a carriage return shown as ^M and each end as $.
show() {
  if [ -e "$1" ]; then
    cat -A "$1" | sed 's/^/    /'
  else
    echo "    (no file)"
  fi
}

# run_case NAME WHEN KEYS EXPECT
#   WHEN    before: the keys are waiting before the command starts;
#           open:N: they come while the command is in the open of its Nth file;
#           -: no key is sent.
#   KEYS    the keys, as xdotool names them.
#   EXPECT  all: the walk completes, with its summary and status 0;
#           stop:K: the walk stops after K files, without a summary, status 1.
case_number=0
run_case() {
  local name=$1 when=$2 keys=$3 expect=$4
  local dir="$scratch/case$((case_number += 1))"
  mkdir "$dir"
  local command=$dravolin
  {
    echo "@echo off"
    case "$when" in
      before)
        # Wine's cmd runs the right side of "||" also after a success, so
        # the status is tested on a line of its own.
        echo "\"$(winpath "$keywait")\" \"$(winpath "$dir/ready")\" $(wc -w <<<"$keys") 2>\"$(winpath "$dir/keywait.err")\""
        echo "if errorlevel 1 exit /b 3"
        ;;
      open:*)
        command=$dravolin_pausing
        echo "set PAUSE_AT_OPEN=${when#open:}"
        echo "set PAUSE_MARKER=$(winpath "$dir/ready")"
        echo "set PAUSE_KEYS=$(wc -w <<<"$keys")"
        ;;
    esac
    echo "\"$(winpath "$exitcode")\" \"$(winpath "$command")\" \"$(winpath "$data")\\*.DAT\" >\"$(winpath "$dir/out")\" 2>\"$(winpath "$dir/err")\""
  } | sed 's/$/\r/' >"$dir/run.bat"

  timeout 60 "$wine" wineconsole cmd /c "$(winpath "$dir/run.bat")" >"$dir/console.log" 2>&1 &
  console_pid=$!
  if [ "$when" != - ]; then
    local window
    if ! wait_for_file "$dir/ready"; then
      fail "$name" "the command never got ready for the keys"
    elif ! window=$(find_window); then
      fail "$name" "no console window came up"
    else
      # shellcheck disable=SC2086 # one argument per key
      xdotool key --window "$window" $keys 2>"$dir/xdotool.log" ||
        fail "$name" "xdotool could not send the keys: $(cat "$dir/xdotool.log")"
    fi
  fi
  wait "$console_pid"
  local status=$?
  console_pid=
  if [ "$status" -eq 124 ]; then
    # Something hangs that should not: the other cases would hang as well.
    fail "$name" "the console did not end within 60 seconds"
    "$wineserver" -k 2>/dev/null
    exit 1
  fi
  if [ -s "$dir/keywait.err" ]; then
    fail "$name" "$(cat "$dir/keywait.err")"
    return
  fi

  # The first case, without keys, records the order of the walk.
  if [ -z "$order" ]; then
    order="$scratch/order"
    grep -a '^File ' "$dir/out" >"$order"
  fi
  local expected_out="$dir/expected.out" expected_err="$dir/expected.err"
  case "$expect" in
    all)
      {
        cat "$order"
        printf '\r\n'
        printf 'Files With No Users: %d\r\n' "${#names[@]}"
        printf 'Files With Users Active: 0\r\n'
        printf 'exit code 0\r\n'
      } >"$expected_out"
      : >"$expected_err"
      ;;
    stop:*)
      {
        head -n "${expect#stop:}" "$order"
        printf 'exit code 1\r\n'
      } >"$expected_out"
      printf 'Dravolin Terminated Early.\r\n' >"$expected_err"
      ;;
  esac
  if cmp -s "$dir/out" "$expected_out" && cmp -s "$dir/err" "$expected_err"; then
    echo "ok: $name"
  else
    fail "$name" "standard output and exit code, expected:" "$(show "$expected_out")" "got:" "$(show "$dir/out")" \
      "standard error, expected:" "$(show "$expected_err")" "got:" "$(show "$dir/err")"
  fi
}

run_case "no key: the walk completes" - "" all

# The order is the enumeration's; the lines themselves must be these.
for name in "${names[@]}"; do
  printf 'File %s has no users.\r\n' "$(winpath "$data/$name.DAT")"
done | sort >"$scratch/expected-files"
if ! sort "$order" | cmp -s - "$scratch/expected-files"; then
  fail "the files of the walk" "expected:" "$(show "$scratch/expected-files")" "got:" "$(show "$order")"
  exit 1
fi

run_case "Esc waiting before the first file" before "Escape" stop:0
run_case "two other keys ahead of Esc: two more files" before "a b Escape" stop:2
# An arrow or editing key reaches the command as two codes, 0xE0 and the
# key's own. Wine's runtime drops function keys, which Windows gives as 0 and
# the key's own: here they are no key press at all.
run_case "keys of two codes ahead of Esc count as one key each" before "Down Home Escape" stop:2
run_case "keys of two codes alone are no Esc" before "Down F5" all
run_case "Esc during the walk: stops before the next file" open:3 "Escape" stop:3
run_case "other keys during the walk are dropped" open:3 "a Down F5" all

[ "$failures" -eq 0 ] || exit 1
