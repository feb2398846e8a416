# Which Python interpreter the modules are built for: the one
# -DPython3_EXECUTABLE names, else the one FindPython3 finds, except that a
# version manager's shim (pyenv's, asdf's: a script in a shims directory)
# is passed over for Debian's /usr/bin/python3 at the top level. A shim runs
# whichever interpreter the directory it is started in selects, so modules
# built for the one it ran at configure time would be loaded, or fail to
# load, in another. The configure summary names the interpreter, and why.
function(quorvel_is_shim out path)
  if(path MATCHES "/shims/[^/]*$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(PROJECT_IS_TOP_LEVEL AND NOT Python3_EXECUTABLE)
  find_program(quorvel_path_python NAMES python3 NO_CACHE)
  quorvel_is_shim(shim "${quorvel_path_python}")
  if(shim AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter the modules are built for")
    set(QUORVEL_PYTHON_PASSED_OVER "${quorvel_path_python}" CACHE INTERNAL
      "The shim on PATH that Debian's interpreter was taken instead of")
  endif()
endif()

# The summary's line for the interpreter.
function(quorvel_python_summary)
  if(NOT Python3_EXECUTABLE)
    return()
  endif()
  quorvel_is_shim(shim "${Python3_EXECUTABLE}")
  if(shim)
    set(why "a version manager's shim: built for the Python ${Python3_VERSION} it runs now, which another directory may change")
  elseif(QUORVEL_PYTHON_PASSED_OVER AND Python3_EXECUTABLE STREQUAL "/usr/bin/python3")
    set(why "Debian's, not the shim ${QUORVEL_PYTHON_PASSED_OVER} first on PATH")
  else()
    set(why "Python ${Python3_VERSION}")
  endif()
  message(STATUS "  for Python ${Python3_EXECUTABLE} (${why}; -DPython3_EXECUTABLE=... picks another)")
endfunction()
