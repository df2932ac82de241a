#!/usr/bin/env bash
# The Windows command's name table in one ANSI code page, under Wine.
#
# names_win32.sh CODE-PAGE LOCALE NAMES-TEST.EXE
#
# Wine takes its ANSI code page from LANG, so the locale must exist: it is
# built here with localedef (Debian package locales) into the build tree and
# found through LOCPATH, whatever the machine has installed. Each code page
# has a Wine prefix of its own beside the test program, made by the first
# run that needs it. Ends with the test's status, or 77 (skipped) when the
# locale cannot be built.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: names_win32.sh CODE-PAGE LOCALE NAMES-TEST.EXE" >&2
  exit 2
fi
code_page=$1 locale=$2 test=$3
build=$(cd "$(dirname "$test")" && pwd)
locales=$build/locales
if [ ! -e "$locales/$locale.UTF-8/LC_CTYPE" ]; then
  mkdir -p "$locales"
  if ! command -v localedef >/dev/null || [ ! -e "/usr/share/i18n/locales/$locale" ]; then
    echo "skipped: cannot build the locale $locale.UTF-8 (scripts/test-win32 installs the package locales)"
    exit 77
  fi
  localedef -c -i "$locale" -f UTF-8 "$locales/$locale.UTF-8" || true
  [ -e "$locales/$locale.UTF-8/LC_CTYPE" ] || { echo "localedef made no $locale.UTF-8" >&2; exit 1; }
fi

unset LC_ALL LC_CTYPE LANGUAGE
export LOCPATH=$locales LANG=$locale.UTF-8
export WINEPREFIX=$build/wineprefix-$code_page WINEARCH=win32 WINEDEBUG=-all
export DRAVOLIN_CODE_PAGE=$code_page
wine=${WINE:-wine}
wineserver=${WINESERVER:-wineserver}
# Two Unix names that are not valid UTF-8, which Wine lists as one and the
# same name, each with a link under a name that can be opened: the test
# finds them through DRAVOLIN_UNIX_NAMES, as a path on Wine's drive Z:.
unix_names=$(mktemp -d "${TMPDIR:-/tmp}/dravolin-unix-names.XXXXXX")
mkdir "$unix_names/T" "$unix_names/H"
touch "$unix_names/T/"$'\xff'.DAT "$unix_names/T/"$'\xfe'.DAT
ln "$unix_names/T/"$'\xff'.DAT "$unix_names/H/ff.DAT"
ln "$unix_names/T/"$'\xfe'.DAT "$unix_names/H/fe.DAT"
export DRAVOLIN_UNIX_NAMES="Z:${unix_names//\//\\}"

# Nothing of the run outlives it: the Wine server lingers a few seconds after
# its last program.
trap 'timeout 60 "$wineserver" -w 2>/dev/null || "$wineserver" -k 2>/dev/null || true; rm -rf "$unix_names"' EXIT

if [ ! -e "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot -i >/dev/null 2>&1
  "$wineserver" -w
fi
"$wine" "$test"
