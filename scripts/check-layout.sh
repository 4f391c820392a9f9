#!/usr/bin/env bash
# Rules of the source layout that the compiler does not check:
#   - the repository client's wings include one another in one direction
#     only (core <- trust <- store <- unpack, trust <- transport, every wing
#     <- fetch <- the package source at the top);
#   - no file outside PackageStore spells a path below the plug-in root's
#     ".ovra" folder.
# Usage: scripts/check-layout.sh [SOURCE_DIR]
set -euo pipefail
export LC_ALL=C
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
repo=$src/addons/ovradeploy/pyxlite/repository
status=0

declare -A allowed=(
    [core]="core"
    [trust]="core trust"
    [store]="core trust store"
    [unpack]="core trust store unpack"
    [transport]="core trust transport"
    [fetch]="core trust store unpack transport fetch"
)
# header name -> its wing
declare -A wing_of=()
for w in "${!allowed[@]}"; do
    for h in "$repo/$w"/*.h; do
        wing_of[$(basename "$h")]=$w
    done
done
for w in "${!allowed[@]}"; do
    for f in "$repo/$w"/*; do
        while read -r name; do
            [ -n "$name" ] || continue
            target=${wing_of[$name]-}
            [ -n "$target" ] || continue
            case " ${allowed[$w]} " in
                *" $target "*) ;;
                *)
                    echo "check-layout: ${f#"$src"/} ($w) includes $name ($target)" >&2
                    status=1
                    ;;
            esac
        done < <(sed -n 's/^#include "\([A-Za-z0-9_]*\.h\)".*/\1/p' "$f")
    done
done

# Paths below .ovra: code only, comments aside.
while IFS= read -r hit; do
    echo "check-layout: spells a .ovra path outside PackageStore: $hit" >&2
    status=1
done < <(grep -rnE '"[^"]*(/|^)\.ovra(/|")' --include='*.cpp' --include='*.h' \
             "$src/addons" "$src/tools" | grep -v '/store/PackageStore\.\(cpp\|h\):' | sed "s|^$src/||" || true)

[ $status -eq 0 ] && echo "check-layout: wings include one way; .ovra paths in PackageStore only"
exit $status
