# The build's distribution name: the distribution the programs are built
# for, read from the build machine's os-release at configure time.
#   zv_build_distro(<out-var> <os-release file>...)
# The first of the files that exists is read (as os-release(5) orders them:
# /etc/os-release, then /usr/lib/os-release) and its ID, without quotes, is
# the name. A file without a usable ID names "linux", the default that
# os-release(5) gives; where none of the files exists the name is "centos",
# the one these programs have always had there.
function(zv_build_distro out)
  set(name centos)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS "${file}")
      continue()
    endif()
    set(name linux)
    file(STRINGS "${file}" lines REGEX "^ID=")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^ID=" "" value "${line}")
      string(REGEX REPLACE "^\"(.*)\"$" "\\1" value "${value}")
      string(REGEX REPLACE "^'(.*)'$" "\\1" value "${value}")
      # os-release(5) allows only these characters; anything else is not a
      # name to build into the programs.
      if(value MATCHES "^[a-z0-9._-]+$")
        set(name "${value}")
      else()
        message(WARNING "${file}: ID [${value}] is not a distribution name; using [linux]")
        set(name linux)
      endif()
    endforeach()
    break()
  endforeach()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()
