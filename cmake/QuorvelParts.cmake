# The optional parts of the build. Each one has a cache option
# QUORVEL_BUILD_<PART> that takes
#
#   AUTO  (the default) build it when what it needs is there, and otherwise
#         leave it out and say in the configure summary what is missing and
#         which Debian package brings it;
#   ON    build it, and fail the configure, naming the package to install,
#         when something it needs is missing;
#   OFF   leave it out.
#
# A part's directory declares it and what it needs:
#
#   quorvel_part(VIEWER "quorvel view, the live page in a browser")   # top level
#   if(QUORVEL_WANT_VIEWER)                                          # not OFF
#     find_program(QUORVEL_NPM npm)
#     quorvel_part_needs(VIEWER QUORVEL_NPM "npm" npm)
#   endif()
#   quorvel_part_check(VIEWER viewer_built)
#
# and the top-level list ends with quorvel_parts_summary(), which prints one
# line for every part and its state.

# Declares PART; sets QUORVEL_WANT_<PART> (TRUE unless the option is OFF) in
# the caller's scope.
function(quorvel_part part description)
  set(QUORVEL_BUILD_${part} AUTO CACHE STRING "Build ${description}: AUTO (when its dependencies are there), ON or OFF")
  set_property(CACHE QUORVEL_BUILD_${part} PROPERTY STRINGS AUTO ON OFF)
  set(mode "${QUORVEL_BUILD_${part}}")
  string(TOUPPER "${mode}" upper)
  if(upper STREQUAL "AUTO")
    set(mode AUTO)
  elseif(mode)
    set(mode ON)
  else()
    set(mode OFF)
  endif()
  if(NOT upper MATCHES "^(AUTO|ON|OFF|YES|NO|TRUE|FALSE|1|0)$")
    message(FATAL_ERROR "QUORVEL_BUILD_${part} is \"${QUORVEL_BUILD_${part}}\": give AUTO, ON or OFF")
  endif()
  set_property(GLOBAL APPEND PROPERTY QUORVEL_PARTS ${part})
  set_property(GLOBAL PROPERTY QUORVEL_PART_${part}_DESCRIPTION "${description}")
  set_property(GLOBAL PROPERTY QUORVEL_PART_${part}_MODE ${mode})
  set_property(GLOBAL PROPERTY QUORVEL_PART_${part}_MISSING "")
  if(mode STREQUAL "OFF")
    set(QUORVEL_WANT_${part} FALSE PARENT_SCOPE)
  else()
    set(QUORVEL_WANT_${part} TRUE PARENT_SCOPE)
  endif()
endfunction()

# PART needs WHAT, which the Debian packages PACKAGE... bring; FOUND is the
# variable that is true when it was found. With ON a missing one fails the
# configure here; with AUTO it is noted for the summary.
function(quorvel_part_needs part found what)
  # A file or directory given on the command line (-DQUORVEL_NPM=...) must
  # be there.
  if(${found} AND NOT ("${${found}}" MATCHES "^/" AND NOT EXISTS "${${found}}"))
    return()
  endif()
  get_property(mode GLOBAL PROPERTY QUORVEL_PART_${part}_MODE)
  list(JOIN ARGN " " packages)
  if(packages)
    set(why "is missing: apt-get install ${packages}")
    set(missing "${what} (apt-get install ${packages})")
  else()
    set(why "this build leaves out")
    set(missing "${what}")
  endif()
  if(mode STREQUAL "ON")
    string(TOLOWER "${part}" name)
    message(FATAL_ERROR "QUORVEL_BUILD_${part}=ON, but the ${name} part needs ${what}, which ${why}; "
                        "or configure with -DQUORVEL_BUILD_${part}=AUTO to build without it")
  endif()
  set_property(GLOBAL APPEND PROPERTY QUORVEL_PART_${part}_MISSING "${missing}")
endfunction()

# Sets OUT in the caller's scope to TRUE when PART is to be built: it is not
# OFF and nothing it needs is missing.
function(quorvel_part_check part out)
  get_property(mode GLOBAL PROPERTY QUORVEL_PART_${part}_MODE)
  get_property(missing GLOBAL PROPERTY QUORVEL_PART_${part}_MISSING)
  if(mode STREQUAL "OFF" OR missing)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set_property(GLOBAL PROPERTY QUORVEL_PART_${part}_BUILT TRUE)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# A part that is no option of this kind (the library, the tests), for the
# summary: STATE is what it says.
function(quorvel_part_state part state description)
  set_property(GLOBAL APPEND PROPERTY QUORVEL_PARTS ${part})
  set_property(GLOBAL PROPERTY QUORVEL_PART_${part}_DESCRIPTION "${description}")
  set_property(GLOBAL PROPERTY QUORVEL_PART_${part}_STATE "${state}")
endfunction()

# One line for every part: built, left out (and what to install), or off.
function(quorvel_parts_summary)
  get_property(parts GLOBAL PROPERTY QUORVEL_PARTS)
  message(STATUS "Quorvel ${PROJECT_VERSION}: the parts of this build")
  foreach(part IN LISTS parts)
    get_property(fixed GLOBAL PROPERTY QUORVEL_PART_${part}_STATE)
    get_property(description GLOBAL PROPERTY QUORVEL_PART_${part}_DESCRIPTION)
    get_property(mode GLOBAL PROPERTY QUORVEL_PART_${part}_MODE)
    get_property(missing GLOBAL PROPERTY QUORVEL_PART_${part}_MISSING)
    get_property(built GLOBAL PROPERTY QUORVEL_PART_${part}_BUILT)
    string(TOLOWER "${part}" name)
    string(LENGTH "${name}" length)
    math(EXPR pad "10 - ${length}")
    if(pad LESS 0)
      set(pad 0)
    endif()
    string(REPEAT " " ${pad} padding)
    if(NOT "${fixed}" STREQUAL "")
      set(state "${fixed}: ${description}")
    elseif(built)
      set(state "built: ${description}")
    elseif(mode STREQUAL "OFF")
      set(state "off (QUORVEL_BUILD_${part}=OFF): ${description}")
    elseif(missing)
      list(JOIN missing "; " missing)
      set(state "LEFT OUT, missing ${missing}: ${description}")
    else()
      set(state "not built: ${description}")
    endif()
    message(STATUS "  ${name}${padding} ${state}")
  endforeach()
  quorvel_python_summary()
endfunction()
