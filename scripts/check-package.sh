#!/usr/bin/env bash
# Checks the Debian package the release build made: what it holds, its control data, the
# unit (systemd-analyze), the maintainer script that gives a new install its password, and
# the packaged binary started with the unit's own command line answering /status.
#   scripts/check-package.sh build/linux-release/cuewire_0.5.3_amd64.deb
# Ends with one line "package checks: N passed, N failed"; exit status 1 when any failed.
set -uo pipefail
deb=$(realpath "$1")
passed=0
failed=0
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

check() { # name, then the command that must succeed
  local name=$1
  shift
  local out
  if out=$("$@" 2>&1); then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
    [ -n "$out" ] && sed 's/^/     /' <<<"$out"
  fi
}

root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$root/usr/lib/systemd/system/cuewire.service"

contents() {
  local listing entry
  listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
  for entry in '-rwxr-xr-x root/root ./usr/bin/cuewire' \
      '-rw-r--r-- root/root ./usr/lib/systemd/system/cuewire.service' \
      '-rw------- root/root ./etc/cuewire/config.json' \
      '-rw-r--r-- root/root ./usr/share/doc/cuewire/README.md' \
      '-rw-r--r-- root/root ./usr/share/doc/cuewire/copyright' \
      '-rw-r--r-- root/root ./usr/share/doc/cuewire/changelog.gz' \
      '-rw-r--r-- root/root ./usr/share/man/man1/cuewire.1.gz'; do
    grep -qxF -- "$entry" <<<"$listing" || { echo "missing: $entry"; echo "$listing"; return 1; }
  done
  [ "$(basename "$deb")" = "cuewire_0.5.3_amd64.deb" ] || { echo "file name $(basename "$deb")"; return 1; }
}
check "contents, owners and modes" contents

control() {
  [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = "/etc/cuewire/config.json" ] || { echo "conffiles"; return 1; }
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libc6 libcurl4 libstdc++6 init-system-helpers; do
    grep -q "$lib (>= " <<<"$depends" || { echo "Depends lacks $lib: $depends"; return 1; }
  done
  [ "$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')" = "Package: cuewire Version: 0.5.3 Architecture: amd64 " ]
}
check "conffiles and Depends (dpkg-shlibdeps)" control

# systemd-analyze also checks that ExecStart names a program: point it at the unpacked one.
verify() {
  mkdir -p "$work/verify"
  sed "s|^ExecStart=/usr/bin/cuewire |ExecStart=$root/usr/bin/cuewire |" "$unit" >"$work/verify/cuewire.service"
  grep -q "^ExecStart=$root/usr/bin/cuewire --config \${CREDENTIALS_DIRECTORY}/config.json\$" "$work/verify/cuewire.service" ||
    { echo "unexpected ExecStart"; return 1; }
  local out
  out=$(systemd-analyze verify "$work/verify/cuewire.service" 2>&1) || { echo "$out"; return 1; }
  [ -z "$out" ] || { echo "$out"; return 1; }
}
check "systemd-analyze verify: clean" verify

exposure=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for cuewire.service: \([0-9.]*\).*/\1/p')
check "systemd-analyze security: exposure ${exposure:-unknown}, at most 2.0" \
  awk -v s="$exposure" 'BEGIN { exit !(s != "" && s <= 2.0) }'


# The shipped config is the program's own defaults.
shipped_defaults() {
  mkdir -p "$work/defaults"
  (cd "$work/defaults" && exec "$root/usr/bin/cuewire" --config "$work/defaults/config.json" </dev/null >out.log 2>&1) &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do [ -s "$work/defaults/config.json" ] && break; sleep 0.05; done
  kill "$pid" 2>/dev/null
  cmp "$root/etc/cuewire/config.json" "$work/defaults/config.json"
}
check "shipped config equals the program's defaults" shipped_defaults

# postinst on a copy: a fresh file gets a password of its own, an edited one is left alone.
postinst() {
  local script="$work/postinst" cfg="$work/etc/config.json"
  mkdir -p "$work/etc"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst >"$script"
  grep -q '^config=/etc/cuewire/config.json$' "$script" || { echo "postinst names another file"; return 1; }
  sed -i "s|^config=/etc/cuewire/config.json\$|config=$cfg|" "$script"
  cp "$root/etc/cuewire/config.json" "$cfg"
  sh "$script" configure "" >/dev/null || { echo "postinst failed"; return 1; }
  local pass
  pass=$(grep -o '"broadcastPass": "[^"]*"' "$cfg" | cut -d'"' -f4)
  [[ "$pass" =~ ^[A-Za-z0-9]{24}$ ]] || { echo "password '$pass'"; return 1; }
  [ "$(sed "s/$pass/plumbax/" "$cfg")" = "$(cat "$root/etc/cuewire/config.json")" ] || { echo "more than the password changed"; return 1; }
  [ "$(stat -c %a "$cfg")" = 600 ] || { echo "mode $(stat -c %a "$cfg")"; return 1; }
  local before
  before=$(cat "$cfg")
  sh "$script" configure 0.5.3 >/dev/null && [ "$(cat "$cfg")" = "$before" ] || { echo "an upgrade changed the file"; return 1; }
  cp "$root/etc/cuewire/config.json" "$cfg"
  sed -i 's/overlay.local/overlay.lan/' "$cfg"
  before=$(cat "$cfg")
  sh "$script" configure "" >/dev/null && [ "$(cat "$cfg")" = "$before" ] || { echo "an edited file was changed"; return 1; }
}
check "postinst: own password for a fresh config, an edited one untouched" postinst

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# ExecStart as systemd runs it: the credential folder holds the config; no terminal.
service_start() {
  local creds="$work/credentials" port cmd
  mkdir -p "$creds"
  port=$(free_port)
  printf '{"apiUrl": "http://127.0.0.1:9", "broadcastPort": %s, "broadcastPass": "s3cret"}' "$port" >"$creds/config.json"
  chmod 0400 "$creds/config.json"
  cmd=$(sed -n 's/^ExecStart=//p' "$unit")
  cmd=${cmd//\$\{CREDENTIALS_DIRECTORY\}/$creds}
  cmd=${cmd/#\/usr\/bin\/cuewire/$root/usr/bin/cuewire}
  (cd / && exec env CREDENTIALS_DIRECTORY="$creds" $cmd </dev/null >"$work/service.log" 2>&1) &
  local pid=$!
  pids+=("$pid")
  local answer=""
  for _ in $(seq 100); do
    answer=$(curl -s --max-time 2 "http://127.0.0.1:$port/status") && [ -n "$answer" ] && break
    sleep 0.1
  done
  [ "$answer" = '{"status":"ok","version":"0.5.3","traktorConnected":false,"lastTrack":{"artist":"","title":""}}' ] ||
    { echo "answer: $answer"; cat "$work/service.log"; return 1; }
  curl -s --max-time 2 -u source:s3cret "http://127.0.0.1:$port/admin/metadata?mode=updinfo&song=A+-+B" | grep -q '<return>1</return>' ||
    { echo "admin update with the credential's password refused"; return 1; }
  # A second start on the same port ends at once with status 1, for Restart=on-failure.
  local start rc
  start=$(date +%s)
  env CREDENTIALS_DIRECTORY="$creds" $cmd </dev/null >"$work/second.log" 2>&1
  rc=$?
  [ "$rc" = 1 ] && [ $(($(date +%s) - start)) -le 5 ] || { echo "second start: status $rc"; cat "$work/second.log"; return 1; }
  kill "$pid"
  wait "$pid" 2>/dev/null
  [ ! -e "$root/usr/bin/config.json" ] || { echo "wrote beside the program"; return 1; }
}
check "the unit's command line serves /status from the credential's config" service_start

lint() {
  local out
  out=$(lintian --fail-on error,warning "$deb" 2>&1) || { echo "$out"; return 1; }
  grep -v '^running with root privileges' <<<"$out" || true
}
check "lintian: no error or warning" lint

echo "package checks: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
