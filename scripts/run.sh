#!/usr/bin/env bash
# Installs what is needed, builds, and runs the example in the foreground:
# tessil-httpd on 127.0.0.1:8080 in front of two demo runners on 6802 and
# 6803.  Ctrl-C stops all three.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# The Apache httpd 2.4 module too, for those who load it into their Apache.
TARGETS="tessil-httpd mod_tessil srun-demo mod_tessil_ap24" scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo

pids=()
stop_all() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait || true
}
trap stop_all INT TERM EXIT

for port in 6802 6803; do
  build/srun-demo --listen "127.0.0.1:$port" --app-dir examples/webapps &
  pids+=($!)
done
build/tessil-httpd -d "$PWD/examples" -f conf/httpd.conf &
pids+=($!)
echo "tessil-httpd on http://127.0.0.1:8080/ (runners on 6802 and 6803); Ctrl-C stops it."
wait "${pids[-1]}"
