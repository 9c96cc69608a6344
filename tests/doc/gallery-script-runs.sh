#!/usr/bin/env bash
# scripts/gallery still renders every image that the README shows, here tiny and fast.
#   gallery-script-runs.sh KARTOVEL SOURCE_DIR
set -u
kartovel="$1" root="$2"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if ! KARTOVEL="$kartovel" "$root/scripts/gallery" --fast "$out"; then
    echo "FAIL: scripts/gallery failed" >&2
    exit 1
fi

images=$(grep -o -E 'doc/gallery/[a-z-]+\.png' "$root/README.md" | sort -u)
if [ -z "$images" ]; then
    echo "FAIL: README.md shows no gallery images" >&2
    exit 1
fi
failures=0
for image in $images; do
    name=$(basename "$image")
    for file in "$out/$name" "$root/$image"; do
        if [ "$(head -c 8 "$file" 2>/dev/null | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]; then
            echo "FAIL: $file is missing or not a PNG" >&2
            failures=$((failures + 1))
        fi
    done
done
[ "$failures" -eq 0 ] && echo "scripts/gallery made all $(wc -w <<<"$images") images of the README."
[ "$failures" -eq 0 ]
