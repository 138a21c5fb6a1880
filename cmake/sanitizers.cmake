# Optional sanitizer builds, for the test gate:
#   -DFINGERPRINT_TIMER_SANITIZE=address,undefined   AddressSanitizer + UBSan
#   -DFINGERPRINT_TIMER_SANITIZE=thread              ThreadSanitizer
# Every target defined after this file is included (the library, the demo and
# the tests) is compiled and linked with the same runtime. Any report aborts
# the process: -fno-sanitize-recover=all here, halt_on_error in the gate's
# *SAN_OPTIONS.
set(FINGERPRINT_TIMER_SANITIZE "" CACHE STRING
  "Sanitizers to build with: empty, address,undefined or thread")

if(FINGERPRINT_TIMER_SANITIZE)
  if(FINGERPRINT_TIMER_SANITIZE MATCHES "thread" AND FINGERPRINT_TIMER_SANITIZE MATCHES "address")
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot be combined")
  endif()
  set(_fpt_sanitize_flags
    -fsanitize=${FINGERPRINT_TIMER_SANITIZE}
    -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_compile_options(${_fpt_sanitize_flags})
  add_link_options(-fsanitize=${FINGERPRINT_TIMER_SANITIZE})
  message(STATUS "fingerprint_timer: sanitizers ${FINGERPRINT_TIMER_SANITIZE}")
endif()
