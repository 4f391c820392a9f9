#!/usr/bin/env bash
# The WAN rows: `ovramodel load` over a link that is not loopback, each
# figure beside its limit measured in the same run, interleaved, median and
# spread (min-max) over the runs.
#
# Two network namespaces of its own (client and server), each with a tap on
# a vde_switch, the switches joined by wirefilter for the delay and a
# 100 Mbit/s rate; nftables in the client namespace for the drops and for a
# link that is down. nginx serves the repository in the server namespace.
# Everything it starts is stopped by its pid and the namespaces are deleted
# on the way out (trap), also after a failure or ^C. Needs root (network
# namespaces); without it, it says so and exits 3 (no other network is used:
# traffic only crosses the namespaces it makes).
#
# The deployment is the one `ovramodel demo --keep` makes, with a 48 MiB
# weights file in face-detect's package and a 1 MB one in
# text-recognition's (a 2 MB archive with what the demo holds), packed
# again as tar.zst and served over http.
#
#   benchmarks/wan/wan_bench.sh [OUT.md]
#   OVRA_BENCH_BUILD  build folder with bin/ovramodel (build-bench)
#   OVRA_WAN_RUNS     runs per row (5, at least 5 for the report)
#   OVRA_WAN_ROWS     rows to run, comma-separated: wan,loss,small,faults (all)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${OVRA_BENCH_BUILD:-$top/build-bench}
tool=$build/bin/ovramodel
runs=${OVRA_WAN_RUNS:-5}
rows=${OVRA_WAN_ROWS:-wan,loss,small,faults}
out=${1:-$build/bench-results/wan.md}

say() { echo "wan: $*" >&2; }
if [[ $(id -u) != 0 ]]; then
  say "network namespaces need root; the WAN rows were not run"
  exit 3
fi
for exe in "$tool" vde_switch vde_plug2tap wirefilter nft nginx aria2c curl ip; do
  command -v "$exe" >/dev/null || { say "$exe is missing (scripts/install-deps.sh)"; exit 2; }
done

work=$(mktemp -d /tmp/ovra-wan-XXXXXX)
cli=ovrawan-cli-$$
srv=ovrawan-srv-$$
cli_ip=10.199.$(( $$ % 250 )).1
srv_ip=10.199.$(( $$ % 250 )).2

# Stops what this script started, by pid, and deletes its namespaces.
stop_pidfile() { [[ -s $1 ]] && kill "$(cat "$1")" 2>/dev/null || true; rm -f "$1"; }
cleanup() {
  set +e
  nginx_kill
  stop_pidfile "$work/wirefilter.pid"
  for f in "$work"/*.tap.pid "$work"/*.sw.pid; do stop_pidfile "$f"; done
  ip netns del "$cli" 2>/dev/null
  ip netns del "$srv" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
in_cli() { ip netns exec "$cli" "$@"; }

# --- the network -----------------------------------------------------------
ip netns add "$cli"
ip netns add "$srv"
for side in cli srv; do
  ns=${!side}
  ip -n "$ns" link set lo up
  vde_switch --sock "$work/$side.sw" --daemon --pidfile "$work/$side.sw.pid"
done
for i in $(seq 50); do [[ -S $work/cli.sw/ctl && -S $work/srv.sw/ctl ]] && break; sleep 0.1; done
for side in cli srv; do
  ns=${!side}
  ip netns exec "$ns" vde_plug2tap --daemon --pidfile "$work/$side.tap.pid" --sock "$work/$side.sw" tap0
done
for i in $(seq 50); do ip -n "$cli" link show tap0 >/dev/null 2>&1 && ip -n "$srv" link show tap0 >/dev/null 2>&1 && break; sleep 0.1; done
ip -n "$cli" addr add "$cli_ip/24" dev tap0
ip -n "$srv" addr add "$srv_ip/24" dev tap0
ip -n "$cli" link set tap0 up
ip -n "$srv" link set tap0 up

# The wire between the switches: `delay` ms each way, 100 Mbit/s each way.
link() {
  local delay=$1
  stop_pidfile "$work/wirefilter.pid"
  wirefilter -v "$work/cli.sw:$work/srv.sw" -d "$delay" -b 12500000 --daemon --pidfile "$work/wirefilter.pid"
  # nginx answers across it (which also settles the neighbour entries)
  for i in $(seq 50); do in_cli curl -s --max-time 2 -o /dev/null "http://$srv_ip:8080/" && return 0; sleep 0.1; done
  say "the link does not carry packets"; exit 1
}
# Drops: a share of every packet in and out of the client, or all of them.
drops() {
  in_cli nft delete table inet ovrawan 2>/dev/null || true
  local rule
  case $1 in
    none) return 0 ;;
    all) rule="drop" ;;
    *) rule="numgen random mod 100 < $1 drop" ;;
  esac
  in_cli nft -f - <<EOF
table inet ovrawan {
  chain in { type filter hook input priority 0; $rule; }
  chain out { type filter hook output priority 0; $rule; }
}
EOF
}

# --- nginx in the server namespace ------------------------------------------
mkdir -p "$work/nginx/tmp" "$work/www"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
master_process off;
daemon off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 256; }
http {
  log_format timed '\$msec \$request_time \$status \$body_bytes_sent "\$request" "\$http_range" "\$http_if_none_match"';
  access_log $work/nginx/access.log timed;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  sendfile on;
  keepalive_requests 10000;
  server { listen $srv_ip:8080; root $work/www; }
}
EOF
# Its pid is kept in a file: a fault started in the background restarts it.
nginx_start() {
  # (not on our output: a command substitution would wait for it)
  ip netns exec "$srv" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >>"$work/nginx/out.log" 2>&1 &
  echo $! >"$work/nginx.run"
  for i in $(seq 100); do ip netns exec "$srv" curl -s --max-time 1 -o /dev/null "http://$srv_ip:8080/" && return 0; sleep 0.05; done
  say "nginx did not come up"; exit 1
}
# Alive, and not a zombie waiting for the shell that started it.
alive() { [[ -r /proc/$1/stat ]] && [[ $(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) != Z ]]; }
nginx_running() { [[ -s $work/nginx.run ]] && alive "$(cat "$work/nginx.run")"; }
nginx_kill() {
  [[ -s $work/nginx.run ]] || return 0
  local pid
  pid=$(cat "$work/nginx.run")
  kill -9 "$pid" 2>/dev/null || true
  for i in $(seq 100); do alive "$pid" || break; sleep 0.02; done
  rm -f "$work/nginx.run"
}

# --- the deployment -----------------------------------------------------------
say "making the deployment"
demo=$(TMPDIR=$work "$tool" demo --keep --json 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)["workFolder"])')
head -c $(( 48 << 20 )) /dev/urandom >"$demo/content/face-detect-tnn-x86/model/weights.bin"
head -c 1000000 /dev/urandom >"$demo/content/text-recognition-ncnn/model/weights.bin"
"$tool" repo pack "$demo/content" --out "$demo/repo" --key "$demo/keys/repository.pem" --format tar.zst --json >/dev/null
cp -r "$demo/repo" "$work/www/repo"
# Published a while before the clients come (an ETag of a file changed in
# the last seconds is not kept by the client).
touch -d '-1 hour' "$work/www/repo"/*
archive() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["packages"][sys.argv[2]]["file"])' "$work/www/repo/index.json" "$1"; }
big_url="http://$srv_ip:8080/repo/$(archive face-detect-tnn-x86)"
small_url="http://$srv_ip:8080/repo/$(archive text-recognition-ncnn)"
settings() { # settings FILE [key=value]...
  local file=$1; shift
  sed "s|^url=.*|url=http://$srv_ip:8080/repo/|" "$demo/plugins.ini" >"$file"
  for kv in "$@"; do sed -i "/^\[repository\]/a $kv" "$file"; done
}
settings "$work/default.ini"
export OVRA_CATALOG_KEY_FILE=$demo/catalog.key
mkdir -p "$work/dl"

nginx_start
link 100
say "installing everything once"
in_cli "$tool" load --settings "$work/default.ini" --quiet face-detect text-recognition >/dev/null

# --- one measurement each -------------------------------------------------------
# Each prints the ms it took; a load must exit 0 with its package installed.
ours() { # ours SETTINGS PACKAGE RESOURCE [fault]
  local s=$1 pkg=$2 res=$3 fault=${4:-}
  in_cli "$tool" remove --settings "$s" --quiet "$pkg" >/dev/null
  local t0 t1 rc=0 fpid=
  t0=$(now_ms)
  in_cli "$tool" load --settings "$s" --quiet "$res" >"$work/load.json" 2>"$work/load.err" &
  local lpid=$!
  [[ -n $fault ]] && { $fault >/dev/null 2>&1 & fpid=$!; }
  wait "$lpid" || rc=$?
  t1=$(now_ms)
  [[ -n $fpid ]] && { wait "$fpid" || true; }
  drops none
  nginx_running || nginx_start
  if (( rc != 0 )) || [[ ! -d $demo/plugins/$pkg ]]; then
    say "ours failed ($pkg, exit $rc): $(tail -3 "$work/load.err")"
    echo fail
    return
  fi
  echo $(( t1 - t0 ))
}
peer() { # peer COMMAND...
  rm -f "$work/dl"/*
  local t0 t1
  t0=$(now_ms)
  in_cli "$@" >/dev/null 2>&1 || { echo fail; return; }
  t1=$(now_ms)
  echo $(( t1 - t0 ))
}
aria() { peer aria2c -x4 -s4 -q --allow-overwrite=true -d "$work/dl" -o a.bin "$big_url"; }
curl_small() { peer curl -s -o "$work/dl/s.bin" "$small_url"; }

# Faults, started beside a load of the 48 MiB package.
restart_fault() { sleep 1.5; nginx_kill; sleep 0.4; nginx_start; }
down10() { sleep 1.5; drops all; sleep 10; drops none; }
down45() { sleep 1.5; drops all; sleep 45; drops none; }

# median and spread of a list of ms ("fail" counted apart)
stats() {
  python3 - "$@" <<'EOF'
import statistics, sys
v = [int(x) for x in sys.argv[1:] if x != "fail"]
fails = sum(1 for x in sys.argv[1:] if x == "fail")
if not v:
    print("failed in every run")
else:
    s = "%.2f s (%.2f–%.2f)" % (statistics.median(v) / 1000, min(v) / 1000, max(v) / 1000)
    if fails:
        s += ", %d of %d failed" % (fails, len(sys.argv) - 1)
    print(s)
EOF
}
median() { python3 -c 'import statistics,sys; v=[int(x) for x in sys.argv[1:] if x!="fail"]; print(statistics.median(v) if v else 0)' "$@"; }
ratio() { python3 -c 'import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print("%.2f" % (a/b) if a and b else "–")' "$1" "$2"; }

table=()
row() { table+=("| $1 | $2 | $3 | $4 | $5 |"); say "row: ${table[-1]}"; }
want() { [[ ",$rows," == *",$1,"* ]]; }

if want wan; then
  say "48 MiB at 200 ms RTT, 100 Mbit/s: ours vs aria2c -x4 -s4"
  a=() b=()
  for i in $(seq "$runs"); do a+=("$(ours "$work/default.ini" face-detect-tnn-x86 face-detect)"); b+=("$(aria)"); done
  row "48 MiB, 200 ms RTT, 100 Mbit/s, defaults" "$(stats "${a[@]}")" "aria2c -x4 -s4" "$(stats "${b[@]}")" "$(ratio "$(median "${b[@]}")" "$(median "${a[@]}")")× (≥ 1)"
fi

if want loss; then
  say "48 MiB at 20 ms RTT, 100 Mbit/s, 1% drops: parallelConnections 1, 2, 4, 8"
  link 10
  drops 1
  for n in 1 2 4 8; do settings "$work/p$n.ini" "parallelConnections=$n"; done
  declare -A lossy
  for i in $(seq "$runs"); do
    for n in 1 2 4 8; do
      drops 1
      lossy[$n]+=" $(ours "$work/p$n.ini" face-detect-tnn-x86 face-detect)"
    done
  done
  drops none
  for n in 1 2 4 8; do
    # shellcheck disable=SC2086
    row "48 MiB, 20 ms RTT, 1% drops, parallelConnections=$n" "$(stats ${lossy[$n]})" "parallelConnections=1" \
      "$(stats ${lossy[1]})" "$(ratio "$(median ${lossy[1]})" "$(median ${lossy[$n]})")× (≥ 1)"
  done
  link 100
fi

if want small; then
  say "1 MB package at 200 ms RTT: the whole load vs curl of the archive alone"
  a=() b=()
  for i in $(seq "$runs"); do a+=("$(ours "$work/default.ini" text-recognition-ncnn text-recognition)"); b+=("$(curl_small)"); done
  gap=$(python3 -c 'import sys; print("%+.0f ms" % (float(sys.argv[1]) - float(sys.argv[2])))' "$(median "${a[@]}")" "$(median "${b[@]}")")
  size=$(python3 -c 'import json,sys; print("%.1f MB" % (json.load(open(sys.argv[1]))["packages"]["text-recognition-ncnn"]["size"] / 1e6))' "$work/www/repo/index.json")
  row "$size package installed, 200 ms RTT (a new process)" "$(stats "${a[@]}")" "curl of the archive alone" "$(stats "${b[@]}")" "$gap (≤ +200 ms)"
fi

if want faults; then
  for fault in restart_fault down10 down45; do
    case $fault in
      restart_fault) what="server restarted (killed, back after 0.4 s)" ;;
      down10) what="link down 10 s" ;;
      down45) what="link down 45 s" ;;
    esac
    say "48 MiB at 200 ms RTT, $what, defaults"
    a=() b=()
    for i in $(seq "$runs"); do a+=("$(ours "$work/default.ini" face-detect-tnn-x86 face-detect "$fault")"); b+=("$(ours "$work/default.ini" face-detect-tnn-x86 face-detect)"); done
    row "48 MiB, 200 ms RTT, $what: installed in the same load" "$(stats "${a[@]}")" "the same load without the fault" "$(stats "${b[@]}")" "+$(python3 -c 'import sys; print("%.1f s" % ((float(sys.argv[1]) - float(sys.argv[2])) / 1000))' "$(median "${a[@]}")" "$(median "${b[@]}")")"
  done
fi

mkdir -p "$(dirname "$out")"
{
  echo "## WAN rows"
  echo
  echo "Two network namespaces joined by vde_switch and wirefilter (delay each way, 100 Mbit/s each way), nftables drops in the client namespace, nginx in the server namespace; \`ovramodel load\` of a fresh process each run (package removed before), $runs interleaved runs, median (min–max)."
  echo
  echo "| row | ours | limit | limit measured | against the limit |"
  echo "| --- | --- | --- | --- | --- |"
  printf '%s\n' "${table[@]}"
} >"$out"
cp "$work/nginx/access.log" "${out%.md}.access.log"
say "wrote $out (and what nginx was asked, ${out%.md}.access.log)"
cat "$out"
