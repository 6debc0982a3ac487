#!/usr/bin/env bash
# Checks the Debian package the release build made: what it holds, its control data, the
# unit (systemd-analyze), the maintainer script that gives a new install its account, config and
# password, the packaged binary started by hand, and, as root, the package installed, its
# unit's command line run as the service's account (serving, writing tracklists, saving the
# settings), upgraded from a root-owned config, and purged with dpkg.
#   scripts/check-package.sh build/linux-release/cuewire_0.5.3_amd64.deb
# Ends with one line "package checks: N passed, N failed"; exit status 1 when any failed.
set -uo pipefail
deb=$(realpath "$1")
source=$(cd "$(dirname "$0")/.." && pwd) # the tree, for the test helpers it builds
passed=0
failed=0
work=$(mktemp -d)
# Each check runs in a subshell of its own (see check) and ends what it started itself.
trap 'rm -rf "$work"' EXIT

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
      '-rw-r--r-- root/root ./usr/share/doc/cuewire/README.md' \
      '-rw-r--r-- root/root ./usr/share/doc/cuewire/copyright' \
      '-rw-r--r-- root/root ./usr/share/doc/cuewire/changelog.gz' \
      '-rw-r--r-- root/root ./usr/share/man/man1/cuewire.1.gz'; do
    grep -qxF -- "$entry" <<<"$listing" || { echo "missing: $entry"; echo "$listing"; return 1; }
  done
  # The config is made by postinst, never shipped: an upgrade can neither prompt nor replace it.
  ! grep -q ' \./etc/' <<<"$listing" || { echo "ships a file in /etc"; echo "$listing"; return 1; }
  [ "$(basename "$deb")" = "cuewire_0.5.3_amd64.deb" ] || { echo "file name $(basename "$deb")"; return 1; }
}
check "contents, owners and modes" contents

control() {
  ! dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q conffiles || { echo "a conffiles list"; return 1; }
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libc6 libcurl4 libstdc++6 init-system-helpers; do
    grep -q "$lib (>= " <<<"$depends" || { echo "Depends lacks $lib: $depends"; return 1; }
  done
  [ "$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')" = "Package: cuewire Version: 0.5.3 Architecture: amd64 " ]
}
check "no conffiles, Depends (dpkg-shlibdeps)" control

# systemd-analyze also checks that ExecStart names a program: point it at the unpacked one.
verify() {
  mkdir -p "$work/verify"
  sed "s|^ExecStart=/usr/bin/cuewire\$|ExecStart=$root/usr/bin/cuewire|" "$unit" >"$work/verify/cuewire.service"
  grep -q "^ExecStart=$root/usr/bin/cuewire\$" "$work/verify/cuewire.service" || { echo "unexpected ExecStart"; return 1; }
  for line in User=cuewire Group=cuewire ReadWritePaths=/etc/cuewire StateDirectory=cuewire; do
    grep -qx "$line" "$unit" || { echo "no $line"; return 1; }
  done
  local out
  out=$(systemd-analyze verify "$work/verify/cuewire.service" 2>&1) || { echo "$out"; return 1; }
  [ -z "$out" ] || { echo "$out"; return 1; }
}
check "systemd-analyze verify: clean" verify

exposure=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for cuewire.service: \([0-9.]*\).*/\1/p')
check "systemd-analyze security: exposure ${exposure:-unknown}, at most 2.0" \
  awk -v s="$exposure" 'BEGIN { exit !(s != "" && s <= 2.0) }'


# What the program itself writes for a missing named config: the defaults.
program_defaults() {
  mkdir -p "$work/defaults"
  (cd "$work/defaults" && exec "$root/usr/bin/cuewire" --config "$work/defaults/config.json" </dev/null >out.log 2>&1) &
  local pid=$!
  for _ in $(seq 100); do [ -s "$work/defaults/config.json" ] && break; sleep 0.05; done
  kill "$pid" 2>/dev/null
  cat "$work/defaults/config.json"
}

# postinst on a copy, for the account running the check: a missing file is created with the
# program's defaults and a password of its own, owner-only in an owner-only folder; an
# existing one is never changed, whatever it holds.
postinst() {
  local script="$work/postinst" cfg="$work/etc/cuewire/config.json"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst >"$script"
  grep -q '^config=/etc/cuewire/config.json$' "$script" || { echo "postinst names another file"; return 1; }
  grep -q '^account=cuewire$' "$script" || { echo "postinst names another account"; return 1; }
  sed -i -e "s|^config=/etc/cuewire/config.json\$|config=$cfg|" -e "s|^account=cuewire\$|account=$(id -un)|" "$script"
  sh "$script" configure "" >/dev/null || { echo "postinst failed"; return 1; }
  local pass
  pass=$(grep -o '"broadcastPass": "[^"]*"' "$cfg" | cut -d'"' -f4)
  [[ "$pass" =~ ^[A-Za-z0-9]{24}$ ]] || { echo "password '$pass'"; return 1; }
  [ "$(sed "s/$pass/plumbax/" "$cfg")" = "$(program_defaults)" ] || { echo "more than the password differs"; cat "$cfg"; return 1; }
  [ "$(tail -c 1 "$cfg")" = "}" ] || { echo "a line break at the end"; return 1; }
  [ "$(stat -c %a "$cfg")" = 600 ] || { echo "mode $(stat -c %a "$cfg")"; return 1; }
  [ "$(id -u)" != 0 ] || [ "$(stat -c %a "$(dirname "$cfg")")" = 700 ] || { echo "folder mode $(stat -c %a "$(dirname "$cfg")")"; return 1; }
  local before
  before=$(cat "$cfg")
  sh "$script" configure 0.5.3 >/dev/null && [ "$(cat "$cfg")" = "$before" ] || { echo "an upgrade changed the file"; return 1; }
  program_defaults >"$cfg"
  sh "$script" configure "" >/dev/null && [ "$(cat "$cfg")" = "$(program_defaults)" ] ||
    { echo "a file with the built-in password was changed"; return 1; }
  [ "$(find "$work/etc/cuewire" -type f | wc -l)" = 1 ] || { echo "left files beside it"; return 1; }
}
check "postinst: a missing config made with its own password, an existing one untouched" postinst

# `sudo cuewire` by hand reads /etc/cuewire/config.json: without one it stops, and it never
# makes a config with the built-in password beside the program.
by_hand() {
  if [ -e /etc/cuewire/config.json ]; then
    echo "(an installed Cuewire's config is there: only the message is checked)"
    "$root/usr/bin/cuewire" --help | grep -q 'default: /etc/cuewire/config.json\.' || return 1
    return 0
  fi
  local out rc
  out=$(cd "$work" && "$root/usr/bin/cuewire" </dev/null 2>&1)
  rc=$?
  [ "$rc" = 1 ] || { echo "status $rc"; echo "$out"; return 1; }
  grep -q '\[!\] Cannot read config file /etc/cuewire/config.json: No such file or directory$' <<<"$out" || { echo "$out"; return 1; }
  [ ! -e "$root/usr/bin/config.json" ] && [ ! -e "$work/config.json" ] || { echo "a config was made"; return 1; }
  "$root/usr/bin/cuewire" --help | grep -q 'default: /etc/cuewire/config.json\.' || { echo "help names another default"; return 1; }
}
check "the packaged program reads /etc/cuewire/config.json and makes none beside itself" by_hand

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The DJ's laptop on the server's LAN: a network namespace of its own behind a veth pair. The
# service started after the pair came up names the server's end in its guide; from the laptop
# that address serves the overlay page, takes a source with the generated password, and refuses
# the settings page.
lan_up() {
  local id=$$
  lan_ns="cuewire-pkg-$id"
  lan_link="cwp${id}a"
  local net="10.232.$((id % 250))."
  lan_server="${net}1"
  lan_laptop="${net}2"
  ip netns add "$lan_ns" && ip link add "$lan_link" type veth peer name "cwp${id}b" &&
    ip link set "cwp${id}b" netns "$lan_ns" && ip addr add "$lan_server/30" dev "$lan_link" &&
    ip link set "$lan_link" up && ip -n "$lan_ns" addr add "$lan_laptop/30" dev "cwp${id}b" &&
    ip -n "$lan_ns" link set "cwp${id}b" up && ip -n "$lan_ns" link set lo up
}
lan_down() {
  [ -n "${lan_ns:-}" ] || return 0
  ip link del "$lan_link" 2>/dev/null
  ip netns del "$lan_ns" 2>/dev/null
  lan_ns=""
}
from_the_lan() {
  local port=$1 pass=$2 laptop code
  local at=${lan_server//./\\.}
  grep -qE "^ {16}(.* or )?$at( or .*)?  \(Traktor on another machine\)$" "$work/service.log" &&
    grep -qF "    http://$lan_server:$port/overlay  (OBS on another machine)" "$work/service.log" ||
    { echo "the guide names no address for the laptop:"; cat "$work/service.log"; return 1; }
  laptop=(ip netns exec "$lan_ns")
  code=$("${laptop[@]}" curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://$lan_server:$port/overlay")
  [ "$code" = 200 ] || { echo "the overlay page from the laptop: $code"; return 1; }
  code=$("${laptop[@]}" curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://$lan_server:$port/settings")
  [ "$code" = 403 ] || { echo "the settings page from the laptop: $code"; return 1; }
  head -c 176400 /dev/zero >"$work/silence.raw"
  oggenc -Q -r -B 16 -C 2 -R 44100 -a Bonobo -t Kerala -o "$work/kerala.ogg" "$work/silence.raw" || return 1
  "${laptop[@]}" shout --format ogg -H "$lan_server" -P "$port" --mount /traktor --user source --pass "$pass" \
    <"$work/kerala.ogg" >"$work/shout.log" 2>&1 || { echo "shout from the laptop:"; cat "$work/shout.log"; return 1; }
  for _ in $(seq 50); do grep -q 'Artist : Bonobo' "$work/service.log" && return 0; sleep 0.1; done
  echo "the laptop's stream gave no track:"
  cat "$work/service.log"
  return 1
}

# The unit's command line as systemd runs it, as the service's account and without a terminal:
# it serves /status and takes the generated password, writes tracklists to its state folder,
# saves the settings page's change into /etc/cuewire/config.json (the file staying the
# account's, nothing left beside it), and a second start on the busy port ends with status 1.
service_run() {
  local cfg=$1 port state="$work/state" cmd pass
  port=$(free_port)
  pass=$(grep -o '"broadcastPass": "[^"]*"' "$cfg" | cut -d'"' -f4)
  # Nothing is posted anywhere, the port is a free one; the file stays the account's.
  sed -i -e 's|"apiUrl": "[^"]*"|"apiUrl": "http://127.0.0.1:9"|' -e "s|\"broadcastPort\": 8000|\"broadcastPort\": $port|" \
    -e '1a\  "tracklist": true,' "$cfg"
  [ "$(stat -c '%a %U' "$cfg")" = "600 cuewire" ] || { echo "owner $(stat -c '%a %U' "$cfg")"; return 1; }
  chmod 0711 "$work"
  install -d -o cuewire -g cuewire -m 0700 "$state"
  cmd=$(sed -n 's/^ExecStart=//p' "$unit")
  # The unit's address families, applied as systemd applies them (a seccomp filter on socket()).
  local families
  families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit" | tr ' ' ',')
  cc -O2 -o "$work/address_families" "$source/tests/package/address_families.c" || return 1
  "$work/address_families" AF_INET -- python3 -c 'import socket; socket.socket(socket.AF_NETLINK, socket.SOCK_RAW)' \
    2>/dev/null && { echo "the address family filter lets AF_NETLINK through"; return 1; }
  lan_up || { echo "the laptop's network could not be set up"; lan_down; return 1; }
  (cd / && exec runuser -u cuewire -- env STATE_DIRECTORY="$state" "$work/address_families" "$families" -- $cmd \
    </dev/null >"$work/service.log" 2>&1) &
  local pid=$!
  # Whatever a check finds, the service and the laptop's network go: this runs in check's
  # subshell, whose exit trap has none of them.
  service_checks "$cfg" "$port" "$pass" "$state" "$cmd"
  local rc=$?
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  lan_down
  return $rc
}

# What the running service must do; see service_run.
service_checks() {
  local cfg=$1 port=$2 pass=$3 state=$4 cmd=$5 out
  local answer=""
  for _ in $(seq 100); do
    answer=$(curl -s --max-time 2 "http://127.0.0.1:$port/status") && [ -n "$answer" ] && break
    sleep 0.1
  done
  [ "$answer" = '{"status":"ok","version":"0.5.3","traktorConnected":false,"lastTrack":{"artist":"","title":""}}' ] ||
    { echo "answer: $answer"; cat "$work/service.log"; return 1; }
  curl -s --max-time 2 -u "source:$pass" "http://127.0.0.1:$port/admin/metadata?mode=updinfo&song=A+-+B" | grep -q '<return>1</return>' ||
    { echo "admin update with the generated password refused"; return 1; }
  local list=""
  for _ in $(seq 50); do
    list=$(cat "$state"/tracklists/*.txt 2>/dev/null) && [ -n "$list" ] && break
    sleep 0.1
  done
  [ "$list" = "00:00 A - B" ] || { echo "tracklist: '$list'"; ls -R "$state"; cat "$work/service.log"; return 1; }
  # The settings page, as its owner's browser uses it: the link that --settings-link prints
  # (run as the service's account), the cookie it leaves, the page's token and origin. Without
  # the key, 403 and no password.
  local link
  link=$(runuser -u cuewire -- $cmd --settings-link </dev/null 2>&1) || { echo "settings link: $link"; return 1; }
  out=$(python3 - "$port" "$link" "$pass" <<'END_OF_SAVE'
import http.cookiejar, json, re, sys, urllib.error, urllib.request
base, link, password = "http://127.0.0.1:%s" % sys.argv[1], sys.argv[2], sys.argv[3]
try:
    urllib.request.urlopen(base + "/settings", timeout=5)
    sys.exit("the page answered without the key")
except urllib.error.HTTPError as e:
    if e.code != 403 or password in e.read().decode():
        sys.exit("without the key: %d" % e.code)
owner = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
page = owner.open(link, timeout=5).read().decode()
boot = json.loads(re.search(r'<script id="boot" type="application/json">(.*?)</script>', page, re.S).group(1))
body = json.dumps({"version": boot["version"], "values": {"announceDelay": 7}}).encode()
request = urllib.request.Request(base + "/settings", data=body, method="POST", headers={
    "Content-Type": "application/json", "Origin": base, "X-Cuewire-Token": boot["token"]})
print(owner.open(request, timeout=5).status)
END_OF_SAVE
  ) || { echo "save: $out"; cat "$work/service.log"; return 1; }
  [ "$out" = 200 ] || { echo "save answered $out"; return 1; }
  grep -q '"announceDelay": 7' "$cfg" || { echo "not saved:"; cat "$cfg"; return 1; }
  grep -q "\"broadcastPass\": \"$pass\"" "$cfg" || { echo "the password changed"; return 1; }
  [ "$(stat -c '%a %U' "$cfg")" = "600 cuewire" ] || { echo "saved file: $(stat -c '%a %U' "$cfg")"; return 1; }
  [ "$(cd "$(dirname "$cfg")" && find . -mindepth 1 | sort | tr '\n' ' ')" = "./config.json ./settings-key " ] ||
    { echo "left files beside it"; ls -la "$(dirname "$cfg")"; return 1; }
  [ "$(stat -c '%a %U' "$(dirname "$cfg")/settings-key")" = "600 cuewire" ] ||
    { echo "settings key: $(stat -c '%a %U' "$(dirname "$cfg")/settings-key")"; return 1; }
  ! grep -q "$(cat "$(dirname "$cfg")/settings-key")" "$work/service.log" || { echo "the settings key in the log"; return 1; }
  ! grep -q "$pass" "$work/service.log" || { echo "the password in the log"; return 1; }
  from_the_lan "$port" "$pass" || return 1
  local start rc
  start=$(date +%s)
  runuser -u cuewire -- $cmd </dev/null >"$work/second.log" 2>&1
  rc=$?
  [ "$rc" = 1 ] && [ $(($(date +%s) - start)) -le 5 ] || { echo "second start: status $rc"; cat "$work/second.log"; return 1; }
  return 0
}

# As root: installed (the account and its config made), run as the service, then an earlier
# install's root-owned config upgraded by a package whose default config differs, purged. The
# generated password survives the upgrade untouched; the purge takes the config away.
dpkg_steps() {
  local next="$work/next" cfg=/etc/cuewire/config.json out
  out=$(DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" 2>&1 </dev/null) || { echo "$out"; return 1; }
  [ -f "$cfg" ] && [ "$(stat -c '%a %U %G' "$cfg")" = "600 cuewire cuewire" ] || { echo "config after install: $(stat -c '%a %U %G' "$cfg")"; return 1; }
  [ "$(stat -c '%a %U' /etc/cuewire)" = "700 cuewire" ] || { echo "folder: $(stat -c '%a %U' /etc/cuewire)"; return 1; }
  [ "$(getent passwd cuewire | cut -d: -f6,7)" = "/nonexistent:/usr/sbin/nologin" ] || { echo "account: $(getent passwd cuewire)"; return 1; }
  grep -q '"broadcastPass": "[A-Za-z0-9]\{24\}"' "$cfg" || { cat "$cfg"; return 1; }
  service_run "$cfg" || return 1
  local first
  first=$(cat "$cfg")
  chown root:root "$cfg" /etc/cuewire # as an earlier version left them
  chmod 0755 /etc/cuewire
  # The next version: another default in the program's config and postinst.
  dpkg-deb -R "$deb" "$next"
  sed -i 's/^Version: .*/Version: 0.5.4/' "$next/DEBIAN/control"
  sed -i 's/overlay\.local:3000/overlay.local:3001/' "$next/DEBIAN/postinst"
  dpkg-deb --root-owner-group -b "$next" "$work/next.deb" >/dev/null || return 1
  out=$(DEBIAN_FRONTEND=noninteractive dpkg -i "$work/next.deb" 2>&1 </dev/null) || { echo "$out"; return 1; }
  [ "$(dpkg-query -W -f='${Version}' cuewire)" = 0.5.4 ] || { echo "not upgraded"; return 1; }
  [ "$(cat "$cfg")" = "$first" ] || { echo "the upgrade changed the config"; cat "$cfg"; return 1; }
  [ "$(stat -c '%a %U' "$cfg") $(stat -c '%a %U' /etc/cuewire)" = "600 cuewire 700 cuewire" ] ||
    { echo "after the upgrade: $(stat -c '%a %U' "$cfg") $(stat -c '%a %U' /etc/cuewire)"; return 1; }
  ! grep -qi 'conffile\|plumbax' <<<"$out" || { echo "$out"; return 1; }
  out=$(dpkg -r cuewire 2>&1) || { echo "$out"; return 1; }
  [ "$(cat "$cfg")" = "$first" ] || { echo "removing took the config"; return 1; }
  # What the service may have left: a Twitch sign-in, a write cut short.
  echo '{"refreshToken":"r"}' >/etc/cuewire/twitch-token.json
  touch /etc/cuewire/config.json.tmp /etc/cuewire/config.json.Ab12Cd
  out=$(dpkg -P cuewire 2>&1) || { echo "$out"; return 1; }
  [ ! -e /etc/cuewire ] || { echo "purge left /etc/cuewire"; ls -la /etc/cuewire; return 1; }
}
dpkg_cycle() {
  if [ "$(id -u)" != 0 ]; then
    [ "${CI:-}" = true ] && { echo "needs root (CI runs as root)"; return 1; }
    echo "(skipped: not root)"
    return 0
  fi
  if dpkg-query -W -f='${Status}' cuewire 2>/dev/null | grep -q 'ok installed\|config-files'; then
    echo "a cuewire package is installed on this machine already: not touching it"
    return 1
  fi
  local rc=0
  dpkg_steps || rc=1
  dpkg -P cuewire >/dev/null 2>&1 # whatever step failed, nothing stays installed
  return $rc
}
check "dpkg: install, run as the service (serve, tracklist, save, reached from the LAN), upgrade from root's config (the password kept), purge" dpkg_cycle

lint() {
  local out
  out=$(lintian --fail-on error,warning "$deb" 2>&1) || { echo "$out"; return 1; }
  grep -v '^running with root privileges' <<<"$out" || true
}
check "lintian: no error or warning" lint

echo "package checks: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
