# ZeroMQ, looked up once for the whole build: the imported target
# Quorvel::zmq, when pkg-config finds libzmq. The bridge and the benchmarks
# link it; nobody else looks ZeroMQ up.
#
# The target is made from the values the lookup keeps in the cache, not from
# the variables it sets: on the first configure FindPkgConfig turns an
# "-isystem DIR" of libzmq's flags into an include directory, on every later
# configure it hands it on as a compile option, so a target made from those
# variables changed the flags of every ZeroMQ user on the second configure,
# and the build compiled them all again.
find_package(PkgConfig QUIET)

# The imported target TARGET for pkg-config MODULE, its values kept in the
# cache under PREFIX, when pkg-config finds it.
function(quorvel_pkg_config_target PREFIX MODULE TARGET)
  if(PkgConfig_FOUND)
    pkg_check_modules(${PREFIX} QUIET ${MODULE})
  endif()
  if(${PREFIX}_FOUND AND NOT TARGET ${TARGET})
    add_library(${TARGET} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${TARGET} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "$CACHE{${PREFIX}_INCLUDE_DIRS}"
      INTERFACE_COMPILE_OPTIONS "$CACHE{${PREFIX}_CFLAGS_OTHER}"
      INTERFACE_LINK_LIBRARIES "${${PREFIX}_LINK_LIBRARIES}"
      INTERFACE_LINK_OPTIONS "$CACHE{${PREFIX}_LDFLAGS_OTHER}")
  endif()
  set(${PREFIX}_FOUND "${${PREFIX}_FOUND}" PARENT_SCOPE)
endfunction()

quorvel_pkg_config_target(ZMQ libzmq Quorvel::zmq)
# czmq (Debian libczmq-dev), for discovery's beacons, made the same way.
quorvel_pkg_config_target(CZMQ libczmq Quorvel::czmq)
