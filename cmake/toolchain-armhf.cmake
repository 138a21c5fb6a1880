# Cross-building for 32-bit ARM hard-float (the platform's vendor ABI) with
# Debian's g++-arm-linux-gnueabihf; programs built here run through qemu-arm.
#
#   cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
#         -DANDROID_LIBLOG_ROOT=<root of an unpacked armhf android-liblog>
#
# time_t stays 32 bits wide, as on the platform: _TIME_BITS is left unset.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(FINGERPRINT_TIMER_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${FINGERPRINT_TIMER_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FINGERPRINT_TIMER_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${FINGERPRINT_TIMER_CROSS_TRIPLE})

# The target's C library and compiler runtime as Debian's cross packages lay them out.
set(CMAKE_FIND_ROOT_PATH /usr/${FINGERPRINT_TIMER_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC notes at every std::vector<uint64_t> use that the ARM argument passing of
# such types changed in GCC 7.1; everything here is built by one compiler, so
# the note is noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# CTest and gtest_discover_tests run every target program through this.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-arm -L /usr/${FINGERPRINT_TIMER_CROSS_TRIPLE}
    -E LD_LIBRARY_PATH=/usr/${FINGERPRINT_TIMER_CROSS_TRIPLE}/lib)
