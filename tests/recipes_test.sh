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
  chattr -R -i "$scratch/run" 2>/dev/null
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

# This build's programs, where another user may run them too.
bin=$scratch/bin
mkdir "$bin"
cp "$native/dravolin" "$native/dravolin-hold" "$bin/"
chmod -R a+rX "$bin"

root_only() {
  [ "$(id -u)" -eq 0 ] && return 0
  echo "SKIP: $1: needs root" >&2
  return 1
}

# archived ARCHIVE: what the archive holds, one member a line, sorted: its
# type as find prints it (f for a regular file) and its name.
archived() {
  local out=$scratch/archived
  rm -rf "$out"
  mkdir "$out"
  tar -xzf "$1" -C "$out" && (cd "$out" && find . -mindepth 1 -printf '%y %P\n' | sort)
}

# shell_row TITLE EXPECT DATA [USER] [BINDIR]: runs the shell recipe on the
# directory DATA. EXPECT is "backup" or "refuse". A backup must hold exactly
# the regular files named in $want (by default orders.dat and stock.dat).
# $expected sets the recipe's expected count, $cwd the directory that it
# starts in, $cdpath the CDPATH in its environment, and $stack its stack
# limit in KiB, which sets the limit on a command's arguments. $archive_dir
# is where the archive goes (by default a new directory of the row's); a
# data.tgz there before the row is the last good archive, which a refusal
# must leave as it was, byte for byte, with nothing beside it. With $reader
# set, the recipe's output goes to a pipe instead, whose reader's process id
# is written to the file $reader.
shell_row() {
  local title=$1 expect=$2 data=$3 user=${4:-} bindir=${5:-$bin}
  local run=$scratch/run
  rm -rf "$run"
  mkdir -m 777 "$run"
  local at=${archive_dir:-$run}
  local last=''
  [ ! -e "$at/data.tgz" ] || last=$(md5sum <"$at/data.tgz")
  printf '%s\n' "$shell_recipe" >"$run/backup.sh"
  set_value "$run/backup.sh" '^PATH=' "PATH=$bindir:$PATH" || return
  set_value "$run/backup.sh" '^data=' "data=$data" || return
  set_value "$run/backup.sh" '^expected=' "expected=${expected:-0}" || return
  set_value "$run/backup.sh" '^archive=' "archive=$at/data.tgz" || return
  local as=()
  [ -z "$user" ] || as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
  local shell=(sh "$run/backup.sh")
  [ -z "${stack:-}" ] || shell=(sh -c "ulimit -s $stack && exec sh $run/backup.sh")
  local status=0
  if [ -n "${reader:-}" ]; then
    # Standard output and error go to a pipe, read by a process whose id is
    # in the file $reader, so that a stand-in can end it.
    mkfifo "$run/pipe"
    cat "$run/pipe" >"$run/out" &
    echo $! >"$reader"
    (cd "${cwd:-$run}" && env ${cdpath:+"CDPATH=$cdpath"} "${as[@]}" "${shell[@]}") \
      >"$run/pipe" 2>&1 </dev/null || status=$?
    wait
    : >"$run/err"
  else
    (cd "${cwd:-$run}" && env ${cdpath:+"CDPATH=$cdpath"} "${as[@]}" "${shell[@]}") \
      >"$run/out" 2>"$run/err" </dev/null || status=$?
  fi
  if [ -n "$(find "$at" -maxdepth 1 -name 'data.tgz.??????' -print -quit)" ]; then
    fail "shell recipe, $title: a new archive was left beside the archive"
  fi
  case $expect in
  backup)
    if [ "$status" -ne 0 ] || [ ! -s "$at/data.tgz" ]; then
      fail "shell recipe, $title: no backup (status $status)"
      cat "$run/err" >&2
      return
    fi
    local name
    if [ "$(stat -c %a "$at/data.tgz")" != 600 ]; then
      fail "shell recipe, $title: the archive may be read by others ($(stat -c %a "$at/data.tgz"))"
    fi
    if [ "$(archived "$at/data.tgz")" != "$(for name in ${want:-orders.dat stock.dat}; do echo "f $name"; done | sort)" ]; then
      fail "shell recipe, $title: the archive does not hold exactly: ${want:-orders.dat stock.dat}"
      archived "$at/data.tgz" >&2
    fi
    ;;
  refuse)
    # 1 only while a file is in use: a loop tries again on 1 alone.
    local now=''
    [ ! -e "$at/data.tgz" ] || now=$(md5sum <"$at/data.tgz")
    # A reader that went away took the reason with it.
    if [ "$status" -eq 0 ] || [ "$now" != "$last" ] || { [ -z "${reader:-}" ] && ! grep -q '^not backing up: ' "$run/err"; } ||
      { [ "$status" -eq 1 ] && [ "${busy:-}" != 1 ]; } || { [ "$status" -ne 1 ] && [ "${busy:-}" = 1 ]; }; then
      fail "shell recipe, $title: did not refuse as it should (status $status)"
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
expected=2 shell_row "all files free, as many as expected" backup "$data"

hold "$bin/dravolin-hold" "$data/orders.dat"
busy=1 shell_row "a file held" refuse "$data"
release

expected=3 shell_row "a file fewer than expected" refuse "$data"

# Another backup of the same archive running: it holds the lock.
mkdir -p "$scratch/locked"
exec 8>>"$scratch/locked/data.tgz.lock"
flock 8
archive_dir=$scratch/locked shell_row "another backup of the archive running" refuse "$data"
exec 8>&-

lay_out "$data" ORDERS.DAT STOCK.DAT
hold "$bin/dravolin-hold" "$data/ORDERS.DAT"
shell_row "a pattern in the wrong case" refuse "$data"
release

shell_row "a missing directory" refuse "$scratch/nowhere"

# One file free, one whose path is too long to be examined (11): only the
# "Unable to" line tells them apart from a directory of one free file. Its
# name is as long as a name may be, so that its path is too long even
# relative to its own directory ("./" and the name).
long=$(printf 'L%.0s' {1..251}).dat
lay_out "$data" orders.dat "$long"
shell_row "a path too long to examine (11)" refuse "$data"

# A command that does not start, as one not found on PATH: 127.
mkdir "$scratch/unstarted"
printf '#!/bin/sh\necho "dravolin: not found" >&2\nexit 127\n' >"$scratch/unstarted/dravolin"
chmod 755 "$scratch/unstarted/dravolin"
lay_out "$data" orders.dat stock.dat
shell_row "a command that does not start (127)" refuse "$data" "" "$scratch/unstarted"

# A directory named like a data file, with a held file in it. The command
# skips directories, so nothing in it was examined.
lay_out "$data" orders.dat stock.dat
mkdir "$data/folder.dat"
printf 'data' >"$data/folder.dat/held.dat"
hold "$bin/dravolin-hold" "$data/folder.dat/held.dat"
shell_row "a directory named like a data file, a held file in it" refuse "$data"
release

# Names that the shell expanded and that hold a wildcard: "a*.dat" given as
# a pattern would also match ab.dat, and the count of answers would match
# the count of names while a directory went unexamined.
lay_out "$data" 'a*.dat' ab.dat
mkdir "$data/zz.dat"
expected=3 shell_row "a name holding *, and a directory named like a data file" refuse "$data"

# The shell's * leaves dot files out, the command's own * does not: what is
# archived must be what was examined, no more and no less.
lay_out "$data" orders.dat stock.dat .hidden.dat
expected=2 shell_row "a dot file beside the data files" backup "$data"
lay_out "$data" .hidden.dat
shell_row "a dot file alone" refuse "$data"

# A symbolic link to a file: the command examines the file, so the archive
# must hold the file, not the link.
lay_out "$scratch/elsewhere" linked.dat
lay_out "$data" orders.dat stock.dat
ln -s "$scratch/elsewhere/linked.dat" "$data/link.dat"
want="link.dat orders.dat stock.dat" shell_row "a symbolic link to a file" backup "$data"

# stand_in_after NAME TOOL ACTION: a directory $scratch/NAME to put first on
# a row's PATH, with this build's dravolin and a stand-in for TOOL (which may
# be dravolin) that runs the real one, then the shell text ACTION, and ends
# with the real status.
stand_in_after() {
  local dir=$scratch/$1 real
  mkdir "$dir"
  if [ "$2" = dravolin ]; then
    real=$bin/dravolin
  else
    real=$(command -v "$2")
    ln -s "$bin/dravolin" "$dir/dravolin"
  fi
  # shellcheck disable=SC2016 # expanded by the stand-in
  printf '#!/bin/sh\n"%s" "$@"\nstatus=$?\n%s\nexit $status\n' "$real" "$3" >"$dir/$2"
  chmod 755 "$dir/$2"
}

# A data file that turns up just after the probe, made by a stand-in for
# the command that runs the real one first: it was never examined.
stand_in_after late dravolin "printf data >'$data/late.dat'"
lay_out "$data" orders.dat stock.dat
shell_row "a data file created just after the probe" backup "$data" "" "$scratch/late"

# Rows of what happens between the first look and the archive taking the
# last one's place. Each must leave the last good archive as it was (or,
# once the new one is in place, end with 0), and no new archive beside it.
mkdir "$scratch/kept"
lay_out "$data" orders.dat stock.dat
(cd "$data" && tar -czf "$scratch/kept/data.tgz" orders.dat)

# A file that a program opens after the first look and still has open once
# the archive is written: a stand-in answers the first look as it was, all
# free, and hands every later one to the real command.
mkdir "$scratch/second"
# shellcheck disable=SC2016 # expanded by the stand-in
printf '#!/bin/sh\n[ -e "%s/looked" ] || { : >"%s/looked"; exit 0; }\nexec "%s/dravolin" "$@"\n' \
  "$scratch/second" "$scratch/second" "$bin" >"$scratch/second/dravolin"
chmod 755 "$scratch/second/dravolin"
hold "$bin/dravolin-hold" "$data/orders.dat"
archive_dir=$scratch/kept busy=1 \
  shell_row "a file opened after the first look, still open once archived" refuse "$data" "" "$scratch/second"
release

# A data file replaced by a rename once tar has read it, as a rebuild puts
# its new file in place: the second look examines the new file, and the
# archive holds the old one, which a program may still have open.
stand_in_after replaced tar "printf rebuilt >'$data/orders.new' && mv '$data/orders.new' '$data/orders.dat'"
archive_dir=$scratch/kept busy=1 \
  shell_row "a data file replaced by a rename while the archive is written" refuse "$data" "" "$scratch/replaced"
lay_out "$data" orders.dat stock.dat

# A data file replaced by a rename just after the first look, as a rebuild
# puts the new file it still writes in place: tar reads a file that no
# look has examined while it was open.
stand_in_after renamed dravolin "[ -e '$scratch/renamed/looked' ] || { : >'$scratch/renamed/looked'; printf rebuilt >'$data/orders.new'; mv '$data/orders.new' '$data/orders.dat'; }"
archive_dir=$scratch/kept busy=1 \
  shell_row "a data file replaced by a rename just after the first look" refuse "$data" "" "$scratch/renamed"
lay_out "$data" orders.dat stock.dat

# A lock file that cannot be opened, here a directory in its place: that is
# no other backup running, and the script must say so itself.
mkdir -p "$scratch/unlockable/data.tgz.lock"
archive_dir=$scratch/unlockable shell_row "a lock file that cannot be opened" refuse "$data"

# Stopped by SIGTERM once the archive is written, and again just after it
# has taken the last one's place: the first refuses, the second backed up.
stand_in_after stopped tar 'kill -TERM "$PPID"'
archive_dir=$scratch/kept shell_row "stopped by SIGTERM while the archive is written" refuse "$data" "" "$scratch/stopped"
rm -rf "$scratch/placed-at"
mkdir "$scratch/placed-at"
cp -p "$scratch/kept/data.tgz" "$scratch/placed-at/"
stand_in_after placed mv 'kill -TERM "$PPID"'
archive_dir=$scratch/placed-at shell_row "stopped by SIGTERM just after the archive took its place" backup "$data" "" "$scratch/placed"

# A stop while a refusal cleans up after itself: tar fails, and a stand-in
# for rm, which removes the new archive, sends SIGTERM. The script refused,
# and must not end with 0 because its new archive is gone.
stand_in_after cleaning rm 'kill -TERM "$PPID"'
printf '#!/bin/sh\nexit 2\n' >"$scratch/cleaning/tar"
chmod 755 "$scratch/cleaning/tar"
archive_dir=$scratch/kept shell_row "stopped by SIGTERM while a refusal removes its new archive" refuse "$data" "" "$scratch/cleaning"

# Output to a pipe whose reader goes away once tar has read the files, as
# when the script's output goes to head: the second look cannot write its
# report, and nothing may end the script with its new archive left behind.
stand_in_after piped tar "kill \"\$(cat '$scratch/reader')\"; while kill -0 \"\$(cat '$scratch/reader')\" 2>/dev/null; do sleep 0.01; done"
archive_dir=$scratch/kept reader=$scratch/reader \
  shell_row "output to a pipe whose reader goes away while the archive is written" refuse "$data" "" "$scratch/piped"

# A data directory given relative to the working directory, with a CDPATH
# that holds a directory of the same name: the recipe must archive the
# directory that it examined.
lay_out "$scratch/decoy/data" decoy.dat
lay_out "$data" orders.dat stock.dat
cwd=$scratch cdpath=$scratch/decoy shell_row "a relative directory, with CDPATH set" backup data

# Names beyond the limit on a command's arguments, which a stack limit of
# 256 KiB sets at 128 KiB: every file is free, but no program can be given
# the whole list.
# shellcheck disable=SC2046 # one word a name
lay_out "$data" $(for i in $(seq 1000); do printf 'n%04d%0196d.dat ' "$i" 0; done)
stack=256 shell_row "names beyond the limit on arguments" refuse "$data"

# Stand-ins for the command that print the summary of a clean run and end
# with a status that says otherwise: the status decides, not the text.
stand_in() {
  local dir=$scratch/$1
  mkdir "$dir"
  cat >"$dir/dravolin" <<EOF
#!/bin/sh
printf 'Printing Summary Only...\r\n' >&2
${3:+echo '$3' >&2}
printf '\nFiles With No Users: 2\nFiles With Users Active: 0\n'
exit $2
EOF
  chmod 755 "$dir/dravolin"
}
lay_out "$data" orders.dat stock.dat
stand_in failing 1
busy=1 shell_row "a clean summary, but the exit status 1" refuse "$data" "" "$scratch/failing"
stand_in noting 2 'Unable to Search ./*.dat - Permission denied'
shell_row "a clean summary and an Unable to line, with the exit status 2" refuse "$data" "" "$scratch/noting"

# The archive's file system too full for the new archive, beside the last
# good one: tar fails part-way, and the last good archive must stay whole.
if root_only "shell recipe, a full file system"; then
  mkdir "$scratch/full"
  if mount -t tmpfs -o size=256k tmpfs "$scratch/full"; then
    mounted=$scratch/full
    chmod 777 "$scratch/full"
    big=$scratch/big
    lay_out "$big" orders.dat stock.dat
    (cd "$big" && tar -czf "$scratch/full/data.tgz" orders.dat)
    head -c 1048576 /dev/urandom >"$big/stock.dat"
    archive_dir=$scratch/full shell_row "an archive too large for its file system" refuse "$big"
    umount "$mounted" && mounted=
  else
    fail "could not mount a tmpfs on $scratch/full"
  fi
fi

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
elif [ ! -f "$win32/stand-in.exe" ]; then
  fail "the Windows build in $win32 has no stand-in.exe: build it again"
else
  export WINEPREFIX=$win32/wineprefix WINEARCH=win32 WINEDEBUG=-all
  winpath() { printf 'Z:%s' "${1//\//\\}"; }
  # What a stand-in prints for the command: the summary of a clean run.
  clean_summary=$'\r\nFiles With No Users: 2\r\nFiles With Users Active: 0\r\n'
  # wait_for FILE: waits until FILE is there, two minutes at most.
  wait_for() {
    for _ in $(seq 1200); do
      [ -e "$1" ] && return
      sleep 0.1
    done
  }

  # The command beside its client library, and the command alone.
  mkdir "$scratch/win" "$scratch/win-alone"
  cp "$win32/dravolin.exe" "$win32/wbtrv32.dll" "$scratch/win/"
  cp "$win32/dravolin.exe" "$scratch/win-alone/"

  # batch_row TITLE EXPECT DATA DIR: runs the batch recipe on the directory
  # DATA, in DIR, where cmd finds the command. EXPECT is "backup", "refuse",
  # or "failed" for a copy that failed. A backup must hold exactly ORDERS.DAT
  # and STOCK.DAT, with nothing left beside it; after a refusal or a failed
  # copy the last backup, if $run/backup was there before the row (see
  # $keep), must be as it was. $winepath puts a directory first on the PATH,
  # $backup_at is another BACKUP, and $message the pattern of the line that
  # a refusal must print.
  batch_row() {
    local title=$1 expect=$2 data=$3 dir=$4
    local run=$scratch/run
    [ -n "${keep:-}" ] || rm -rf "$run"
    mkdir -p "$run"
    local last=''
    [ ! -d "$run/backup" ] || last=$(cd "$run/backup" && find . -type f -exec md5sum {} + | sort)
    # Saved with CRLF line ends, as a Windows editor saves it.
    printf '%s\n' "$batch_recipe" | sed 's/$/\r/' >"$run/backup.bat"
    set_value "$run/backup.bat" '^set "DATA=' "set \"DATA=$(winpath "$data")\""$'\r' || return
    set_value "$run/backup.bat" '^set "BACKUP=' "set \"BACKUP=${backup_at:-$(winpath "$run/backup")}\""$'\r' || return
    set_value "$run/backup.bat" '^set "TRIES=' $'set "TRIES=2"\r' || return
    set_value "$run/backup.bat" '^set "WAIT=' $'set "WAIT=1"\r' || return
    local status=0
    (cd "$dir" && env ${winepath:+"WINEPATH=$winepath"} ${stale_code:+"ERRORLEVEL=$stale_code"} "$wine" cmd /c "$(winpath "$run/backup.bat")") \
      >"$run/out" 2>"$run/err" </dev/null || status=$?
    local now=''
    [ ! -d "$run/backup" ] || now=$(cd "$run/backup" && find . -type f -exec md5sum {} + | sort)
    case $expect in
    backup)
      if [ "$status" -ne 0 ] || [ "$(find "$run/backup" -mindepth 1 -printf '%P\n' 2>&1 | sort | tr '\n' ' ')" != "ORDERS.DAT STOCK.DAT " ] ||
        [ -e "$run/backup.new" ] || [ -e "$run/backup.lock" ]; then
        fail "batch recipe, $title: no backup (status $status)"
        cat "$run/out" "$run/err" >&2
      fi
      ;;
    refuse | failed)
      local said=${message:-'^Not backing up: '}
      [ "$expect" = refuse ] || said='^Not backed up: the copy failed'
      # A copy that failed may leave what it could not remove.
      if [ "$status" -eq 0 ] || [ "$now" != "$last" ] || ! grep -q "$said" "$run/out" ||
        { [ "$expect" = refuse ] && [ -e "$run/backup.new" ]; }; then
        fail "batch recipe, $title: did not refuse as it should (status $status)"
        cat "$run/out" "$run/err" >&2
      fi
      ;;
    esac
  }

  lay_out "$data" ORDERS.DAT STOCK.DAT
  batch_row "all files free" backup "$data" "$scratch/win"
  # Again, over the backup just made, with one file changed: the new copy
  # takes the old one's place.
  printf 'changed' >"$data/ORDERS.DAT"
  keep=1 batch_row "all files free, over the last backup" backup "$data" "$scratch/win"
  if [ "$(cat "$scratch/run/backup/ORDERS.DAT")" != changed ] || [ "$(cat "$scratch/run/backup.old/ORDERS.DAT")" != data ]; then
    fail "batch recipe, all files free, over the last backup: the backup is not the new copy, or the one before it is gone"
  fi
  hold "$wine" "$win32/dravolin-hold.exe" "$(winpath "$data/ORDERS.DAT")"
  keep=1 batch_row "a file held, beside the last backup" refuse "$data" "$scratch/win"
  # A report file that cannot be written, as an earlier recipe kept in
  # %TEMP%: cmd would not run a command whose output goes there, and the
  # exit code of the command before it, 0, would stand.
  report=$WINEPREFIX/drive_c/users/$(id -un)/Temp/dravolin-report.txt
  mkdir -p "$(dirname "$report")"
  rm -f "$report"
  mkdir "$report"
  batch_row "a file held, and a report file that cannot be written" refuse "$data" "$scratch/win"
  rmdir "$report"
  # A variable named ERRORLEVEL, as a calling batch file may set to "reset"
  # it: it would stand for every exit code that the recipe reads. (The
  # shell's variable has another name: Windows would take "errorlevel" for
  # the same variable.)
  stale_code=0 batch_row "a file held, and a variable ERRORLEVEL=0" refuse "$data" "$scratch/win"
  release

  # A backup stopped between its two moves left the last backup as .old
  # alone: the next backup keeps it until the new one is in place.
  rm -rf "$scratch/run"
  mkdir -p "$scratch/run/backup.old"
  printf 'last' >"$scratch/run/backup.old/ORDERS.DAT"
  keep=1 batch_row "a last backup left as .old by a stopped run" backup "$data" "$scratch/win"
  if [ "$(cat "$scratch/run/backup.old/ORDERS.DAT" 2>&1)" != last ]; then
    fail "batch recipe, a last backup left as .old by a stopped run: it is gone"
  fi

  # A backup folder on a drive that is not there: its lock folder cannot be
  # made, which is no other backup running.
  backup_at='Q:\BACKUP\DATA' message='^Not backing up: the folder "Q:\\BACKUP\\DATA.lock" cannot be made' \
    batch_row "a backup folder on a drive that is not there" refuse "$data" "$scratch/win"

  # Another backup running: its lock folder stands.
  mkdir "$scratch/run/backup.lock"
  keep=1 batch_row "another backup running" refuse "$data" "$scratch/win"
  [ -d "$scratch/run/backup.lock" ] || fail "batch recipe, another backup running: its lock was removed"
  rmdir "$scratch/run/backup.lock"


  # A folder whose name holds "&": set DATA=D:\R&D would set D:\R and run D.
  lay_out "$scratch/R&D" ORDERS.DAT STOCK.DAT
  lay_out "$scratch/R" ORDERS.DAT STOCK.DAT
  hold "$wine" "$win32/dravolin-hold.exe" "$(winpath "$scratch/R&D/ORDERS.DAT")"
  batch_row "a folder named R&D, a file held in it" refuse "$scratch/R&D" "$scratch/win"
  release

  # A copy that fails: where the new folder would go stands a folder that
  # nothing may change (immutable), as a full or broken disk would refuse.
  lay_out "$data" ORDERS.DAT STOCK.DAT
  mkdir "$scratch/run/backup.new"
  printf 'stale' >"$scratch/run/backup.new/ORDERS.DAT"
  if root_only "batch recipe, a copy that fails" && chattr +i "$scratch/run/backup.new/ORDERS.DAT" "$scratch/run/backup.new"; then
    keep=1 batch_row "a copy that fails, beside the last backup" failed "$data" "$scratch/win"
    chattr -i "$scratch/run/backup.new" "$scratch/run/backup.new/ORDERS.DAT"
  else
    echo "SKIP: batch recipe, a copy that fails: no immutable files here" >&2
  fi
  rm -rf "$scratch/run/backup.new"

  # A file made after the first look, and held: a stand-in answers the first
  # look as it was then, all free, and waits; meanwhile a held file is moved
  # into the data folder, and the real command takes the stand-in's place
  # for every later look. The look after the copy must keep the copy out.
  late=$scratch/win-late
  mkdir "$late"
  cp "$win32/stand-in.exe" "$late/dravolin.exe"
  cp "$win32/dravolin.exe" "$late/real.exe"
  cp "$win32/wbtrv32.dll" "$late/"
  printf '%s' "$clean_summary" >"$late/dravolin.out"
  : >"$late/dravolin.wait"
  lay_out "$data" ORDERS.DAT STOCK.DAT
  lay_out "$scratch/aside" LATE.DAT
  hold "$wine" "$win32/dravolin-hold.exe" "$(winpath "$scratch/aside/LATE.DAT")"
  (
    wait_for "$late/dravolin.waiting"
    mv "$scratch/aside/LATE.DAT" "$data/LATE.DAT"
    mv "$late/real.exe" "$late/dravolin.exe"
    rm -f "$late/dravolin.wait"
  ) &
  mover=$!
  batch_row "a file made after the first look, and held" refuse "$data" "$late"
  # Done by now, unless the stand-in never ran.
  kill "$mover" 2>/dev/null
  wait "$mover"
  [ -e "$late/dravolin.waiting" ] || fail "batch recipe, a file made after the first look: the stand-in never ran"
  release
  rm -f "$data/LATE.DAT"

  # A file made after the first look and gone again before the second: it
  # was copied, and never examined. Two stand-ins answer the two looks as
  # they were, all free: the first in the recipe's folder, which is then
  # taken away, the second on the PATH. The copy with the file must go, and
  # the next try back up the data files alone.
  gone=$scratch/win-gone
  mkdir "$gone" "$gone/first" "$gone/later"
  for look in first later; do
    cp "$win32/stand-in.exe" "$gone/$look/dravolin.exe"
    printf '%s' "$clean_summary" >"$gone/$look/dravolin.out"
    : >"$gone/$look/dravolin.wait"
  done
  lay_out "$data" ORDERS.DAT STOCK.DAT
  (
    wait_for "$gone/first/dravolin.waiting"
    printf 'half written' >"$data/TMP1.DAT"
    rm "$gone/first/dravolin.exe" "$gone/first/dravolin.wait"
    wait_for "$gone/later/dravolin.waiting"
    rm "$data/TMP1.DAT" "$gone/later/dravolin.wait"
  ) &
  mover=$!
  winepath=$(winpath "$gone/later") batch_row "a file copied, and gone before the second look" backup "$data" "$gone/first"
  kill "$mover" 2>/dev/null
  wait "$mover"
  [ -e "$gone/later/dravolin.waiting" ] || fail "batch recipe, a file copied, and gone before the second look: the second look never ran"

  # A dravolin.cmd in the recipe's folder, as a wrapper may be: cmd would not
  # come back from a batch file run by name alone, and the recipe would end
  # with its code, 0, having backed up nothing.
  mkdir "$scratch/win-wrapped"
  printf '@"%s" %%*\r\n' "$(winpath "$scratch/win/dravolin.exe")" >"$scratch/win-wrapped/dravolin.cmd"
  winepath=$(winpath "$scratch/win") batch_row "a dravolin.cmd in the recipe's folder" backup "$data" "$scratch/win-wrapped"

  # A file held open in the backup before the last: .old cannot be removed,
  # and the last backup must not be moved into what is left of it.
  lay_out "$data" ORDERS.DAT STOCK.DAT
  rm -rf "$scratch/run"
  lay_out "$scratch/run/backup" ORDERS.DAT STOCK.DAT
  lay_out "$scratch/run/backup.old" ORDERS.DAT
  hold "$wine" "$win32/dravolin-hold.exe" "$(winpath "$scratch/run/backup.old/ORDERS.DAT")"
  keep=1 batch_row "a file held open in the backup before the last" failed "$data" "$scratch/win"
  release

  batch_row "no wbtrv32.dll" refuse "$data" "$scratch/win-alone"

  # A stand-in for the command that prints the summary of a clean run and
  # ends with the code of a program that Windows could not start: only the
  # test of the exit code tells.
  mkdir "$scratch/win-unstarted"
  cp "$win32/stand-in.exe" "$scratch/win-unstarted/dravolin.exe"
  printf '%s' "$clean_summary" >"$scratch/win-unstarted/dravolin.out"
  echo -1073741515 >"$scratch/win-unstarted/dravolin.status"
  batch_row "a clean summary, but the exit code -1073741515" refuse "$data" "$scratch/win-unstarted"

  batch_row "a missing directory" refuse "$scratch/nowhere" "$scratch/win"
  lay_out "$data" ORDERS.DAT "$long"
  batch_row "a path too long to examine (11)" refuse "$data" "$scratch/win"

  # A Unix-style find.exe first on PATH, as Cygwin, MSYS2 and Git's tools
  # install one: a recipe that ran it would read its exit code 1 as "no
  # such line". The recipe runs no find.
  mkdir "$scratch/unix-tools"
  cp "$win32/stand-in.exe" "$scratch/unix-tools/find.exe"
  printf "find: 'Unable to': No such file or directory\n" >"$scratch/unix-tools/find.err"
  echo 1 >"$scratch/unix-tools/find.status"
  winepath=$(winpath "$scratch/unix-tools") \
    batch_row "a path too long to examine (11), a Unix find first on PATH" refuse "$data" "$scratch/win"
fi

if [ "$failures" -ne 0 ]; then
  echo "recipes: $failures failed" >&2
  exit 1
fi
echo "recipes: all passed"
