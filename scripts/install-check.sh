#!/usr/bin/env bash
# Checks what a new user gets from an installed tree and from the .debs:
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
#   - the uninstall target taking out all of that, and only that;
#   - a build for the prefix /usr and `cpack -G DEB` of it: the three
#     packages' contents, dependencies and control files, and lintian on each
#     (no error, no warning);
#   - unless OVRA_DEBIAN_ROOT=0, where Debian's archive answers: a throw-away
#     Debian 12 root made by mmdebstrap from this machine's apt sources, the
#     packages installed there with apt, `ovramodel demo`, the installed
#     example host built against the -dev package and run, then a purge that
#     must leave nothing of ours.
# Usage: scripts/install-check.sh [BUILD_DIR]   (default: build, already built)
# The packaging build goes to BUILD_DIR-deb (kept, so that a second run is
# quick); OVRA_DEBIAN_CACHE names a folder for the Debian root's downloads
# (default BUILD_DIR-deb/apt-cache). The Debian root takes about 80 s with
# its downloads, less from the cache.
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
lib/libovramodelmanager.so
lib/libovramodelmanager.so.0
lib/libovramodelmanager.so.0.1.0
lib/libovraoleaut.so
lib/libovraoleaut.so.0
lib/libovraoleaut.so.0.1.0
lib/ovramodelmanager/libovracatalog.so.0
lib/ovramodelmanager/libovracatalog.so.0.1.0
lib/ovramodelmanager/libpyxlite.so.0
lib/ovramodelmanager/libpyxlite.so.0.1.0
lib/ovramodelmanager/libpyxlite_repository.so.0
lib/ovramodelmanager/libpyxlite_repository.so.0.1.0
lib/ovramodelmanager/libzrt.so.0
lib/ovramodelmanager/libzrt.so.0.1.0
lib/pkgconfig/ovramodelmanager.pc
share/bash-completion/completions/ovramodel
share/doc/ovramodelmanager/README.md
share/doc/ovramodelmanager/embedding.md
share/doc/ovramodelmanager/examples/host/CMakeLists.txt
share/doc/ovramodelmanager/examples/host/main.cpp
share/doc/ovramodelmanager/examples/host-c/CMakeLists.txt
share/doc/ovramodelmanager/examples/host-c/main.c
share/doc/ovramodelmanager/ovramodel.md
share/man/man1/ovramodel.1.gz
LIST
)
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
if [[ "$actual" != "$(LC_ALL=C sort <<<"$expected")" ]]; then
  diff <(LC_ALL=C sort <<<"$expected") <(echo "$actual") >&2 || true
  fail "the installed tree differs from the expected one (< expected, > installed)"
fi

# One library's SONAME, its link and its RUNPATH.
check_library() { # FOLDER NAME RUNPATH
  local soname runpath
  soname=$(readelf -d "$1/lib$2.so.0.1.0" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [[ "$soname" == "lib$2.so.0" ]] || fail "lib$2 has SONAME '$soname'"
  [[ "$(readlink "$1/lib$2.so.0")" == "lib$2.so.0.1.0" ]] || fail "lib$2.so.0 is not a link to .so.0.1.0"
  runpath=$(readelf -d "$1/lib$2.so.0.1.0" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
  [[ "$runpath" == "$3" ]] || fail "lib$2 has RUNPATH '$runpath', not '$3'"
  readelf -d "$1/lib$2.so.0.1.0" | grep -q -E 'BIND_NOW|Flags:.* NOW' \
    || fail "lib$2 is not linked with BIND_NOW"
}
check_libraries() { # LIBDIR
  local lib
  for lib in ovramodelmanager ovraoleaut; do check_library "$1" "$lib" '$ORIGIN/ovramodelmanager:$ORIGIN'; done
  for lib in ovracatalog pyxlite pyxlite_repository zrt; do check_library "$1/ovramodelmanager" "$lib" '$ORIGIN:$ORIGIN/..'; done
}
check_libraries "$prefix/lib"
runpath=$(readelf -d "$prefix/bin/ovramodel" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
[[ "$runpath" == '$ORIGIN/../lib/ovramodelmanager:$ORIGIN/../lib' ]] || fail "ovramodel has RUNPATH '$runpath'"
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
man_warnings=$(zcat "$prefix/share/man/man1/ovramodel.1.gz" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww 2>&1 >/dev/null) \
  || fail "the manual page does not render"
[[ -z "$man_warnings" ]] || fail "the manual page renders with warnings: $man_warnings"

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

# uninstall: every file and folder the install made goes, and a folder that
# was there before stays with what someone else put in it.
cmake --build "$build" --target uninstall >/dev/null
[[ ! -e "$prefix" ]] || { find "$prefix" >&2; fail "uninstall left the above in the prefix"; }
mkdir -p "$work/shared/share/man/man1"
echo keep >"$work/shared/share/man/man1/other.1"
cmake --install "$build" --prefix "$work/shared" >/dev/null
cmake --build "$build" --target uninstall >/dev/null
left=$(cd "$work/shared" && find . | LC_ALL=C sort | tr '\n' ' ')
[[ "$left" == ". ./share ./share/man ./share/man/man1 ./share/man/man1/other.1 " ]] \
  || fail "uninstall from a tree in use left or took the wrong things: $left"

# The Debian packages, from a build for /usr (libraries in the multiarch
# folder), with Debian's hardening.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
debbuild=${build}-deb
cmake -S . -B "$debbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DOVRA_BUILD_TESTS=OFF -DOVRA_BUILD_BENCHMARKS=OFF -DOVRA_BUILD_FUZZERS=OFF >/dev/null
cmake --build "$debbuild" -j "${OVRA_JOBS:-4}" >"$work/debbuild.log" 2>&1 || { tail -n 40 "$work/debbuild.log" >&2; fail "the build for /usr failed"; }
rm -rf "$debbuild/packages"
(cd "$debbuild" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
version=0.1.0-1
arch=$(dpkg --print-architecture)
runtime_deb=$debbuild/packages/libovramodelmanager0_${version}_$arch.deb
dev_deb=$debbuild/packages/libovramodelmanager-dev_${version}_$arch.deb
tool_deb=$debbuild/packages/ovramodel_${version}_$arch.deb
debs=("$runtime_deb" "$dev_deb" "$tool_deb")
for deb in "${debs[@]}"; do [[ -f "$deb" ]] || fail "cpack did not make $(basename "$deb")"; done
[[ "$(ls "$debbuild"/packages/*.deb | wc -l)" == 3 ]] || fail "cpack made other packages: $(ls "$debbuild"/packages)"

contents() { dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$' | sed 's|^\./usr/||' | LC_ALL=C sort; }
expect_contents() { # DEB LIST
  local want
  want=$(sed "s|@MA@|$multiarch|" <<<"$2" | LC_ALL=C sort)
  [[ "$(contents "$1")" == "$want" ]] || {
    diff <(echo "$want") <(contents "$1") >&2 || true
    fail "$(basename "$1") holds other files than expected (< expected, > packaged)"
  }
}
expect_contents "$runtime_deb" "$(cat <<'LIST'
lib/@MA@/libovramodelmanager.so.0
lib/@MA@/libovramodelmanager.so.0.1.0
lib/@MA@/libovraoleaut.so.0
lib/@MA@/libovraoleaut.so.0.1.0
lib/@MA@/ovramodelmanager/libovracatalog.so.0
lib/@MA@/ovramodelmanager/libovracatalog.so.0.1.0
lib/@MA@/ovramodelmanager/libpyxlite.so.0
lib/@MA@/ovramodelmanager/libpyxlite.so.0.1.0
lib/@MA@/ovramodelmanager/libpyxlite_repository.so.0
lib/@MA@/ovramodelmanager/libpyxlite_repository.so.0.1.0
lib/@MA@/ovramodelmanager/libzrt.so.0
lib/@MA@/ovramodelmanager/libzrt.so.0.1.0
share/doc/libovramodelmanager0/README.md
share/doc/libovramodelmanager0/changelog.Debian.gz
share/doc/libovramodelmanager0/copyright
share/lintian/overrides/libovramodelmanager0
LIST
)"
expect_contents "$dev_deb" "$(cat <<'LIST'
include/ovramodelmanager/IOvraResourceManager.h
include/ovramodelmanager/IOvraResourceManagerCallback.h
include/ovramodelmanager/OvraKitEntryPoint.h
include/ovramodelmanager/ovracom.h
include/ovramodelmanager/ovraoleauto.h
lib/@MA@/cmake/ovramodelmanager/ovramodelmanagerConfig.cmake
lib/@MA@/cmake/ovramodelmanager/ovramodelmanagerConfigVersion.cmake
lib/@MA@/libovramodelmanager.so
lib/@MA@/libovraoleaut.so
lib/@MA@/pkgconfig/ovramodelmanager.pc
share/doc/libovramodelmanager-dev/changelog.Debian.gz
share/doc/libovramodelmanager-dev/copyright
share/doc/libovramodelmanager-dev/embedding.md
share/doc/libovramodelmanager-dev/examples/host/CMakeLists.txt
share/doc/libovramodelmanager-dev/examples/host/main.cpp
share/doc/libovramodelmanager-dev/examples/host-c/CMakeLists.txt
share/doc/libovramodelmanager-dev/examples/host-c/main.c
share/lintian/overrides/libovramodelmanager-dev
LIST
)"
expect_contents "$tool_deb" "$(cat <<'LIST'
bin/ovramodel
share/bash-completion/completions/ovramodel
share/doc/ovramodel/changelog.Debian.gz
share/doc/ovramodel/copyright
share/doc/ovramodel/ovramodel.md
share/lintian/overrides/ovramodel
share/man/man1/ovramodel.1.gz
LIST
)"

depends=$(dpkg-deb -f "$runtime_deb" Depends)
for d in libqt5core5a libqt5network5 libssl3 libjsoncpp25 libarchive13 libc6; do
  grep -q "\b$d\b" <<<"$depends" || fail "the runtime package does not depend on $d: $depends"
done
if grep -q -E 'ovra|pyxlite|zrt' <<<"$depends"; then fail "the runtime package depends on its own libraries: $depends"; fi
grep -q "^libovramodelmanager0 (= $version), qtbase5-dev" <<<"$(dpkg-deb -f "$dev_deb" Depends)" \
  || fail "the -dev package's Depends: $(dpkg-deb -f "$dev_deb" Depends)"
grep -q "^libovramodelmanager0 (= $version)" <<<"$(dpkg-deb -f "$tool_deb" Depends)" \
  || fail "the tool's Depends: $(dpkg-deb -f "$tool_deb" Depends)"
# What dpkg-shlibdeps gives a host linking the component, and ldconfig by trigger.
control=$work/control
dpkg-deb -e "$runtime_deb" "$control"
[[ "$(cat "$control/shlibs")" == "libovramodelmanager 0 libovramodelmanager0 (>= 0.1.0)
libovraoleaut 0 libovramodelmanager0 (>= 0.1.0)" ]] || fail "the runtime package's shlibs: $(cat "$control/shlibs")"
[[ "$(cat "$control/triggers")" == "activate-noawait ldconfig" ]] || fail "the runtime package has no ldconfig trigger"
# The symbols file lists exactly what the two public libraries export.
dpkg-deb -x "$runtime_deb" "$work/runtime"
for lib in libovramodelmanager libovraoleaut; do
  listed=$(awk -v so="$lib.so.0" '/^[^ *]/ {in_lib = ($1 == so); next} in_lib && /^ / {sub(/@Base.*/, ""); print $1}' \
    "$control/symbols" | LC_ALL=C sort)
  exported=$(nm -D --defined-only "$work/runtime/usr/lib/$multiarch/$lib.so.0" | awk '$2 == "T" {print $3}' | LC_ALL=C sort)
  [[ -n "$listed" && "$listed" == "$exported" ]] || {
    diff <(echo "$listed") <(echo "$exported") >&2 || true
    fail "the symbols file does not list what $lib exports (< listed, > exported)"
  }
done
for deb in "${debs[@]}"; do
  if dpkg-deb -I "$deb" | grep -q -E '^ *[0-9]+ bytes, +[0-9]+ lines +\*? *(postinst|postrm|preinst|prerm) '; then
    fail "$(basename "$deb") has maintainer scripts"
  fi
done

# lintian: no error, no warning (the info tags left are named in the README).
lintian_out=$(lintian -I --pedantic -E "${debs[@]}" 2>&1 | grep -v '^running with root privileges' || true)
if grep -q -E '^[EW]: ' <<<"$lintian_out"; then
  echo "$lintian_out" >&2
  fail "lintian reports errors or warnings"
fi

# Unpacked anywhere, the packaged tool runs on the packaged component.
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$work/root"; done
check_libraries "$work/root/usr/lib/$multiarch"
scripts/check-exports.sh "$work/root/usr/lib/$multiarch" >/dev/null || fail "a packaged library exports more than its face"
runpath=$(readelf -d "$work/root/usr/bin/ovramodel" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
[[ "$runpath" == "\$ORIGIN/../lib/$multiarch/ovramodelmanager:\$ORIGIN/../lib/$multiarch" ]] \
  || fail "the packaged ovramodel has RUNPATH '$runpath'"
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

echo "install-check: installed tree, both example hosts (CMake and pkg-config), the Qt 6 refusal, uninstall, the three .debs and the private clone as expected"

[[ "${OVRA_DEBIAN_ROOT:-1}" == 1 ]] || { echo "install-check: the Debian root check is off (OVRA_DEBIAN_ROOT=0)"; exit 0; }
OVRA_DEBIAN_CACHE=${OVRA_DEBIAN_CACHE:-$debbuild/apt-cache} scripts/debian-root-check.sh "$work" "${debs[@]}"
