#!/usr/bin/env bash
# Checks what a new user gets from an installed tree and from the .deb:
#   - `cmake --install` into a temporary prefix: the expected files and
#     nothing private, versioned SONAMEs, each library's dynamic symbols
#     its face only, RUNPATHs relative to the tree, every
#     library dependency resolvable, each public header compiling on its own;
#   - the installed tool answering from the installed component;
#   - every public header compiling as C++17, C99 and C11;
#   - both example hosts (C++ and C) built against the tree with
#     find_package and, once more, with pkg-config, and run against a small
#     deployment;
#   - a consumer that links Qt 6 beside the component stopped at configure
#     time with the Qt 5 message (Qt 6 need not be installed: the consumer
#     defines a Qt6::Core target of its own, as find_package(Qt6) would);
#   - the tests that run programs as another user, run from a clone below a
#     folder only its owner may enter;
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
share/doc/ovramodelmanager/examples/host-c/CMakeLists.txt
share/doc/ovramodelmanager/examples/host-c/main.c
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

# Each public header on its own, as C++ and as C.
for h in "$prefix"/include/ovramodelmanager/*.h; do
  echo "#include \"$(basename "$h")\"" | c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include/ovramodelmanager" -x c++ - \
    || fail "$(basename "$h") does not compile on its own"
  for std in c99 c11; do
    echo "#include \"$(basename "$h")\"" | cc -std=$std -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$prefix/include/ovramodelmanager" -x c - \
      || fail "$(basename "$h") does not compile as $std"
  done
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
run_example_c() {
  local out
  out=$(env -u LD_LIBRARY_PATH "$1" two) || fail "$1 failed: $out"
  grep -q '^two: installed' <<<"$out" || fail "$1 did not find 'two': $out"
  grep -q "^  $work/deploy/plugins/pb\$" <<<"$out" || fail "$1 did not report the folder of pb: $out"
}

# The example host: CMake package...
cmake -S examples/host -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example" >/dev/null
run_example "$work/example/ovramodel-example-host"
# ... and pkg-config.
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs ovramodelmanager)
# shellcheck disable=SC2086
c++ -std=c++17 -fPIC examples/host/main.cpp $flags -Wl,-rpath,"$prefix/lib" -o "$work/example-pc"
run_example "$work/example-pc"
# The C host: CMake package...
cmake -S examples/host-c -B "$work/example-c" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example-c" >/dev/null
run_example_c "$work/example-c/ovramodel-example-host-c"
# ... and pkg-config.
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs ovramodelmanager)
# shellcheck disable=SC2086
cc -std=c99 -Wall -Werror examples/host-c/main.c $flags -Wl,-rpath,"$prefix/lib" -o "$work/example-c-pc"
run_example_c "$work/example-c-pc"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --print-requires ovramodelmanager | grep -q '^Qt5Core' \
  || fail "the .pc file does not require Qt5Core"

# A consumer linking Qt 6 stops at configure time, naming Qt 5. Qt 6 need
# not be installed: the consumer defines the target find_package(Qt6) would.
mkdir -p "$work/qt6-consumer"
cat >"$work/qt6-consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(qt6_consumer LANGUAGES CXX)
find_package(ovramodelmanager CONFIG REQUIRED)
if(NOT TARGET Qt6::Core)
  add_library(Qt6::Core INTERFACE IMPORTED)
endif()
add_executable(host main.cpp)
target_link_libraries(host PRIVATE ovramodelmanager::ovramodelmanager Qt6::Core)
CMAKE
echo 'int main() { return 0; }' >"$work/qt6-consumer/main.cpp"
if cmake -S "$work/qt6-consumer" -B "$work/qt6-consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/qt6.log" 2>&1; then
  fail "a consumer linking Qt 6 configured: $(cat "$work/qt6.log")"
fi
grep -q 'ovramodelmanager needs Qt 5' "$work/qt6.log" || fail "the Qt 6 consumer failed without the Qt 5 message: $(cat "$work/qt6.log")"
# The package itself brings C++17, over a consumer's older standard.
mkdir -p "$work/cxx14-consumer"
cat >"$work/cxx14-consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(cxx14_consumer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 14)
find_package(ovramodelmanager CONFIG REQUIRED)
add_library(probe OBJECT probe.cpp)
target_link_libraries(probe PRIVATE ovramodelmanager::ovramodelmanager)
CMAKE
printf '%s\n' '#include "IOvraResourceManager.h"' '#include <QCoreApplication>' \
  '#if __cplusplus < 201703L' '#error not C++17' '#endif' >"$work/cxx14-consumer/probe.cpp"
{ cmake -S "$work/cxx14-consumer" -B "$work/cxx14-consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    && cmake --build "$work/cxx14-consumer/build"; } >"$work/cxx14.log" 2>&1 \
  || fail "a consumer of the package did not get C++17 and Qt 5: $(cat "$work/cxx14.log")"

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
# The tests that run programs as another user, from a clone below a folder
# only its owner may enter (a home folder, often): they must copy what that
# user runs to a place it can reach, or skip saying why.
if [[ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]]; then
  echo "install-check: note: the private-clone run uses the last commit, not the uncommitted changes" >&2
fi
private=$work/private
mkdir -m 0700 "$private"
git clone -q "$(git rev-parse --show-toplevel)" "$private/clone"
cmake -S "$private/clone" -B "$private/clone/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOVRA_BUILD_BENCHMARKS=OFF >"$work/private.log" 2>&1 || { cat "$work/private.log" >&2; fail "the private clone does not configure"; }
cmake --build "$private/clone/build" -j 4 --target repository_removal >>"$work/private.log" 2>&1 \
  || { tail -50 "$work/private.log" >&2; fail "the private clone does not build"; }
out=$("$private/clone/build/bin/repository_removal" 2>&1) || { echo "$out" >&2; fail "repository_removal fails from a clone below a 0700 folder"; }
if [[ $(id -u) -eq 0 ]] && grep -q '^\[  SKIPPED \]' <<<"$out"; then
  echo "$out" >&2
  fail "repository_removal skipped its unprivileged tests from a clone below a 0700 folder"
fi

echo "install-check: installed tree, both example hosts (CMake and pkg-config), the Qt 6 refusal, the private clone and .deb as expected"
