#!/bin/sh
# Runs a test program in a time namespace of its own, in which the boot-time
# clock is 10 days and the monotonic clock 2 hours ahead of the machine's.
# A machine that never suspends reads the same time on both, so a timer on the
# wrong one would pass; here they differ by days. The offsets also apply to
# timer descriptors armed with absolute times on either clock, the alarm
# clock included. ctest runs every test program through this, the whole-process
# gate step too.
#
# Making the namespace needs CAP_SYS_ADMIN. Where unshare is refused the
# program runs as it is, with the reason in FPT_TIME_NAMESPACE_REFUSED; the
# tests that need clocks apart then skip with it (or fail, when
# FPT_REQUIRE_TIME_NAMESPACE is set, as the gate sets it).
# Usage: time_namespace.sh PROGRAM [ARGUMENT...]
boot=864000
monotonic=7200
if refusal=$(unshare -T --boottime "$boot" --monotonic "$monotonic" true 2>&1); then
  FPT_TIME_NAMESPACE="boottime +${boot} s, monotonic +${monotonic} s"
  export FPT_TIME_NAMESPACE
  exec unshare -T --boottime "$boot" --monotonic "$monotonic" "$@"
fi
FPT_TIME_NAMESPACE_REFUSED="unshare -T refused: $refusal"
export FPT_TIME_NAMESPACE_REFUSED
exec "$@"
