# Sourced by the other scripts: installs the Debian packages a step needs when missing.
#   need_packages pkg...
need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "==> missing packages; as root, run: apt-get install ${missing[*]}" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "==> installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What every Linux build needs.
BUILD_PACKAGES=(cmake ninja-build g++ libasio-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libexpat1-dev libtag1-dev pkg-config)
# What the tests need beyond that: GoogleTest's sources, the Unicode data the case tables come
# from, the Windows cross toolchain and Wine, and clang 19 with libFuzzer (clang 14 cannot
# compile libstdc++ 12's std::expected), what builds and checks the Debian package, and FUSE (a
# share that hangs) and strace for the tests of how the DJ's files are read, iproute2 for a second
# host in a network namespace, the radio servers a relay feeds (Icecast, Liquidsoap's harbor),
# and procps (the test command ends its background builds with it when stopped).
TEST_PACKAGES=(icecast2 liquidsoap procps chromium chromium-driver python3-selenium python3-fusepy strace iproute2 dpkg-dev systemd lintian openssl googletest curl libshout-tools vorbis-tools opus-tools flac ffmpeg imagemagick python3 unicode-data g++-mingw-w64-x86-64-posix libutfcpp-dev wine wine64 xvfb clang-19 libclang-rt-19-dev)
