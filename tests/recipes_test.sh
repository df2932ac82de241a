#!/usr/bin/env bash
# The backup recipes of README.md, taken from it as they stand and run against
# a table of situations: only when every data file is there and free may they
# back up. The shell recipe runs with this build's programs; the batch recipe
# runs under Wine's cmd with the Windows build's, where there is one. The
# manual page and the Windows README must carry the same recipes.
#
#   recipes_test.sh SOURCE_DIR NATIVE_BUILD_DIR [WIN32_BUILD_DIR WINE]
#
# The only change made to a recipe is what a user makes to it: the values of
# the settings at its top. Needs root for the rows that run as another user
# and mount a FUSE file system; without root those rows are skipped.
set -uo pipefail
source_dir=$(realpath "$1")
native=$(realpath "$2")
win32=${3:+$(realpath "$3")}
wine=${4:-}

scratch=$(mktemp -d /tmp/dravolin-recipes.XXXXXX)
chmod 755 "$scratch"
mounted=
holder_pid=
holder_in=
cleanup() {
  release
  [ -z "$mounted" ] || umount "$mounted" 2>/dev/null || umount -l "$mounted" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# recipe FILE NAME: the code block between the invisible markers
# "<!-- recipe: NAME -->" and "<!-- end of recipe -->", without its fences.
recipe() {
  awk -v start="<!-- recipe: $2 -->" '
    $0 == start { inside = 1; next }
    inside && $0 == "<!-- end of recipe -->" { exit }
    inside && /^```/ { next }
    inside { print }' "$1"
}

# set_value FILE PATTERN LINE: replaces the one line matching PATTERN (an
# extended regular expression) by LINE. A recipe whose setting is not found
# is a failure: it would run against the example's directories.
set_value() {
  local file=$1 pattern=$2 line=$3
  if [ "$(grep -cE "$pattern" "$file")" != 1 ]; then
    fail "no single line $pattern in the recipe $file"
    return 1
  fi
  # Through the environment, since awk -v would read backslashes as escapes.
  PATTERN=$pattern LINE=$line awk '$0 ~ ENVIRON["PATTERN"] { print ENVIRON["LINE"]; next } { print }' "$file" >"$file.new" &&
    mv "$file.new" "$file"
}

# hold [WINE_HOLDER] FILE...: holds the files open from another process until
# release, and waits until they are held.
hold() {
  coproc HOLDER { exec "$@" 2>&1; }
  # shellcheck disable=SC2153 # set by coproc
  holder_pid=$HOLDER_PID
  holder_in=${HOLDER[1]}
  # Wine may say something of its own first.
  local line='' said=''
  while read -r -t 120 line <&"${HOLDER[0]}"; do
    [ "${line%$'\r'}" = ready ] && return 0
    said+="$line "
  done
  fail "the holder $1 did not get ready: $said"
}

release() {
  [ -n "$holder_pid" ] || return 0
  eval "exec $holder_in>&-"
  wait "$holder_pid" 2>/dev/null
  holder_pid=
}

# ---------------------------------------------------------------------------
# The same recipes in every document.

readme=$source_dir/README.md
shell_recipe=$(recipe "$readme" backup.sh)
batch_recipe=$(recipe "$readme" backup.bat)
[ -n "$shell_recipe" ] || fail "README.md has no recipe backup.sh"
[ -n "$batch_recipe" ] || fail "README.md has no recipe backup.bat"

# The manual page, its troff escapes undone: the shell recipe as one block.
manual=$(sed -e 's/\\(aq/'"'"'/g' -e 's/\\e/\\/g' -e 's/\\-/-/g' -e 's/\\&//g' "$source_dir/man/dravolin.1")
[[ $manual == *"$shell_recipe"* ]] || fail "man/dravolin.1 does not hold the shell recipe of README.md"

# The Windows README: the batch recipe indented by two spaces.
windows_readme=$(tr -d '\r' <"$source_dir/packaging/README-windows.txt")
[[ $windows_readme == *"$(sed 's/^./  &/' <<<"$batch_recipe")"* ]] ||
  fail "packaging/README-windows.txt does not hold the batch recipe of README.md"

# ---------------------------------------------------------------------------
# The shell recipe, on Linux.

# This build's programs, where another user may run them too; and the command
# alone, without its client library.
bin=$scratch/bin
mkdir "$bin" "$scratch/alone"
cp "$native/dravolin" "$native/libdravolin-client.so" "$native/dravolin-hold" "$bin/"
cp "$native/dravolin" "$scratch/alone/"
chmod -R a+rX "$bin" "$scratch/alone"

root_only() {
  [ "$(id -u)" -eq 0 ] && return 0
  echo "SKIP: $1: needs root" >&2
  return 1
}

# shell_row TITLE EXPECT DATA [USER] [BINDIR]: runs the shell recipe on the
# directory DATA. EXPECT is "backup" or "refuse".
shell_row() {
  local title=$1 expect=$2 data=$3 user=${4:-} bindir=${5:-$bin}
  local run=$scratch/run
  rm -rf "$run"
  mkdir -m 777 "$run"
  printf '%s\n' "$shell_recipe" >"$run/backup.sh"
  set_value "$run/backup.sh" '^data=' "data=$data" || return
  set_value "$run/backup.sh" '^expected=' "expected=${expected:-0}" || return
  set_value "$run/backup.sh" '^archive=' "archive=$run/data.tgz" || return
  local as=()
  [ -z "$user" ] || as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
  local status=0
  (cd "$run" && env PATH="$bindir:$PATH" "${as[@]}" sh backup.sh) >"$run/out" 2>"$run/err" </dev/null || status=$?
  case $expect in
  backup)
    if [ "$status" -ne 0 ] || [ ! -s "$run/data.tgz" ]; then
      fail "shell recipe, $title: no backup (status $status)"
      cat "$run/err" >&2
    fi
    ;;
  refuse)
    if [ "$status" -eq 0 ] || [ -e "$run/data.tgz" ] || ! grep -q '^not backing up: ' "$run/err"; then
      fail "shell recipe, $title: did not refuse (status $status)"
      cat "$run/err" >&2
    fi
    ;;
  esac
}

# lay_out DIR NAME...: a data directory of root's with those files.
lay_out() {
  local dir=$1
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  local name
  for name in "$@"; do printf 'data' >"$dir/$name"; done
  chmod -R a+rX "$dir"
}

data=$scratch/data

lay_out "$data" orders.dat stock.dat
shell_row "all files free" backup "$data"
tar -tzf "$scratch/run/data.tgz" | sort | tr '\n' ' ' | grep -qx 'orders.dat stock.dat ' ||
  fail "shell recipe, all files free: the archive does not hold the two files"
expected=2 shell_row "all files free, as many as expected" backup "$data"

hold "$bin/dravolin-hold" "$data/orders.dat"
shell_row "a file held" refuse "$data"
release

expected=3 shell_row "a file fewer than expected" refuse "$data"

lay_out "$data" ORDERS.DAT STOCK.DAT
hold "$bin/dravolin-hold" "$data/ORDERS.DAT"
shell_row "a pattern in the wrong case" refuse "$data"
release

shell_row "a missing directory" refuse "$scratch/nowhere"

# One file free, one whose path is too long to be examined (11): only the
# "Unable to" line tells them apart from a directory of one free file.
long=$(printf 'L%.0s' {1..230}).dat
lay_out "$data" orders.dat "$long"
shell_row "a path too long to examine (11)" refuse "$data"

lay_out "$data" orders.dat stock.dat
shell_row "no client library (127)" refuse "$data" "" "$scratch/alone"

# Files of root's, free, examined by a user who may not tell: 94.
if root_only "shell recipe, files the user may not examine"; then
  shell_row "files the user may not examine (94)" refuse "$data" nobody
fi

# A FUSE mount of the data directory, one file held beside the mount: 96.
if [ ! -e /dev/fuse ]; then
  echo "SKIP: shell recipe, files on a FUSE mount: this machine has no /dev/fuse" >&2
elif root_only "shell recipe, files on a FUSE mount"; then
  mkdir "$scratch/mnt"
  if bindfs "$data" "$scratch/mnt"; then
    mounted=$scratch/mnt
    hold "$bin/dravolin-hold" "$data/orders.dat"
    shell_row "files on a FUSE mount (96)" refuse "$scratch/mnt"
    release
    umount "$mounted" && mounted=
  else
    fail "bindfs could not mount $data"
  fi
fi

# ---------------------------------------------------------------------------
# The batch recipe, under Wine's cmd.

if [ -z "$win32" ] || [ ! -x "$wine" ] || [ ! -f "$win32/dravolin.exe" ] || [ ! -f "$win32/wineprefix/system.reg" ]; then
  echo "SKIP: the batch recipe: no Windows build with its Wine prefix, or no wine" >&2
else
  export WINEPREFIX=$win32/wineprefix WINEARCH=win32 WINEDEBUG=-all
  winpath() { printf 'Z:%s' "${1//\//\\}"; }

  # The command beside its client library, and the command alone.
  mkdir "$scratch/win" "$scratch/win-alone"
  cp "$win32/dravolin.exe" "$win32/wbtrv32.dll" "$scratch/win/"
  cp "$win32/dravolin.exe" "$scratch/win-alone/"

  # batch_row TITLE EXPECT DATA DIR: runs the batch recipe on the directory
  # DATA, in DIR, where cmd finds the command.
  batch_row() {
    local title=$1 expect=$2 data=$3 dir=$4
    local run=$scratch/run
    rm -rf "$run"
    mkdir "$run"
    # Saved with CRLF line ends, as a Windows editor saves it.
    printf '%s\n' "$batch_recipe" | sed 's/$/\r/' >"$run/backup.bat"
    set_value "$run/backup.bat" '^set DATA=' "set DATA=$(winpath "$data")"$'\r' || return
    set_value "$run/backup.bat" '^set BACKUP=' "set BACKUP=$(winpath "$run/backup")"$'\r' || return
    set_value "$run/backup.bat" '^set TRIES=' $'set TRIES=2\r' || return
    set_value "$run/backup.bat" '^set WAIT=' $'set WAIT=1\r' || return
    local status=0
    (cd "$dir" && "$wine" cmd /c "$(winpath "$run/backup.bat")") >"$run/out" 2>"$run/err" </dev/null || status=$?
    case $expect in
    backup)
      if [ "$status" -ne 0 ] || [ ! -f "$run/backup/ORDERS.DAT" ] || [ ! -f "$run/backup/STOCK.DAT" ]; then
        fail "batch recipe, $title: no backup (status $status)"
        cat "$run/out" "$run/err" >&2
      fi
      ;;
    refuse)
      if [ "$status" -eq 0 ] || [ -e "$run/backup" ] || ! grep -q '^Not backing up: ' "$run/out"; then
        fail "batch recipe, $title: did not refuse (status $status)"
        cat "$run/out" "$run/err" >&2
      fi
      ;;
    esac
  }

  lay_out "$data" ORDERS.DAT STOCK.DAT
  batch_row "all files free" backup "$data" "$scratch/win"
  hold "$wine" "$win32/dravolin-hold.exe" "$(winpath "$data/ORDERS.DAT")"
  batch_row "a file held" refuse "$data" "$scratch/win"
  release
  batch_row "no wbtrv32.dll" refuse "$data" "$scratch/win-alone"
  batch_row "a missing directory" refuse "$scratch/nowhere" "$scratch/win"
  lay_out "$data" ORDERS.DAT "$long"
  batch_row "a path too long to examine (11)" refuse "$data" "$scratch/win"
fi

if [ "$failures" -ne 0 ]; then
  echo "recipes: $failures failed" >&2
  exit 1
fi
echo "recipes: all passed"
