#!/usr/bin/env bash
# What a Debian 12 user gets from the three packages: a throw-away root made
# by mmdebstrap from this machine's apt sources, the packages installed there
# with apt (which brings their dependencies from the archive), `ovramodel
# demo`, the installed example host built against the -dev package with
# CMake and with pkg-config and run on the demo's deployment, its Depends from
# dpkg-shlibdeps (the runtime package's symbols file), then a purge
# after which nothing of ours may remain. Where the archive does not answer,
# says so and skips.
# Usage: scripts/debian-root-check.sh WORK_DIR RUNTIME.deb DEV.deb TOOL.deb
# OVRA_DEBIAN_CACHE: a folder that keeps the downloaded .debs between runs.
set -euo pipefail
work=$1
shift
debs=("$@")
fail() { echo "debian-root-check: $*" >&2; exit 1; }
started=$SECONDS

# The machine's apt sources, as they are; the first archive and suite in them
# tell whether the archive answers.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -s "$f" ]] && grep -q -E '^(deb |Types:)' "$f" && sources+=("$f")
done
((${#sources[@]} > 0)) || { echo "debian-root-check: no apt sources on this machine: skipped"; exit 0; }
read -r uri suite < <(cat "${sources[@]}" | awk '
  /^deb / { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i, $(i + 1); exit } }
  /^URIs:/ { u = $2 } /^Suites:/ { if (u != "") { print u, $2; exit } }')
if ! curl -fsS --max-time 20 -o /dev/null "$uri/dists/$suite/InRelease" 2>/dev/null; then
  echo "debian-root-check: the Debian archive $uri does not answer: the Debian root check is skipped"
  exit 0
fi
command -v mmdebstrap >/dev/null || fail "mmdebstrap is missing (scripts/install-deps.sh installs it)"

# Run inside the root, as root, with its own HOME.
cat >"$work/inside.sh" <<'INSIDE'
set -eu
export DEBIAN_FRONTEND=noninteractive HOME=/root LC_ALL=C.UTF-8
fail() { echo "debian-root-check (in the root): $*" >&2; exit 1; }
apt-get install -y -q --no-install-recommends cmake g++ make pkg-config dpkg-dev \
  /tmp/debs/libovramodelmanager0.deb /tmp/debs/libovramodelmanager-dev.deb /tmp/debs/ovramodel.deb \
  >/tmp/apt.log 2>&1 || { tail -n 30 /tmp/apt.log >&2; fail "apt could not install the packages"; }
dpkg-query -L libovramodelmanager0 libovramodelmanager-dev ovramodel >/tmp/ours.txt

ovramodel demo --keep >/tmp/demo.txt 2>/tmp/demo.err || { cat /tmp/demo.txt /tmp/demo.err >&2; fail "ovramodel demo failed"; }
deployment=$(sed -n 's/^Sample deployment in //p' /tmp/demo.txt)
[ -f "$deployment/plugins.ini" ] || fail "the demo did not keep its deployment: $(head -n 5 /tmp/demo.txt)"
grep -q '^face-detect: loaded' /tmp/demo.txt || fail "the demo did not load face-detect"

run_host() {
  out=$(OVRA_SETTINGS=$deployment/plugins.ini OVRA_CATALOG_KEY_FILE=$deployment/catalog.key "$1" face-detect) \
    || fail "$1 failed: $out"
  echo "$out" | grep -q '^face-detect: loaded' || fail "$1 did not load face-detect: $out"
}
cp -r /usr/share/doc/libovramodelmanager-dev/examples/host /tmp/example
cmake -S /tmp/example -B /tmp/example-build >/tmp/example.log 2>&1 && cmake --build /tmp/example-build >>/tmp/example.log 2>&1 \
  || { cat /tmp/example.log >&2; fail "the example host does not build against the -dev package with CMake"; }
run_host /tmp/example-build/ovramodel-example-host
# shellcheck disable=SC2046
c++ -std=c++17 -fPIC /tmp/example/main.cpp $(pkg-config --cflags --libs ovramodelmanager Qt5Core) -o /tmp/example-pc \
  || fail "the example host does not build against the -dev package with pkg-config"
run_host /tmp/example-pc
# The C host too: it asks for the resource's paths.
cp -r /usr/share/doc/libovramodelmanager-dev/examples/host-c /tmp/example-c
cmake -S /tmp/example-c -B /tmp/example-c-build >/tmp/example-c.log 2>&1 && cmake --build /tmp/example-c-build >>/tmp/example-c.log 2>&1 \
  || { cat /tmp/example-c.log >&2; fail "the C example host does not build against the -dev package"; }
out=$(OVRA_SETTINGS=$deployment/plugins.ini OVRA_CATALOG_KEY_FILE=$deployment/catalog.key /tmp/example-c-build/ovramodel-example-host-c face-detect) \
  || fail "the C example host failed: $out"
echo "$out" | grep -q '^face-detect: installed' || fail "the C example host did not find face-detect: $out"
# A host packaged for Debian gets its dependency on us from dpkg-shlibdeps.
mkdir -p /tmp/shlibdeps/debian
printf 'Source: example-host\n\nPackage: example-host\nArchitecture: any\n' >/tmp/shlibdeps/debian/control
depends=$(cd /tmp/shlibdeps && dpkg-shlibdeps -O /tmp/example-build/ovramodel-example-host 2>/tmp/shlibdeps.err) \
  || { cat /tmp/shlibdeps.err >&2; fail "dpkg-shlibdeps failed on the example host"; }
echo "$depends" | grep -q 'libovramodelmanager0 (>= 0.1.0)' || fail "dpkg-shlibdeps gives the example host: $depends"

apt-get purge -y -q libovramodelmanager0 libovramodelmanager-dev ovramodel >/tmp/purge.log 2>&1 \
  || { cat /tmp/purge.log >&2; fail "apt could not purge the packages"; }
left=""
while read -r f; do
  if [ -L "$f" ] || { [ -e "$f" ] && [ ! -d "$f" ]; }; then left="$left $f"; fi
done </tmp/ours.txt
for d in /usr/include/ovramodelmanager /usr/lib/*/ovramodelmanager /usr/lib/*/cmake/ovramodelmanager \
         /usr/share/doc/libovramodelmanager0 /usr/share/doc/libovramodelmanager-dev /usr/share/doc/ovramodel; do
  [ -e "$d" ] && left="$left $d"
done
for p in libovramodelmanager0 libovramodelmanager-dev ovramodel; do
  ls /var/lib/dpkg/info/"$p".* /var/lib/dpkg/info/"$p":*.* >/dev/null 2>&1 && left="$left /var/lib/dpkg/info/$p.*"
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q -v 'not-installed' && left="$left (dpkg still knows $p)"
done
[ -z "$left" ] || fail "the purge left:$left"
echo "debian-root-check (in the root): installed, demo run, example host built and run (CMake, pkg-config) with its Depends from dpkg-shlibdeps, purged clean"
INSIDE

cache_hooks=()
if [[ -n "${OVRA_DEBIAN_CACHE:-}" ]]; then
  mkdir -p "$OVRA_DEBIAN_CACHE"
  cache_hooks=(--skip=essential/unlink
    --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\""
    --setup-hook="sync-in '$OVRA_DEBIAN_CACHE' /var/cache/apt/archives/"
    --customize-hook="sync-out /var/cache/apt/archives '$OVRA_DEBIAN_CACHE'")
fi
root=$work/debian-root
mmdebstrap --quiet --variant=apt --format=directory \
  "${cache_hooks[@]}" \
  --customize-hook='mkdir -p "$1/tmp/debs"' \
  --customize-hook="upload '${debs[0]}' /tmp/debs/libovramodelmanager0.deb" \
  --customize-hook="upload '${debs[1]}' /tmp/debs/libovramodelmanager-dev.deb" \
  --customize-hook="upload '${debs[2]}' /tmp/debs/ovramodel.deb" \
  --customize-hook="upload '$work/inside.sh' /tmp/inside.sh" \
  --customize-hook='chroot "$1" sh /tmp/inside.sh' \
  bookworm "$root" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 \
  || { tail -n 40 "$work/mmdebstrap.log" >&2; fail "the check in the Debian root failed"; }
grep 'debian-root-check (in the root)' "$work/mmdebstrap.log" || true
rm -rf "$root"
echo "debian-root-check: Debian 12 root made, packages installed, used and purged in $((SECONDS - started)) s"
