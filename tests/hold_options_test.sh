#!/usr/bin/env bash
# dravolin-hold's --help and --version: printed on standard output, status 0,
# and no wait for standard input, which here never ends. Only the first
# argument asks; later ones are files like any other.
#   hold_options_test.sh HOLDER VERSION
set -uo pipefail
holder=$(realpath "$1")
version=$2

scratch=$(mktemp -d /tmp/dravolin-hold-options.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# Standard input: a FIFO that this script keeps open for writing, so that a
# holder which waited for the end of its input would wait for ever. timeout
# turns such a hang into a failure (status 124) instead of a stuck CI run.
mkfifo "$scratch/input"
exec {never_ends}<>"$scratch/input"
input=$never_ends

help="Usage: dravolin-hold FILE...
       dravolin-hold --help | --version

Opens every FILE through the client library, as another user of the data
files would, and holds them open until standard input closes. Prints
\"ready\" once every file has been tried; a file that cannot be opened is
reported with its status, and the others are held all the same.
A file named --help or --version is written ./--help or ./--version.

Exit status:
  0  every file was held
  1  at least one file could not be opened
  2  no file was named
"

failures=0
# check ARGS OUT ERR STATUS: one case; ARGS is split on spaces.
check() {
  local args=$1 out=$2 err=$3 status=$4 got_status=0
  local argv=()
  read -r -a argv <<<"$args" || true
  (cd "$scratch" && timeout 60 "$holder" "${argv[@]}" <&"$input" >"$scratch/out" 2>"$scratch/err") || got_status=$?
  # $(...) would drop the trailing line feeds that are compared here.
  if ! cmp -s "$scratch/out" <(printf '%s' "$out") || ! cmp -s "$scratch/err" <(printf '%s' "$err") ||
    [ "$got_status" != "$status" ]; then
    echo "FAIL: dravolin-hold $args: status $got_status (expected $status)" >&2
    diff <(printf '%s' "$out") "$scratch/out" >&2
    diff <(printf '%s' "$err") "$scratch/err" >&2
    failures=$((failures + 1))
  fi
}

check "--help" "$help" "" 0
check "--help nothing.dat" "$help" "" 0
check "--version" "dravolin-hold $version
" "" 0
# Later on the command line they are names of files, and the holder waits for
# its input, which ends at once from here on.
exec {empty}</dev/null
input=$empty
check "./nothing.dat --help" "ready
" "dravolin-hold: cannot open ./nothing.dat: status 12
dravolin-hold: cannot open --help: status 12
" 1
check "" "" "usage: dravolin-hold FILE...
" 2

[ "$failures" -eq 0 ] || exit 1
echo "dravolin-hold options: all passed"
