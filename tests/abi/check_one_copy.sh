#!/usr/bin/env bash
# Fails when a symbol of ours is defined in two of the files that the dynamic
# loader brings into one process: an executable or shared library of the build
# together with the libraries of the build it needs, directly or through
# another (DT_NEEDED). Two copies of a translation unit in one process mean
# two copies of its process-wide state, which the hidden visibility of our
# libraries keeps from ever meeting.
#
# "Ours" are the names that our object files define strongly (code, data,
# read-only data, bss; global or file-local), each from one source file only:
# inline functions and template instances (weak in the objects) are left out,
# and so are names that different sources each define for themselves
# (static helpers of the same name). The binaries are read with their full
# symbol table (nm without -D), since hidden symbols become local there.
#
# The component itself is a plug-in that hosts load at run time behind its
# one export (see check_exports.cmake); it is checked with what it needs. An
# executable that loads libraries at run time (it imports dlopen or Qt's
# QLibrary) may load the component too, as the tool does: for it, the
# component and what the component needs count as loaded together with the
# executable and what it needs.
#
# Usage: check_one_copy.sh BUILD_DIR NM OBJDUMP COMPONENT
set -euo pipefail
export LC_ALL=C

build=$1
nm=$2
objdump=$3
component=$(readlink -f "$4")
libdir=$build/lib
bindir=$build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name <TAB> source file, for every strong definition in our objects. Tests
# running beside this one make and remove folders in the build tree while
# find walks it; a folder gone meanwhile holds no object file.
{ find "$build" -name '*.o' -print0 2>/dev/null || true; } |
    xargs -0 "$nm" -A --defined-only 2>/dev/null |
    awk '{
        n = split($1, p, ":"); file = p[1]; sub(/.*\//, "", file)
        if ($2 ~ /^[TtDdBbRr]$/ && $3 !~ /^\.L/) print $3 "\t" file
    }' | sort -u >"$work/defs"
awk -F'\t' '{ count[$1]++ } END { for (n in count) if (count[n] == 1) print n }' "$work/defs" | sort >"$work/ours"
if [ ! -s "$work/ours" ]; then
    echo "no object files found below $build" >&2
    exit 1
fi

needed() { "$objdump" -p "$1" 2>/dev/null | awk '$1 == "NEEDED" { print $2 }'; }

# The file and the build's libraries it loads, transitively.
closure() {
    local -a todo=("$1") seen=()
    local f lib
    while [ ${#todo[@]} -gt 0 ]; do
        f=${todo[0]}
        todo=("${todo[@]:1}")
        case " ${seen[*]-} " in *" $f "*) continue ;; esac
        seen+=("$f")
        for lib in $(needed "$f"); do
            [ -f "$libdir/$lib" ] && todo+=("$(readlink -f "$libdir/$lib")")
        done
    done
    printf '%s\n' "${seen[@]}"
}

roots=()
# (Versioned libraries are reached by their links; each file counts once.)
for f in "$bindir"/* "$libdir"/*.so; do
    [ -f "$f" ] && [ -x "$f" ] || continue
    head -c 4 "$f" | grep -q 'ELF' || continue
    roots+=("$(readlink -f "$f")")
done
mapfile -t roots < <(printf '%s\n' "${roots[@]}" | sort -u)
if [ ${#roots[@]} -eq 0 ]; then
    echo "no binaries found in $bindir or $libdir" >&2
    exit 1
fi
if [ ! -f "$component" ]; then
    echo "the component $4 is missing" >&2
    exit 1
fi

# Whether the executable itself (not a library it needs: the host's plug-in
# loader never loads the component) can load a library at run time.
loads_at_run_time() {
    case $1 in "$libdir"/* | "$(readlink -f "$libdir")"/*) return 1 ;; esac
    # (awk reads to the end: an early exit would fail the pipe.)
    "$nm" -D --undefined-only "$1" 2>/dev/null |
        awk '$NF ~ /^(dlopen|dlmopen)(@|$)|^_ZN8QLibrary/ { found = 1 } END { exit !found }'
}

# The files in one process with the root: what it needs, and for a root that
# loads libraries at run time, the component and what that needs as well.
process_image() {
    {
        closure "$1"
        if loads_at_run_time "$1"; then closure "$component"; fi
    } | sort -u
}

# Every binary's own symbols, once.
for f in $(for r in "${roots[@]}"; do closure "$r"; done | sort -u); do
    "$nm" --defined-only "$f" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u |
        join - "$work/ours" >"$work/$(basename "$f").syms" || true
done

failed=0
for root in "${roots[@]}"; do
    mapfile -t group < <(process_image "$root")
    [ ${#group[@]} -gt 1 ] || continue
    for f in "${group[@]}"; do
        sed "s|\$|\t$(basename "$f")|" "$work/$(basename "$f").syms"
    done | awk -F'\t' '{ files[$1] = files[$1] " " $2; count[$1]++ }
        END { for (n in count) if (count[n] > 1) print n "\t" files[n] }' >"$work/twice"
    if [ -s "$work/twice" ]; then
        failed=1
        how=""
        loads_at_run_time "$root" && how=" (with the component it loads at run time)"
        echo "$(basename "$root")$how loads symbols of ours more than once:"
        sort "$work/twice" | head -n 20 | while IFS=$'\t' read -r name files; do
            echo "  $(echo "$name" | c++filt) in$files"
        done
    fi
done
[ $failed -eq 0 ] || exit 1
echo "one copy of each symbol of ours in ${#roots[@]} process images"
