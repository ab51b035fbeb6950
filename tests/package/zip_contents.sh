#!/usr/bin/env bash
# The zip for Windows: everything under one folder named like the zip; exactly the files its
# README.txt lists, no more, no fewer; each program and data source built for the right
# architecture and carrying the release's version, product and company in its Windows details.
#
# usage: zip_contents.sh ZIP BITS VERSION WINDRES OBJDUMP
set -euo pipefail

zip=$(realpath "$1")
bits=$2
version=$3
windres=$4
objdump=$5

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

top=$(basename "$zip" .zip)
unzip -q "$zip" -d "$work"
entries=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
outside=$(grep -v "^$top/" <<<"$entries" || true)
[ -z "$outside" ] || fail "files outside the folder $top/: $outside"

readme=$work/$top/README.txt
[ -f "$readme" ] || fail "no README.txt in $top/"
head -n 1 "$readme" | grep -q "$version for $bits-bit Windows" || fail "README.txt begins: $(head -n 1 "$readme")"
# The list is the indented lines after its heading, with Windows' separators.
listed=$(tr -d '\r' <"$readme" | sed -n '/^What this zip holds/,$p' | grep '^  ' | sed 's/^  //; s|\\|/|g' |
  sed "s|^|$top/|" | sort)
if [ "$listed" != "$entries" ]; then
  diff <(echo "$listed") <(echo "$entries") >&2 || true
  fail "the zip's files (>) differ from what README.txt lists (<)"
fi

format=$([ "$bits" = 64 ] && echo pei-x86-64 || echo pei-i386)
while IFS= read -r entry; do
  case "$entry" in *.exe | *.ds) ;; *) continue ;; esac
  file=$work/$entry
  "$objdump" -f "$file" | grep -q "file format $format" || fail "$entry is not $format"
  details=$("$windres" -i "$file" -O rc 2>/dev/null | tr -d '\0') || fail "$entry has no resources"
  for value in "\"FileVersion\", \"$version\"" "\"ProductVersion\", \"$version\"" \
    "\"CompanyName\", \"Capture Probe\"" "\"ProductName\", \"Capture Probe Explorer\"" \
    "\"OriginalFilename\", \"$(basename "$entry")\""; do
    grep -qF "$value" <<<"$details" || fail "$entry's details lack $value"
  done
done <<<"$entries"

echo "PASS: $(wc -l <<<"$entries") files, as README.txt lists them, each $format and version $version"
