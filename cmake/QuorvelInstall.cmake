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
install(FILES ${PROJECT_SOURCE_DIR}/library/include/quorvel32.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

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

# The marker module goes where the interpreter it was built for imports from,
# with a copy of the library beside it: the module loads libquorvel32.so by
# name through its run path, $ORIGIN.
if(TARGET _quorvel_backend)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(python_dir ${Python3_SITEARCH})
  # Below the prefix, the directory moves with it (--prefix, DESTDIR).
  string(FIND "${python_dir}" "${CMAKE_INSTALL_PREFIX}/" below_prefix)
  if(below_prefix EQUAL 0)
    file(RELATIVE_PATH python_dir ${CMAKE_INSTALL_PREFIX} ${python_dir})
  endif()
  set(QUORVEL_INSTALL_PYTHONDIR ${python_dir} CACHE STRING
    "Where the Python marker module and its copy of libquorvel32.so are installed (relative: to the prefix)")
  install(TARGETS _quorvel_backend LIBRARY DESTINATION ${QUORVEL_INSTALL_PYTHONDIR})
  install(FILES $<TARGET_FILE:quorvel32> DESTINATION ${QUORVEL_INSTALL_PYTHONDIR})
endif()
