# Reads the applet list (core/applets.def) for what the build needs besides
# the C++ table: the install links.  Every row starts on its own line as
#   APPLET("name", main_function, INSTALL_DIR, SUID_MODE,
# and the C++ side checks the order and packs the texts.

set(VK_APPLET_LIST ${CMAKE_SOURCE_DIR}/core/applets.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VK_APPLET_LIST})

file(STRINGS ${VK_APPLET_LIST} _vk_rows REGEX "^APPLET\\(")
# A square bracket in a list element (the applet "[") stops CMake from
# splitting the list there; the names are kept with the brackets spelled out.
string(REPLACE "[" "<lb>" _vk_rows "${_vk_rows}")
string(REPLACE "]" "<rb>" _vk_rows "${_vk_rows}")
set(VK_APPLET_NAMES "")
set(VK_APPLET_DIRS "")
foreach(_row IN LISTS _vk_rows)
  if(NOT _row MATCHES "^APPLET\\(\"([^\"]+)\", *([A-Za-z0-9_]+), *([A-Z_]+), *([A-Z_]+)")
    message(FATAL_ERROR "core/applets.def: cannot read the row: ${_row}")
  endif()
  list(APPEND VK_APPLET_NAMES "${CMAKE_MATCH_1}")
  list(APPEND VK_APPLET_DIRS "${CMAKE_MATCH_3}")
endforeach()
list(LENGTH VK_APPLET_NAMES VK_NUM_APPLETS)

# The list as the tests and install checks read it: one row a line,
#   name install-folder set-uid-mode
# in the list's order, so that nothing else parses the source list.
set(_vk_generated "")
foreach(_row IN LISTS _vk_rows)
  string(REGEX MATCH "^APPLET\\(\"([^\"]+)\", *[A-Za-z0-9_]+, *([A-Z_]+), *([A-Z_]+)" _m "${_row}")
  set(_name "${CMAKE_MATCH_1}")
  string(REPLACE "<lb>" "[" _name "${_name}")
  string(REPLACE "<rb>" "]" _name "${_name}")
  string(APPEND _vk_generated "${_name} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/generated/applets.txt "${_vk_generated}")

# install_vk_links(): a symbolic link per applet, relative so that the tree
# works both in a staging root and on the device.
function(install_vk_links)
  set(_code "")
  foreach(_name _dir IN ZIP_LISTS VK_APPLET_NAMES VK_APPLET_DIRS)
    if(_name STREQUAL "varkit")
      continue()
    endif()
    string(REPLACE "<lb>" "[" _name "${_name}")
    string(REPLACE "<rb>" "]" _name "${_name}")
    if(_dir STREQUAL "ROOT")
      set(_folder "")
      set(_target "bin/varkit")
    elseif(_dir STREQUAL "BIN")
      set(_folder "bin/")
      set(_target "varkit")
    elseif(_dir STREQUAL "SBIN")
      set(_folder "sbin/")
      set(_target "../bin/varkit")
    elseif(_dir STREQUAL "USR_BIN")
      set(_folder "usr/bin/")
      set(_target "../../bin/varkit")
    else()
      message(FATAL_ERROR "core/applets.def: unknown install folder ${_dir} for ${_name}")
    endif()
    string(APPEND _code
      "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_folder}\")\n"
      "file(REMOVE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_folder}${_name}\")\n"
      "file(CREATE_LINK \"${_target}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_folder}${_name}\" SYMBOLIC)\n")
  endforeach()
  install(CODE "${_code}")
endfunction()
