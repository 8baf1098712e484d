#!/usr/bin/env bash
# The musl builds (scripts/musl-sysroot.sh) take musl from Debian's source
# package, `apt-get source musl`, which needs a deb-src entry for Debian's
# archive. This adds deb-src to each entry for Debian's archive that has
# only deb, in deb822 files (*.sources) and in classic one-line lists, then
# reads the package lists again. Run twice, it changes nothing.
set -euo pipefail

if [ -n "$(apt-cache showsrc musl 2>/dev/null)" ]; then
  echo "deb-src: Debian's source packages are already known"
  exit 0
fi

changed=0
# deb822: a stanza (lines up to a blank one) whose URIs are Debian's and
# whose Types lack deb-src gets it.
for list in /etc/apt/sources.list.d/*.sources; do
  [ -e "$list" ] || continue
  awk '
    function flush() {
      if (n == 0) return
      debian = 0
      for (i = 1; i <= n; i++)
        if (lines[i] ~ /^URIs:/ && lines[i] ~ /debian/) debian = 1
      for (i = 1; i <= n; i++) {
        if (debian && lines[i] ~ /^Types:/ && lines[i] !~ /deb-src/) lines[i] = lines[i] " deb-src"
        print lines[i]
      }
      n = 0
    }
    /^[ \t]*$/ { flush(); print; next }
    { lines[++n] = $0 }
    END { flush() }
  ' "$list" >"$list.new"
  if cmp -s "$list" "$list.new"; then
    rm -f "$list.new"
  else
    mv "$list.new" "$list"
    echo "deb-src: added to $list"
    changed=1
  fi
done

# One-line lists: for each "deb [options] URI suite components" of Debian's
# archive, the same line with deb-src, unless it is there already.
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -e "$list" ] || continue
  grep -E '^[[:space:]]*deb[[:space:]].*debian' "$list" | while read -r line; do
    source_line="deb-src${line#*deb}"
    grep -qxF "$source_line" "$list" || echo "$source_line"
  done >"$list.src"
  if [ -s "$list.src" ]; then
    cat "$list.src" >>"$list"
    echo "deb-src: added to $list"
    changed=1
  fi
  rm -f "$list.src"
done

[ "$changed" = 1 ] || echo "deb-src: every entry for Debian's archive has it"
apt-get update -q
if [ -z "$(apt-cache showsrc musl 2>/dev/null)" ]; then
  echo "deb-src: Debian's musl source package is still unknown (no entry for Debian's archive?)" >&2
  exit 1
fi
