#!/usr/bin/env bash
# Installs the build in BUILD_DIR into a temporary prefix, builds the consumer
# against it with find_package and with pkg-config and runs both, then makes
# the .deb and checks its file list.
#
#   examples/consumer/check.sh [BUILD_DIR]      (default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
echo "== find_package"
cmake -S "$root/examples/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
mkdir "$work/a" && "$work/cmake/consumer" "$work/a"
echo "== pkg-config"
# shellcheck disable=SC2046
g++ -std=c++20 -o "$work/consumer-pc" "$root/examples/consumer/consumer.cpp" \
  $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs corvane-wqf)
mkdir "$work/b" && LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer-pc" "$work/b"
cmp "$work/a/station.wqf" "$work/b/station.wqf"

echo "== python"
init=$(find "$work/prefix" -path '*/wqf/__init__.py' | head -1)
if [ -n "$init" ]; then
  (cd "$work" && PYTHONPATH=$(dirname "$(dirname "$init")") /usr/bin/python3 -c '
import wqf, sys
with wqf.open(sys.argv[1]) as ds:
    print(ds)
    assert ds.site == "KRV" and ds.length == 4
' "$work/a/station")
else
  echo "no Python package installed (pybind11-dev, python3-dev missing?)"
fi

echo "== .deb"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/corvane_*.deb)
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for want in './usr/bin/corvane' './usr/bin/wqftool' './usr/bin/wqftool-full' './usr/include/corvane/dataset/wqf.h' \
            './usr/include/corvane/datetime/dts.h' './usr/lib/libcorvane-wqf\.(a|so)' './usr/lib/libcorvane-dts\.(a|so)' \
            './usr/lib/cmake/corvane/corvaneConfig.cmake' './usr/lib/pkgconfig/corvane-wqf.pc' \
            './usr/share/man/man1/corvane.1.gz' './usr/share/man/man1/wqftool.1.gz' \
            './usr/share/doc/corvane/copyright'; do
  grep -qxE -- "$want" <<<"$files" || { echo "missing from $deb: $want"; exit 1; }
done
if [ -n "$init" ]; then
  grep -qxE -- './usr/lib/python3/dist-packages/wqf/__init__.py' <<<"$files" || { echo "missing from $deb: the Python package"; exit 1; }
fi
# Each file is read whole before grep looks at it: grep -q ends at its first
# match, and under pipefail the writer it leaves behind would fail the check.
depends=$(dpkg-deb -f "$deb" Depends)
grep -q libcairo2 <<<"$depends" || { echo "$deb does not depend on libcairo2"; exit 1; }
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/corvane/copyright)
grep -qx 'License: MIT' <<<"$copyright" || { echo "$deb: no MIT licence in its copyright file"; exit 1; }
manual=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/wqftool.1.gz | gzip -dc)
grep -q '^\.SH EXAMPLES' <<<"$manual" || { echo "$deb: wqftool.1.gz has no EXAMPLES section"; exit 1; }
echo "$(basename "$deb"): $(wc -l <<<"$files") entries, depends on: $(dpkg-deb -f "$deb" Depends)"
