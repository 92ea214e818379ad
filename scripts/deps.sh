#!/usr/bin/env bash
# Installs what building and testing need (Debian 12), as root or through sudo.
set -euo pipefail
packages=(g++ clang libclang-rt-14-dev cmake make pkg-config libapr1-dev
          libgtest-dev libbenchmark-dev libboost-context-dev libssl-dev apache2 apache2-dev openssl
          python3 python3-prometheus-client curl iproute2 tcpdump dnsmasq-base
          openjdk-17-jdk-headless libtomcat10-java tomcat10-common tomcat10-examples
          debhelper dpkg-dev fakeroot lintian man-db
          chromium prometheus)
# chromium: the status view's test, headless; prometheus: promtool checks
# the alerting rules, and a real Prometheus scrapes both hosts in a test
# (its service is stopped and disabled again: the test runs its own);
# iproute2: network namespaces (the outage and TLS tests); tcpdump: a
# capture of the runner link; dnsmasq-base: a DNS server the tests start on
# a port of their own, for runners named by SRV records (not dnsmasq, whose
# service would take port 53).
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
if printf '%s\n' "${missing[@]}" | grep -qx prometheus && command -v systemctl >/dev/null; then
  $sudo systemctl disable --now prometheus prometheus-node-exporter >/dev/null 2>&1 || true
fi
