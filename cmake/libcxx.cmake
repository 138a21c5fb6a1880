# Optional build with clang against LLVM's C++ library, the platform's:
#   CXX=clang++ cmake -S . -B build/clang -DFINGERPRINT_TIMER_LIBCXX=ON
# Every target defined after this file is included (the library, the demo, the
# tests and the GoogleTest built for them) is compiled and linked with
# -stdlib=libc++: one program must not mix two C++ libraries.
option(FINGERPRINT_TIMER_LIBCXX "Build with clang against libc++ instead of libstdc++" OFF)

if(FINGERPRINT_TIMER_LIBCXX)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FINGERPRINT_TIMER_LIBCXX needs clang (CXX=clang++), "
      "not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(FINGERPRINT_TIMER_BUILD_BENCHMARKS)
    message(FATAL_ERROR "Debian's Google Benchmark is built for libstdc++: "
      "configure the libc++ build with -DFINGERPRINT_TIMER_BUILD_BENCHMARKS=OFF")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-stdlib=libc++>)
  add_link_options(-stdlib=libc++)
  message(STATUS "fingerprint_timer: clang with libc++")
endif()
