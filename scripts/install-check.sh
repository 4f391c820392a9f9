#!/usr/bin/env bash
# Checks what a new user gets from an installed tree and from the .deb:
#   - `cmake --install` into a temporary prefix: the expected files and
#     nothing private, versioned SONAMEs, each library's dynamic symbols
#     its face only, RUNPATHs relative to the tree, every
#     library dependency resolvable, each public header compiling on its own;
#   - the installed tool answering from the installed component;
#   - the example host built against the tree with find_package and, once
#     more, with pkg-config, and run against a small deployment;
#   - `cpack -G DEB`: the package's contents and Debian dependencies.
# Usage: scripts/install-check.sh [BUILD_DIR]   (default: build, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install-check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

# The tree, exactly (the library folder is lib for a prefix outside /usr).
expected=$(cat <<'LIST'
bin/ovramodel
include/ovramodelmanager/IOvraResourceManager.h
include/ovramodelmanager/IOvraResourceManagerCallback.h
include/ovramodelmanager/OvraKitEntryPoint.h
include/ovramodelmanager/ovracom.h
include/ovramodelmanager/ovraoleauto.h
lib/cmake/ovramodelmanager/ovramodelmanagerConfig.cmake
lib/cmake/ovramodelmanager/ovramodelmanagerConfigVersion.cmake
lib/libovracatalog.so
lib/libovracatalog.so.0
lib/libovracatalog.so.0.1.0
lib/libovramodelmanager.so
lib/libovramodelmanager.so.0
lib/libovramodelmanager.so.0.1.0
lib/libovraoleaut.so
lib/libovraoleaut.so.0
lib/libovraoleaut.so.0.1.0
lib/libpyxlite.so
lib/libpyxlite.so.0
lib/libpyxlite.so.0.1.0
lib/libpyxlite_repository.so
lib/libpyxlite_repository.so.0
lib/libpyxlite_repository.so.0.1.0
lib/libzrt.so
lib/libzrt.so.0
lib/libzrt.so.0.1.0
lib/pkgconfig/ovramodelmanager.pc
share/bash-completion/completions/ovramodel
share/doc/ovramodelmanager/README.md
share/doc/ovramodelmanager/embedding.md
share/doc/ovramodelmanager/examples/host/CMakeLists.txt
share/doc/ovramodelmanager/examples/host/main.cpp
share/doc/ovramodelmanager/ovramodel.md
share/man/man1/ovramodel.1
LIST
)
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
if [[ "$actual" != "$(LC_ALL=C sort <<<"$expected")" ]]; then
  diff <(LC_ALL=C sort <<<"$expected") <(echo "$actual") >&2 || true
  fail "the installed tree differs from the expected one (< expected, > installed)"
fi

for lib in ovramodelmanager ovracatalog ovraoleaut pyxlite pyxlite_repository zrt; do
  soname=$(readelf -d "$prefix/lib/lib$lib.so.0.1.0" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [[ "$soname" == "lib$lib.so.0" ]] || fail "lib$lib has SONAME '$soname'"
  [[ "$(readlink "$prefix/lib/lib$lib.so.0")" == "lib$lib.so.0.1.0" ]] || fail "lib$lib.so.0 is not a link to .so.0.1.0"
  runpath=$(readelf -d "$prefix/lib/lib$lib.so.0.1.0" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
  [[ "$runpath" == '$ORIGIN' ]] || fail "lib$lib has RUNPATH '$runpath'"
done
runpath=$(readelf -d "$prefix/bin/ovramodel" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
[[ "$runpath" == '$ORIGIN/../lib' ]] || fail "ovramodel has RUNPATH '$runpath'"
for f in "$prefix/bin/ovramodel" "$prefix/lib/libovramodelmanager.so.0"; do
  if env -u LD_LIBRARY_PATH ldd "$f" | grep -q 'not found'; then
    env -u LD_LIBRARY_PATH ldd "$f" >&2
    fail "$f has unresolved dependencies"
  fi
done
exports=$(nm -D --defined-only "$prefix/lib/libovramodelmanager.so.0" | awk '$2 == "T" {print $3}')
[[ "$exports" == "PyxGetKitClassObject" ]] || fail "the component exports: $exports"
# Every installed library exports its face and nothing else (counts printed).
scripts/check-exports.sh "$prefix/lib" || fail "a library exports more than its face"

# Each public header on its own; the OLE headers also as C.
for h in "$prefix"/include/ovramodelmanager/*.h; do
  echo "#include \"$(basename "$h")\"" | c++ -std=c++17 -Wall -Werror -fsyntax-only -I"$prefix/include/ovramodelmanager" -x c++ - \
    || fail "$(basename "$h") does not compile on its own"
done
for h in ovracom.h ovraoleauto.h; do
  echo "#include \"$h\"" | cc -std=c11 -Wall -Werror -fsyntax-only -I"$prefix/include/ovramodelmanager" -x c - \
    || fail "$h does not compile as C"
done
groff -man -ww -z "$prefix/share/man/man1/ovramodel.1" || fail "the manual page has errors"

# A deployment with the resource "two" (packages pa and pb installed).
"$build/bin/abi_make_deployment" "$work/deploy"
export OVRA_SETTINGS=$work/deploy/plugins.ini OVRA_CATALOG_KEY_FILE=$work/deploy/catalog.key
paths=$(env -u OVRA_LIBRARY -u LD_LIBRARY_PATH "$prefix/bin/ovramodel" paths two)
grep -q '^two (x86): available' <<<"$paths" || fail "the installed tool did not find 'two': $paths"
[[ "$("$prefix/bin/ovramodel" version)" == "ovramodel 0.1.0" ]] || fail "ovramodel version"

run_example() {
  local out
  out=$(env -u LD_LIBRARY_PATH "$1" two) || fail "$1 failed: $out"
  grep -q '^two: loaded' <<<"$out" || fail "$1 did not load 'two': $out"
  grep -q "  $work/deploy/plugins/pb\$" <<<"$out" || fail "$1 did not report the folder of pb: $out"
}

# The example host: CMake package...
cmake -S examples/host -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example" >/dev/null
run_example "$work/example/ovramodel-example-host"
# ... and pkg-config.
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs ovramodelmanager Qt5Core)
# shellcheck disable=SC2086
c++ -std=c++17 -fPIC examples/host/main.cpp $flags -Wl,-rpath,"$prefix/lib" -o "$work/example-pc"
run_example "$work/example-pc"

# The Debian package.
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$(ls "$build"/packages/ovramodelmanager_0.1.0_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./usr/||' | LC_ALL=C sort)
[[ "$contents" == "$(LC_ALL=C sort <<<"$expected")" ]] || {
  diff <(LC_ALL=C sort <<<"$expected") <(echo "$contents") >&2 || true
  fail "the .deb's contents differ from the installed tree"
}
depends=$(dpkg-deb -f "$deb" Depends)
for d in libqt5core5a libqt5network5 libssl3 libjsoncpp25 libarchive13 libc6; do
  grep -q "\b$d\b" <<<"$depends" || fail "the .deb does not depend on $d: $depends"
done
if grep -q -E 'ovramodelmanager|ovracatalog|ovraoleaut|pyxlite|zrt' <<<"$depends"; then fail "the .deb depends on its own libraries: $depends"; fi
dpkg-deb -x "$deb" "$work/root"
runpath=$(readelf -d "$work/root/usr/bin/ovramodel" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
[[ "$runpath" == '$ORIGIN/../lib' ]] || fail "the packaged ovramodel has RUNPATH '$runpath'"
# Unpacked anywhere, the packaged tool runs on the packaged component.
paths=$(env -u OVRA_LIBRARY -u LD_LIBRARY_PATH "$work/root/usr/bin/ovramodel" paths two)
grep -q '^two (x86): available' <<<"$paths" || fail "the packaged tool did not find 'two': $paths"
echo "install-check: installed tree, example host (CMake and pkg-config) and .deb as expected"
