# Installing Quorvel as a library others build against: the shared library
# and its header, the quorvel tool, the Python marker module, a CMake package
# (find_package(Quorvel) gives Quorvel::quorvel32) and a pkg-config file.
include(CMakePackageConfigHelpers)
set(QUORVEL_GENERATED_DIR ${PROJECT_BINARY_DIR}/package)

set(QUORVEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvel CACHE STRING
  "Where the CMake package files are installed, relative to the prefix")

install(TARGETS quorvel32 EXPORT QuorvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/library/include/quorvel32.h ${PROJECT_SOURCE_DIR}/library/include/quorvel_numbers.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET quorvel)
  install(TARGETS quorvel EXPORT QuorvelTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT QuorvelTargets NAMESPACE Quorvel:: FILE QuorvelTargets.cmake DESTINATION ${QUORVEL_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorvelConfig.cmake.in
  ${QUORVEL_GENERATED_DIR}/QuorvelConfig.cmake
  INSTALL_DESTINATION ${QUORVEL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${QUORVEL_GENERATED_DIR}/QuorvelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${QUORVEL_GENERATED_DIR}/QuorvelConfig.cmake ${QUORVEL_GENERATED_DIR}/QuorvelConfigVersion.cmake
  DESTINATION ${QUORVEL_INSTALL_CMAKEDIR})

# The .pc file finds the prefix from its own place, so a tree installed under
# another prefix or DESTDIR works as it is.
file(RELATIVE_PATH QUORVEL_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH QUORVEL_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH QUORVEL_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
string(REGEX REPLACE "/$" "" QUORVEL_PC_PREFIX_FROM_PCDIR "${QUORVEL_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvel32.pc.in ${QUORVEL_GENERATED_DIR}/quorvel32.pc @ONLY)
install(FILES ${QUORVEL_GENERATED_DIR}/quorvel32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The marker module goes to QUORVEL_INSTALL_PYTHONDIR (cmake/QuorvelPythonDir.cmake)
# with its own copy of the library, under the name it loads: the module
# dlopen()s libquorvel32.so through its run path, $ORIGIN.
if(TARGET _quorvel_backend)
  install(TARGETS _quorvel_backend LIBRARY DESTINATION ${QUORVEL_INSTALL_PYTHONDIR})
  install(FILES $<TARGET_FILE:quorvel32> DESTINATION ${QUORVEL_INSTALL_PYTHONDIR} RENAME libquorvel32.so)
  # The directory to put on PYTHONPATH where the interpreter does not search
  # it, as this install placed it (--prefix and DESTDIR included).
  string(CONFIGURE [=[
    set(python_dir "@QUORVEL_INSTALL_PYTHONDIR@")
    if(NOT IS_ABSOLUTE "${python_dir}")
      set(python_dir "${CMAKE_INSTALL_PREFIX}/${python_dir}")
    endif()
    message(STATUS "Python modules: $ENV{DESTDIR}${python_dir}")
  ]=] report_python_dir @ONLY)
  install(CODE "${report_python_dir}")
endif()
