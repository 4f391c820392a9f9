#!/usr/bin/env bash
# Lists the dynamic symbols each shared library of ours defines and fails on
# any that is not the library's face:
#   ovramodelmanager   exactly PyxGetKitClassObject
#   ovraoleaut         exactly the functions ovraoleauto.h declares
#   ovracatalog        ovra:: (the catalogue's classes and functions)
#   pyxlite            the host declarations it implements: zpluginconfig::,
#                      ZPluginLoader, ZOpensslAesEncrypt, and the repository
#                      settings it reads from the host's file (and the switch
#                      of the tool's --force they carry)
#   zrt                zrt::
#   pyxlite_repository what the headers of its face (repository/face.list)
#                      mark with OVRAREPO_API: a class whole, or one function
# Prints each library's count. Usage: scripts/check-exports.sh LIBDIR [NM]
# (a build tree's library folder, or an installed one with its private
# folder ovramodelmanager/)
set -euo pipefail
export LC_ALL=C
libdir=$1
nm=${2:-nm}
here=$(cd "$(dirname "$0")/.." && pwd)
status=0

# "<name>" per defined dynamic symbol, demangled; version nodes left out.
exports() { "$nm" -DC --defined-only "$1" | awk '$2 != "A" { $1 = ""; $2 = ""; sub(/^  /, ""); print }'; }

# The library's file: the development link in a build tree, else the SONAME
# link, beside the public ones or, installed, in the private folder.
library_file() {
    local f
    for f in "$libdir/lib$1.so" "$libdir/lib$1.so.0" "$libdir/ovramodelmanager/lib$1.so.0"; do
        if [ -e "$f" ]; then echo "$f"; return; fi
    done
    echo "$libdir/lib$1.so"
}

# Symbols of `lib` that match none of the extended regular expressions given.
check() {
    local lib=$1 file
    file=$(library_file "$1")
    shift
    if [ ! -e "$file" ]; then
        echo "check-exports: $file is missing" >&2
        status=1
        return
    fi
    local all outside
    all=$(exports "$file")
    outside=$(grep -vE "$(IFS='|'; echo "$*")" <<<"$all" || true)
    printf 'lib%-20s %4d dynamic symbols\n' "$lib" "$(grep -c . <<<"$all" || true)"
    if [ -n "$outside" ]; then
        echo "check-exports: lib$lib exports outside its face:" >&2
        head -n 20 <<<"$outside" | sed 's/^/  /' >&2
        status=1
    fi
}

# A set, exactly: every one exported and nothing else.
check_exactly() {
    local lib=$1 want=$2 file
    file=$(library_file "$1")
    local all
    all=$(exports "$file" | sort)
    check "$lib" "$(sed 's/.*/^&$/' <<<"$want" | paste -sd'|')"
    if [ "$all" != "$(sort <<<"$want")" ]; then
        echo "check-exports: lib$lib does not export exactly its face:" >&2
        diff <(sort <<<"$want") <(echo "$all") | sed 's/^/  /' >&2 || true
        status=1
    fi
}

ns() { echo "^((typeinfo|typeinfo name|vtable) for )?$1"; }

# The repository client's face as patterns: for each header face.list names,
# a class marked OVRAREPO_API (all of it), or a marked function (of a class,
# or of the namespace).
repository_face() {
    local repo=$here/addons/ovradeploy/pyxlite/repository h
    for h in $(sed 's/#.*//' "$repo/face.list"); do
        awk '
            /^(class|struct) / {
                line = $0; sub(/^(class|struct) /, "", line)
                marked = sub(/^OVRAREPO_API /, "", line)
                if (line ~ /;[[:space:]]*$/) next # a declaration only
                match(line, /^[A-Za-z_][A-Za-z0-9_]*/)
                cls = substr(line, RSTART, RLENGTH)
                if (marked) print "ovrarepo::" cls "(::|$)"
                next
            }
            /^};/ { cls = ""; next }
            /OVRAREPO_API/ && !/^#/ {
                line = $0; sub(/\(.*/, "", line)
                n = split(line, w, /[^A-Za-z0-9_]+/)
                print "ovrarepo::" (cls != "" ? cls "::" : "") w[n] "\\("
            }' "$repo/$h"
    done | sort -u | paste -sd'|'
}

check_exactly ovramodelmanager PyxGetKitClassObject
check_exactly ovraoleaut "$(sed -n 's/^OVRA_OLEAUT_API .* OVRA_STDCALL \([A-Za-z]*\)(.*/\1/p' \
    "$here/addons/ovradeploy/oleaut/ovraoleauto.h")"
check ovracatalog "$(ns 'ovra::')"
check pyxlite "$(ns 'zpluginconfig::')" "$(ns 'ZPluginLoader(::|$)')" "$(ns 'ZOpensslAesEncrypt::')" \
    '^ovrarepo::hostRepositorySettings\(' '^ovrarepo::ignoreDownloadConditionsInThisProcess\('
check zrt "$(ns 'zrt::')"
face=$(repository_face)
[ -n "$face" ] || { echo "check-exports: the repository client's face marks nothing" >&2; exit 1; }
check pyxlite_repository "$(ns "($face)")"
exit $status
