# Where Python modules are installed: QUORVEL_INSTALL_PYTHONDIR, relative to
# the install prefix unless the user gave an absolute directory. Everything
# Python that the project installs (the marker module, the python/ package)
# goes there, so that one directory on PYTHONPATH finds all of it.
#
# By default the directory lies inside the prefix, so that an install writes
# nothing outside it. The interpreter says which: its own install directory
# when that lies in the prefix (Debian's interpreter installs into, and
# searches, /usr/local/lib/python3.X/dist-packages, the prefix /usr/local);
# otherwise the directory its prefix scheme (posix_prefix) names with the
# prefix as base, lib/python3.X/site-packages, which the interpreter finds
# through PYTHONPATH.

# Build trees configured before kept the interpreter's system directory in
# the cache as if the user had chosen it; that value is dropped once.
get_property(help CACHE QUORVEL_INSTALL_PYTHONDIR PROPERTY HELPSTRING)
if(help MATCHES "^Where the Python marker module and its copy")
  unset(QUORVEL_INSTALL_PYTHONDIR CACHE)
endif()
set(QUORVEL_INSTALL_PYTHONDIR "" CACHE STRING
  "Where Python modules are installed (relative: to the prefix; empty: the interpreter's directory for the prefix)")

find_package(Python3 COMPONENTS Interpreter)
if(NOT QUORVEL_INSTALL_PYTHONDIR AND Python3_Interpreter_FOUND)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c [=[
import os, sys, sysconfig
prefix = os.path.normpath(sys.argv[1])
own = os.path.normpath(sysconfig.get_path("platlib"))
if os.path.commonpath([own, prefix]) == prefix and own != prefix:
    chosen = own
else:
    chosen = sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
print(os.path.relpath(chosen, prefix))
]=] ${CMAKE_INSTALL_PREFIX}
    OUTPUT_VARIABLE QUORVEL_INSTALL_PYTHONDIR OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endif()
if(QUORVEL_INSTALL_PYTHONDIR)
  message(STATUS "Python modules install to: ${QUORVEL_INSTALL_PYTHONDIR}")
endif()
