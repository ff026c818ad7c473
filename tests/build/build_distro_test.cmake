# The build's distribution name as zv_build_distro reads it from os-release
# files made here: quoting, the order of the files, and the names used
# where a file has no usable ID or there is none.
#   cmake -DSOURCE_DIR=<sources> -DWORK_DIR=<scratch folder> -P build_distro_test.cmake
include(${SOURCE_DIR}/cmake/BuildDistro.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# expect(<name> <expected> <file contents or -> [<second file contents or ->])
# "-" stands for a file that does not exist.
function(expect name expected first)
  set(files)
  set(i 0)
  foreach(contents IN ITEMS "${first}" ${ARGN})
    set(file ${WORK_DIR}/${name}.${i})
    if(NOT contents STREQUAL "-")
      file(WRITE ${file} "${contents}")
    endif()
    list(APPEND files ${file})
    math(EXPR i "${i} + 1")
  endforeach()
  zv_build_distro(got ${files})
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "${name}: got [${got}], expected [${expected}]")
  endif()
endfunction()

set(debian "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\nID_LIKE=\nHOME_URL=\"https://www.debian.org/\"\n")
expect(plain debian "${debian}")
expect(double_quoted rhel "NAME=\"Red Hat\"\nID=\"rhel\"\nID_LIKE=\"fedora\"\n")
expect(single_quoted opensuse-leap "ID='opensuse-leap'\nVERSION_ID='15.5'\n")
# ID_LIKE and VARIANT_ID are other keys, not the ID.
expect(other_keys_only linux "ID_LIKE=debian\nVARIANT_ID=server\n")
expect(last_id_counts ubuntu "ID=debian\nID=ubuntu\n")
expect(not_a_name linux "ID=\"Debian GNU/Linux\"\n")
expect(first_file_wins debian "${debian}" "ID=fedora\n")
expect(second_file_when_first_missing fedora - "ID=fedora\n")
expect(no_file centos - -)
