#!/usr/bin/env bash
# The export list of a built libfingerprint_timer: every defined dynamic
# symbol must belong to the library's namespace (a member of one of its
# classes, or a vtable, typeinfo or typeinfo name of one), and the vtable,
# typeinfo and typeinfo name of each polymorphic class must be there (users
# that derive from the classes or compare their types link against them).
# Anything else, such as a std template instantiated for the library's types
# or a symbol the linker made, fails: libfingerprint_timer.map.txt keeps it in.
#
#   scripts/check-exports.sh LIBRARY...
set -euo pipefail

NAMESPACE=aidl::vendor::oakra::hardware::biometrics::fingerprint
POLYMORPHIC=(Timer AlarmTimer NonAlarmTimer)

[ $# -gt 0 ] || { echo "usage: $0 LIBRARY..." >&2; exit 2; }
status=0
for library in "$@"; do
  bad=0
  exports=$(nm -D --defined-only "$library" | awk '{print $3}' | c++filt)
  outside=$(grep -Ev "^((vtable|typeinfo|typeinfo name) for )?$NAMESPACE::" <<<"$exports" || true)
  if [ -n "$outside" ]; then
    echo "$library exports symbols outside $NAMESPACE:" >&2
    sed 's/^/  /' <<<"$outside" >&2
    bad=1
  fi
  for class in "${POLYMORPHIC[@]}"; do
    for kind in vtable typeinfo "typeinfo name"; do
      grep -qxF "$kind for $NAMESPACE::$class" <<<"$exports" || {
        echo "$library does not export the $kind for $class" >&2
        bad=1
      }
    done
  done
  if [ "$bad" -eq 0 ]; then
    echo "$library exports $(grep -c . <<<"$exports") symbols, all of $NAMESPACE"
  else
    status=1
  fi
done
exit "$status"
