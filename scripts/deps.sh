#!/usr/bin/env bash
# Installs what building and testing need (Debian 12), as root or through sudo.
set -euo pipefail
packages=(g++ clang libclang-rt-14-dev cmake make pkg-config libapr1-dev
          libgtest-dev libbenchmark-dev libboost-context-dev libssl-dev apache2 apache2-dev openssl
          python3 python3-prometheus-client curl iproute2 tcpdump
          openjdk-17-jdk-headless libtomcat10-java tomcat10-common tomcat10-examples
          debhelper dpkg-dev fakeroot lintian man-db)
# Not the tomcat10 package: it adds a system service on port 8080.  Tomcat
# runs from a CATALINA_BASE of ours (examples/tomcat/conf).
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
