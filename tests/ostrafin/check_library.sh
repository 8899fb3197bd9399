#!/bin/sh
# Checks that the preload library needs nothing but the C library (and, where dlsym lives
# apart, the dynamic-linking library), and that it exports exactly the two functions it puts in
# front of the C library's and the two pointers to the C library's own, as data.
set -eu
lib=$1
command -v readelf >/dev/null || { echo "readelf not found"; exit 1; }
status=0

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
echo "needed: $needed"
case " $needed" in
  *" libc.so.6 "*) ;;
  *) echo "FAILED: libc.so.6 is not needed"; status=1 ;;
esac
for name in $needed; do
  case $name in
    libc.so.6 | libdl.so.2) ;;
    *) echo "FAILED: needs $name"; status=1 ;;
  esac
done

exports=$(readelf --dyn-syms -W "$lib" |
  awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { print $4, $8 }' | sort | tr '\n' ';')
echo "exports: $exports"
want="FUNC ioctl;FUNC open;OBJECT libc_ioctl;OBJECT libc_open;"
if [ "$exports" != "$want" ]; then
  echo "FAILED: exports should be: $want"
  status=1
fi
exit $status
