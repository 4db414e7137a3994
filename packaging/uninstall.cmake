# Removes what `cmake --install` put in place, as the build tree's install manifest lists it
# (each installed file by its full path under the prefix; an install staged with DESTDIR is
# taken back with the same DESTDIR), and then the folders of circle's own that are left empty. A file that is gone already is said, not an
# error; one that cannot be removed is.
#
#   cmake -DMANIFEST=BUILD/install_manifest.txt -P uninstall.cmake
#
# (the `uninstall` target runs it for its build tree).

cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "no install manifest at ${MANIFEST}: nothing was installed from this "
                      "build tree (or its manifest is gone)")
endif()
file(STRINGS "${MANIFEST}" installed)
set(folders)
foreach(listed IN LISTS installed)
  if(NOT IS_ABSOLUTE "${listed}")
    message(SEND_ERROR "the manifest names ${listed}, which is no absolute path")
    continue()
  endif()
  set(file "$ENV{DESTDIR}${listed}")
  if(NOT EXISTS "${file}" AND NOT IS_SYMLINK "${file}")
    message(STATUS "Not there: ${file}")
    continue()
  endif()
  file(REMOVE "${file}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(SEND_ERROR "could not remove ${file}")
  else()
    message(STATUS "Removed: ${file}")
  endif()
  get_filename_component(folder "${file}" DIRECTORY)
  get_filename_component(name "${folder}" NAME)
  if(name STREQUAL "circle")
    list(APPEND folders "${folder}")
  endif()
endforeach()
# Only circle's own folders (share/doc/circle), never a folder that other programs share.
list(REMOVE_DUPLICATES folders)
foreach(folder IN LISTS folders)
  file(GLOB left "${folder}/*")
  if(left STREQUAL "")
    file(REMOVE_RECURSE "${folder}")
    message(STATUS "Removed: ${folder}/")
  endif()
endforeach()
