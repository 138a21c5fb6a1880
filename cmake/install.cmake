# Install rules: the header, the versioned shared library and two ways to find
# them, a CMake package (find_package(fingerprint_timer) gives the target
# fingerprint_timer::fingerprint_timer) and a pkg-config file
# (fingerprint_timer.pc). Both bring the platform log library's include path
# and link along. Both are relocatable: `cmake --install <build> --prefix <p>`
# works for any <p>.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(FINGERPRINT_TIMER_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/fingerprint_timer")
set(FINGERPRINT_TIMER_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
get_filename_component(FINGERPRINT_TIMER_LOG_LIBRARY_DIR "${ANDROID_LOG_LIBRARY}" DIRECTORY)

# liblog lives in /usr/lib/<multiarch>/android, off the loader's default path:
# the installed library carries a run path to it, so that neither its users
# nor their users need to know where it is.
set_target_properties(fingerprint_timer PROPERTIES
  INSTALL_RPATH "${FINGERPRINT_TIMER_LOG_LIBRARY_DIR}")
# What an installed user links and includes besides the library itself. The
# build tree's own users pick android_log themselves (tests, demo).
target_link_libraries(fingerprint_timer INTERFACE
  $<INSTALL_INTERFACE:fingerprint_timer::android_log>)

install(TARGETS fingerprint_timer EXPORT fingerprint_timer-targets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES include/fingerprint_timer.h DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

install(EXPORT fingerprint_timer-targets
  NAMESPACE fingerprint_timer::
  DESTINATION "${FINGERPRINT_TIMER_CMAKE_DIR}")
configure_package_config_file(cmake/fingerprint_timer-config.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/fingerprint_timer-config.cmake"
  INSTALL_DESTINATION "${FINGERPRINT_TIMER_CMAKE_DIR}")
write_basic_package_version_file(
  "${CMAKE_CURRENT_BINARY_DIR}/fingerprint_timer-config-version.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/fingerprint_timer-config.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/fingerprint_timer-config-version.cmake"
  DESTINATION "${FINGERPRINT_TIMER_CMAKE_DIR}")

# The .pc file finds its prefix from where it lies (${pcfiledir}).
file(RELATIVE_PATH FINGERPRINT_TIMER_PC_TO_PREFIX
  "/prefix/${FINGERPRINT_TIMER_PKGCONFIG_DIR}" "/prefix")
string(REGEX REPLACE "/$" "" FINGERPRINT_TIMER_PC_TO_PREFIX "${FINGERPRINT_TIMER_PC_TO_PREFIX}")
configure_file(cmake/fingerprint_timer.pc.in
  "${CMAKE_CURRENT_BINARY_DIR}/fingerprint_timer.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/fingerprint_timer.pc"
  DESTINATION "${FINGERPRINT_TIMER_PKGCONFIG_DIR}")

# The testing kit, a static library for users' tests: its header, the
# archive (in the same CMake package, as fingerprint_timer::fingerprint_timer_testing)
# and fingerprint_timer_testing.pc, which requires fingerprint_timer.pc.
if(TARGET fingerprint_timer_testing)
  install(TARGETS fingerprint_timer_testing EXPORT fingerprint_timer-targets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  install(FILES testing/include/fingerprint_timer_testing.h
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  configure_file(cmake/fingerprint_timer_testing.pc.in
    "${CMAKE_CURRENT_BINARY_DIR}/fingerprint_timer_testing.pc" @ONLY)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/fingerprint_timer_testing.pc"
    DESTINATION "${FINGERPRINT_TIMER_PKGCONFIG_DIR}")
endif()

# The exploration API: its header, its archive and the scheduler's (which it
# needs, without the scheduler's internal headers), and
# fingerprint_timer_exploring.pc, which requires fingerprint_timer_testing.pc.
if(TARGET fingerprint_timer_exploring)
  install(TARGETS fingerprint_timer_exploring fingerprint_timer_scheduler
    EXPORT fingerprint_timer-targets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  install(FILES testing/include/fingerprint_timer_exploring.h
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  configure_file(cmake/fingerprint_timer_exploring.pc.in
    "${CMAKE_CURRENT_BINARY_DIR}/fingerprint_timer_exploring.pc" @ONLY)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/fingerprint_timer_exploring.pc"
    DESTINATION "${FINGERPRINT_TIMER_PKGCONFIG_DIR}")
endif()
