#!/usr/bin/env bash
# Installs the Debian packages that building, running, testing and benchmarking need,
# and only those that are missing. Works as root or as a user with sudo.
set -euo pipefail

packages=(
    cmake g++ make qt6-base-dev   # build
    qt6-websockets-dev            # the relay's web port
    libgif-dev                    # films of a room: sketchpad-render --film writes animated GIFs
    chromium                      # tests of the web page in a real browser
    libssl-dev openssl            # the web port's certificate checked as a pair; its tests make certificates
    libhiredis-dev redis-server   # relays that share a room; the cluster tests start their own Redis
    libcap2-bin                   # setcap: lets the program listen on port 51 as a user
    xvfb xdotool x11-utils imagemagick xauth libx11-dev  # tests of the real windows
    ncat time                     # benchmarks
    libxkbcommon-dev              # Qt6Gui's CMake package looks for it on every configure
    scdoc librsvg2-bin dpkg-dev file  # manual pages, icon sizes, make package
    desktop-file-utils appstream systemd gtk-update-icon-cache lintian xclip  # tests of the installed files, the package and the clipboard
    iproute2                      # tests that need port 51: a private network namespace
    clang-14 libclang-rt-14-dev   # make fuzz: libFuzzer
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
