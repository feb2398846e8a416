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
if(PkgConfig_FOUND)
  pkg_check_modules(ZMQ QUIET libzmq)
endif()
if(ZMQ_FOUND AND NOT TARGET Quorvel::zmq)
  add_library(Quorvel::zmq INTERFACE IMPORTED GLOBAL)
  set_target_properties(Quorvel::zmq PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$CACHE{ZMQ_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "$CACHE{ZMQ_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${ZMQ_LINK_LIBRARIES}"
    INTERFACE_LINK_OPTIONS "$CACHE{ZMQ_LDFLAGS_OTHER}")
endif()

# czmq (Debian libczmq-dev), for discovery's beacons: Quorvel::czmq, made the
# same way.
if(PkgConfig_FOUND)
  pkg_check_modules(CZMQ QUIET libczmq)
endif()
if(CZMQ_FOUND AND NOT TARGET Quorvel::czmq)
  add_library(Quorvel::czmq INTERFACE IMPORTED GLOBAL)
  set_target_properties(Quorvel::czmq PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$CACHE{CZMQ_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "$CACHE{CZMQ_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${CZMQ_LINK_LIBRARIES}"
    INTERFACE_LINK_OPTIONS "$CACHE{CZMQ_LDFLAGS_OTHER}")
endif()
