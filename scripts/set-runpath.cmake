# Sets the run path of an ELF file, which must have one already (the build
# gives every program and library that loads a library of the build its
# absolute build folders, longer than the relative paths they get here).
#   cmake -DFILE=<file> -DRUNPATH=<run path> -P set-runpath.cmake
if(NOT DEFINED FILE OR NOT DEFINED RUNPATH)
  message(FATAL_ERROR "usage: cmake -DFILE=<file> -DRUNPATH=<run path> -P set-runpath.cmake")
endif()
file(RPATH_SET FILE "${FILE}" NEW_RPATH "${RUNPATH}")
