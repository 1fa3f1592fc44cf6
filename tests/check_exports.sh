#!/bin/sh
# Checks the shared library's surface: every exported symbol of its own is a
# telvar_* function (given the header, exactly the functions it declares), and
# it needs nothing beyond libc at run time.
set -eu
lib="$1"
fail=0
own=$(readelf --dyn-syms --wide "$lib" | awk '$7 != "UND" && $5 != "LOCAL" && $8 != "" && NR > 3 {print $4, $8}')
bad=$(printf '%s\n' "$own" | awk '$2 !~ /^telvar_/ || $1 != "FUNC"')
if [ -n "$bad" ]; then
  echo "exported symbols that are not telvar_* functions:"; printf '%s\n' "$bad"; fail=1
fi
count=$(printf '%s\n' "$own" | grep -c ' telvar_' || true)
if [ "$count" -lt 1 ]; then echo "no telvar_* functions exported"; fail=1; fi
# With the header: the functions exported are exactly those it declares.
if [ $# -ge 2 ]; then
  declared=$(grep -o 'TELVAR_API [^(]*(' "$2" | grep -o 'telvar_[a-z0-9_]*' | sort -u)
  exported=$(printf '%s\n' "$own" | awk '{print $2}' | sort -u)
  if [ "$declared" != "$exported" ]; then
    for f in $declared; do
      printf '%s\n' "$exported" | grep -qx "$f" || echo "declared in the header, not exported: $f"
    done
    for f in $exported; do
      printf '%s\n' "$declared" | grep -qx "$f" || echo "exported, not in the header: $f"
    done
    fail=1
  fi
fi
needed=$(readelf -d "$lib" | awk '/NEEDED/ {print $5}' | tr -d '[]')
for n in $needed; do
  case "$n" in
    libc.so.6) ;;
    *) echo "needs $n at run time"; fail=1 ;;
  esac
done
exit $fail
