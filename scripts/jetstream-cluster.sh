#!/usr/bin/env bash
# A local NATS JetStream cluster of three nodes on 127.0.0.1, for the tests of
# forward and collect and for trying them out.
#
#   scripts/jetstream-cluster.sh start [DIR]     start the nodes; ready when every node's
#                                                /healthz says ok; prints the server list
#   scripts/jetstream-cluster.sh stop [DIR]      stop the nodes, remove DIR's store folders
#   scripts/jetstream-cluster.sh kill N[,N...] [DIR]     SIGKILL nodes (1 to 3)
#   scripts/jetstream-cluster.sh restart N[,N...] [DIR]  start killed nodes again, all of
#                                                        them before waiting for any
#   scripts/jetstream-cluster.sh urls [DIR]      print the server list
#   scripts/jetstream-cluster.sh leader STREAM [DIR]  print the node (1 to 3) leading STREAM
#
# DIR (default: ./jetstream-cluster) holds each node's configuration, store,
# log and process id. QUORVEL_CLUSTER_PORT (default 14222) is the first of
# nine ports: clients on PORT..PORT+2, routes on PORT+3..PORT+5, monitoring on
# PORT+6..PORT+8. The nodes listen on 127.0.0.1 only. They stop by themselves
# after QUORVEL_CLUSTER_LIFETIME seconds (default 3600), so that a run that
# never calls stop leaves nothing running for long.
set -euo pipefail

command=${1:-}
case "$command" in
  kill | restart | leader) arg=${2:?"$command needs an argument"}; dir=${3:-./jetstream-cluster} ;;
  start | stop | urls) dir=${2:-./jetstream-cluster} ;;
  *) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
port=${QUORVEL_CLUSTER_PORT:-14222}
lifetime=${QUORVEL_CLUSTER_LIFETIME:-3600}
case "$port" in '' | *[!0-9]*) echo "QUORVEL_CLUSTER_PORT must be a number" >&2; exit 2 ;; esac

client_port() { echo $((port + $1 - 1)); }
route_port() { echo $((port + 2 + $1)); }
monitor_port() { echo $((port + 5 + $1)); }

urls() {
  echo "nats://127.0.0.1:$(client_port 1),nats://127.0.0.1:$(client_port 2),nats://127.0.0.1:$(client_port 3)"
}

write_config() {
  local n=$1
  mkdir -p "$dir/node$n/store"
  cat >"$dir/node$n/nats.conf" <<CONF
server_name: quorvel-node-$n
listen: 127.0.0.1:$(client_port "$n")
http: 127.0.0.1:$(monitor_port "$n")
jetstream {
  store_dir: "$(cd "$dir/node$n" && pwd)/store"
  max_memory_store: 64MB
  max_file_store: 2GB
}
cluster {
  name: quorvel-local
  listen: 127.0.0.1:$(route_port "$n")
  routes: [
    nats-route://127.0.0.1:$(route_port 1)
    nats-route://127.0.0.1:$(route_port 2)
    nats-route://127.0.0.1:$(route_port 3)
  ]
}
CONF
}

start_node() {
  local n=$1
  nats-server -c "$dir/node$n/nats.conf" >>"$dir/node$n/server.log" 2>&1 &
  echo $! >"$dir/node$n/pid"
}

# A node's process is running: alive and not a zombie waiting to be reaped.
node_running() {
  local pidfile="$dir/node$1/pid" state
  [[ -f $pidfile ]] || return 1
  state=$(ps -o stat= -p "$(cat "$pidfile")" 2>/dev/null) || return 1
  [[ -n $state && $state != Z* ]]
}

# Waits (at most 60 seconds) until the node's monitoring endpoint says ok.
# Each look has a limit of its own, so that a node that takes the connection
# and never answers cannot hold the wait.
wait_healthy() {
  local n=$1 tries=0 started=$SECONDS
  until curl -fs --max-time 2 "http://127.0.0.1:$(monitor_port "$n")/healthz" 2>/dev/null | grep -q '"ok"'; do
    tries=$((tries + 1))
    if ((tries > 600 || SECONDS - started > 60)); then
      echo "node $n did not become healthy; its log: $dir/node$n/server.log" >&2
      return 1
    fi
    if ! node_running "$n"; then
      echo "node $n has stopped; its log: $dir/node$n/server.log" >&2
      return 1
    fi
    sleep 0.1
  done
}

stop_all() {
  local n pid
  if [[ -f $dir/watchdog.pid ]]; then
    kill "$(cat "$dir/watchdog.pid")" 2>/dev/null || true
    rm -f "$dir/watchdog.pid"
  fi
  for n in 1 2 3; do
    if node_running "$n"; then
      pid=$(cat "$dir/node$n/pid")
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/node$n/pid"
  done
}

case "$command" in
  start)
    mkdir -p "$dir"
    stop_all
    rm -rf "$dir"/node?
    for n in 1 2 3; do write_config "$n"; done
    for n in 1 2 3; do start_node "$n"; done
    # Stops the nodes by itself after the lifetime. Its own output goes
    # nowhere, so that it does not hold a caller's pipe open.
    (
      sleep "$lifetime"
      for n in 1 2 3; do [[ -f $dir/node$n/pid ]] && kill -KILL "$(cat "$dir/node$n/pid")" 2>/dev/null; done
    ) </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watchdog.pid"
    for n in 1 2 3; do
      if ! wait_healthy "$n"; then stop_all; exit 1; fi
    done
    urls
    ;;
  stop)
    stop_all
    rm -rf "$dir"/node?/store
    ;;
  kill)
    # Returns once the processes are gone, so that a restart right after it
    # does not take a dying node for a running one.
    for n in ${arg//,/ }; do
      node_running "$n" || continue
      pid=$(cat "$dir/node$n/pid")
      kill -KILL "$pid"
      for _ in $(seq 100); do
        [[ $(ps -o stat= -p "$pid" 2>/dev/null) == Z* || -z $(ps -o pid= -p "$pid" 2>/dev/null) ]] && break
        sleep 0.05
      done
      rm -f "$dir/node$n/pid"
    done
    ;;
  restart)
    # A node is healthy only once the cluster has a quorum, so all the nodes
    # named start before the wait for any of them.
    for n in ${arg//,/ }; do node_running "$n" || start_node "$n"; done
    for n in ${arg//,/ }; do wait_healthy "$n"; done
    ;;
  urls) urls ;;
  leader)
    for n in 1 2 3; do
      node_running "$n" || continue
      name=$(curl -fs --max-time 5 "http://127.0.0.1:$(monitor_port "$n")/jsz?streams=true&accounts=true" 2>/dev/null |
        python3 -c 'import json,sys
d=json.load(sys.stdin)
for a in d.get("account_details") or []:
    for s in a.get("stream_detail") or []:
        if s.get("name")==sys.argv[1]: print((s.get("cluster") or {}).get("leader",""))' "$arg" || true)
      if [[ -n $name ]]; then echo "${name##*-}"; exit 0; fi
    done
    exit 1
    ;;
esac
