#!/usr/bin/env bash
# Rules of the source layout that the compiler does not check:
#   - the repository client's wings include one another in one direction
#     only (core <- trust <- store <- unpack, trust <- transport, every wing
#     <- fetch <- the package source at the top);
#   - no file outside PackageStore spells a path below the plug-in root's
#     ".ovra" folder;
#   - the tool includes of the repository client only its face (the headers
#     repository/face.list names), however it spells them, and only those
#     headers mark anything for export (OVRAREPO_API).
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
    [maintenance]="core trust store unpack transport fetch maintenance"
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

# The tool and the client's face.
declare -A face=()
while read -r line; do
    line=${line%%#*}
    line=${line//[[:space:]]/}
    [ -n "$line" ] || continue
    [ -f "$repo/$line" ] || { echo "check-layout: repository/face.list names $line, which is not there" >&2; status=1; }
    face[$line]=1
    face[$(basename "$line")]=1
done < "$repo/face.list"
# every header of the client, by the names it can be included as
declare -A client_header=()
while read -r h; do
    rel=${h#"$repo"/}
    client_header[$rel]=$rel
    client_header[$(basename "$rel")]=$rel
done < <(find "$repo" -name '*.h')
while read -r h; do
    rel=${h#"$repo"/}
    [ -n "${face[$rel]-}" ] && continue
    echo "check-layout: repository/$rel marks exports (OVRAREPO_API) but is not in repository/face.list" >&2
    status=1
done < <(grep -rl --include='*.h' 'OVRAREPO_API' "$repo" || true)
tool=$src/tools/ovramodel
for f in "$tool"/*.h "$tool"/*.cpp; do
    while read -r name; do
        case $name in
            repository/*)
                rel=${name#repository/}
                [ -n "${face[$rel]-}" ] && continue
                ;;
            */*) continue ;;
            *)
                # a bare name: the tool's own header, or the client's
                [ -f "$tool/$name" ] && continue
                rel=${client_header[$name]-}
                [ -n "$rel" ] || continue
                [ -n "${face[$name]-}" ] && continue
                ;;
        esac
        echo "check-layout: ${f#"$src"/} includes $name, which is not the repository client's face" >&2
        status=1
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
done

[ $status -eq 0 ] && echo "check-layout: wings include one way; .ovra paths in PackageStore only; the tool includes the repository client's face only"
exit $status
