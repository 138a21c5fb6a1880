# The library's sources, named once for CMake.
set(FINGERPRINT_TIMER_SOURCES
  src/CallbackContext.cpp
  src/ClockTimers.cpp
  src/TimeoutList.cpp
  src/Timer.cpp
  src/TimerDump.cpp
  src/TimerStart.cpp
  src/TimerStop.cpp
  src/TimerWorker.cpp)
