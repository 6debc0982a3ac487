#!/usr/bin/env bash
# Unpacks Debian's source package of a library that Debian ships no mingw-w64 build of, for the
# static build the .exe links.
#
#   scripts/debian-source.sh SOURCE_PACKAGE DEV_PACKAGE DEST_DIR
#
# The archive is the one this machine installs from (its deb lines, as a private deb-src list:
# the machine's own lists and caches stay as they are), and apt checks the signature chain. The
# version is the one the Linux build uses (the installed DEV_PACKAGE) when the archive still has
# it, else the newest Debian revision of the same upstream version it has (a later update of the
# same release). Prints the unpacked folder.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 SOURCE_PACKAGE DEV_PACKAGE DEST_DIR" >&2; exit 2; }
src=$1 dev=$2 dest=$3
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
state="$dest/apt"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial"

linux_version=$(dpkg-query -W -f='${Version}' "$dev")
upstream=${linux_version#*:}
upstream=${upstream%-*}

# The archives and suites apt installs from, as deb-src lines.
apt-cache policy | awk '/^ *[0-9]+ https?:/ { split($3, s, "/"); print $2, s[1], s[2] }' | sort -u |
  while read -r uri suite component; do
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite $component"
  done >"$state/sources.list"
[ -s "$state/sources.list" ] || { echo "no archive found in apt's policy" >&2; exit 1; }

opts=(-o "Dir::Etc::sourcelist=$state/sources.list" -o Dir::Etc::sourceparts=-
      -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" -o APT::Sandbox::User=root)
apt-get "${opts[@]}" -qq update >&2

# Candidates: the Linux version first, then the same upstream version's revisions, newest first.
mapfile -t versions < <(
  { echo "$linux_version"
    apt-cache "${opts[@]}" showsrc "$src" | awk '/^Version:/ { print $2 }' |
      grep -F -- "$upstream-" | sort -u -r -V; } | awk '!seen[$0]++')
cd "$dest"
for v in "${versions[@]}"; do
  folder="$src-$upstream"
  rm -rf "$folder"
  if apt-get "${opts[@]}" -qq source "$src=$v" >&2 2>"$state/last-error"; then
    echo "using $src $v (Linux has $linux_version)" >&2
    echo "$dest/$folder"
    exit 0
  fi
done
echo "no source package of $src $upstream could be fetched:" >&2
cat "$state/last-error" >&2
exit 1
