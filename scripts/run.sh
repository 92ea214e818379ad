#!/usr/bin/env bash
# Installs what is needed, builds, and runs the example in the foreground:
# tessil-httpd on 127.0.0.1:8080 in front of two Tomcats whose srun
# connectors listen on 6802 and 6803 (their plain HTTP on 8082 and 8083),
# which share sessions through Tomcat's cluster (4002, 4003).  Ctrl-C stops
# all three.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# The Apache httpd 2.4 module too, for those who load it into their Apache.
TARGETS="tessil-httpd mod_tessil srun-demo mod_tessil_ap24 tessil_srun tessil_example" \
  scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo

catalina_home=${CATALINA_HOME:-/usr/share/tomcat10}

# The runner link's secret: made once, readable by its owner alone, never
# in the tree's history (.gitignore) nor on a command line.  The module
# reads it from examples/conf/secret, each Tomcat from its
# catalina.properties.
secret_file=examples/conf/secret
if [ ! -s "$secret_file" ]; then
  (umask 077 && head -c 24 /dev/urandom | base64 | tr '+/' '-_' >"$secret_file")
fi
chmod 600 "$secret_file"
pids=()
stop_all() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait || true
}
trap stop_all INT TERM EXIT

# A member id for Tomcat's cluster: sixteen signed bytes, the port in the last three.
member_id() {
  echo "{0,0,0,0,0,0,0,0,0,0,0,0,0,$(($1 >> 14)),$(($1 >> 7 & 127)),$(($1 & 127))}"
}

# start_tomcat NAME SRUN_PORT HTTP_PORT CLUSTER_PORT PEER_PORT: a Tomcat from a
# CATALINA_BASE of its own under build/run, made afresh from examples/.
start_tomcat() {
  local name=$1 base="$PWD/build/run/$1"
  rm -rf "$base"
  mkdir -p "$base"/{conf,lib,logs,temp,work,webapps}
  cp examples/tomcat/conf/* "$base/conf/"
  (umask 077 && echo "tessil.srun.secret=$(cat "$secret_file")" >>"$base/conf/catalina.properties")
  chmod 600 "$base/conf/catalina.properties"
  cp build/tessil-srun.jar "$base/lib/"
  for app in shop hello; do
    cp -r "examples/webapps/$app" "$base/webapps/"
    mkdir -p "$base/webapps/$app/WEB-INF/lib"
    cp build/tessil-example.jar "$base/webapps/$app/WEB-INF/lib/"
  done
  java -Xmx256m \
    -Dcatalina.home="$catalina_home" -Dcatalina.base="$base" -Djava.io.tmpdir="$base/temp" \
    -Djava.util.logging.manager=org.apache.juli.ClassLoaderLogManager \
    -Djava.util.logging.config.file="$base/conf/logging.properties" \
    -Dtessil.name="$name" -Dtessil.srun.port="$2" -Dtessil.http.port="$3" -Dtessil.srun.auth=true \
    -Dtessil.cluster.port="$4" -Dtessil.cluster.peer="$5" \
    -Dtessil.cluster.id="$(member_id "$4")" -Dtessil.cluster.peer.id="$(member_id "$5")" \
    -cp "$catalina_home/bin/bootstrap.jar:$catalina_home/bin/tomcat-juli.jar" \
    org.apache.catalina.startup.Bootstrap start >"$base/logs/catalina.out" 2>&1 &
  pids+=($!)
  # Its connectors accept once bound, before the applications are deployed
  # and the cluster has handed over its sessions: wait for Catalina's word.
  for _ in $(seq 1200); do
    grep -qs "Server startup in" "$base/logs/catalina.out" && break
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$base/logs/catalina.out"; exit 1; }
    sleep 0.1
  done
  echo "$name: srun on 127.0.0.1:$2, HTTP on 127.0.0.1:$3, pid ${pids[-1]}, log $base/logs/catalina.out"
}

# One after the other, so that the second finds the first ready to share sessions.
start_tomcat tomcat-a 6802 8082 4002 4003
start_tomcat tomcat-b 6803 8083 4003 4002
build/tessil-httpd -d "$PWD/examples" -f conf/httpd.conf &
pids+=($!)
echo "tessil-httpd on http://127.0.0.1:8080/ (Tomcats on 6802 and 6803); Ctrl-C stops it."
wait "${pids[-1]}"
