# vk_debian_source(PACKAGE VERSION OUT_VAR): the source of a Debian package
# at an exact version, unpacked in the build tree; OUT_VAR names its folder.
#
# The files come with apt-get from a source list of the build tree's own
# (the machine's apt configuration stays as it is): apt checks the .dsc
# against the signed release index, and every file the .dsc lists is
# checked here against its SHA-256 and size, on every configure, before
# Debian's own dpkg-source unpacks it and applies Debian's patches.  Once
# fetched, nothing is downloaded again.

function(_vk_debian_mirror out)
  set(_mirror "")
  file(GLOB _lists /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  foreach(_f IN LISTS _lists)
    file(STRINGS ${_f} _lines REGEX "^(URIs:|deb )")
    foreach(_l IN LISTS _lines)
      if(_l MATCHES "(https?://[^ ]+/debian)/?( |$)")
        set(_mirror ${CMAKE_MATCH_1})
        break()
      endif()
    endforeach()
    if(_mirror)
      break()
    endif()
  endforeach()
  if(NOT _mirror)
    set(_mirror http://deb.debian.org/debian)
  endif()
  set(${out} ${_mirror} PARENT_SCOPE)
endfunction()

function(_vk_debian_suite out)
  file(STRINGS /etc/os-release _codename REGEX "^VERSION_CODENAME=")
  string(REGEX REPLACE "^VERSION_CODENAME=\"?([a-z]+)\"?$" "\\1" _codename "${_codename}")
  if(NOT _codename)
    message(FATAL_ERROR "Debian source: no VERSION_CODENAME in /etc/os-release")
  endif()
  set(${out} ${_codename} PARENT_SCOPE)
endfunction()

# Checks every file of the .dsc's Checksums-Sha256 field; fails the
# configure on a missing, short or changed file.
function(_vk_debian_check dsc)
  get_filename_component(_dir ${dsc} DIRECTORY)
  file(STRINGS ${dsc} _lines)
  set(_in_field OFF)
  set(_count 0)
  foreach(_l IN LISTS _lines)
    if(_l MATCHES "^Checksums-Sha256:")
      set(_in_field ON)
    elseif(_in_field AND _l MATCHES "^ ([0-9a-f]+) ([0-9]+) ([^ /]+)$")
      set(_sum ${CMAKE_MATCH_1})
      set(_size ${CMAKE_MATCH_2})
      set(_name ${CMAKE_MATCH_3})
      if(NOT EXISTS ${_dir}/${_name})
        message(FATAL_ERROR "Debian source: ${_name}, listed in ${dsc}, is missing")
      endif()
      file(SIZE ${_dir}/${_name} _got_size)
      file(SHA256 ${_dir}/${_name} _got_sum)
      if(NOT _got_size EQUAL _size OR NOT _got_sum STREQUAL _sum)
        message(FATAL_ERROR "Debian source: ${_name} does not match ${dsc} "
          "(SHA-256 ${_got_sum}, ${_got_size} bytes; listed ${_sum}, ${_size} bytes)")
      endif()
      math(EXPR _count "${_count} + 1")
    else()
      set(_in_field OFF)
    endif()
  endforeach()
  if(_count EQUAL 0)
    message(FATAL_ERROR "Debian source: ${dsc} lists no SHA-256 checksums")
  endif()
endfunction()

function(vk_debian_source package version out)
  set(_root ${CMAKE_BINARY_DIR}/_deps/debian)
  # The file names carry the version without its epoch.
  string(REGEX REPLACE "^[0-9]+:" "" _file_version "${version}")
  string(REGEX REPLACE "-[^-]+$" "" _upstream "${_file_version}")
  set(_dsc ${_root}/${package}_${_file_version}.dsc)
  set(_src ${_root}/${package}-${_upstream})

  if(NOT EXISTS ${_dsc})
    find_program(VK_APT_GET apt-get REQUIRED)
    _vk_debian_mirror(_mirror)
    _vk_debian_suite(_suite)
    file(MAKE_DIRECTORY ${_root}/apt/lists/partial)
    file(WRITE ${_root}/apt/sources.list "deb-src ${_mirror} ${_suite} main\n")
    set(_apt ${VK_APT_GET} -qq
      -o Dir::Etc::SourceList=${_root}/apt/sources.list
      -o Dir::Etc::SourceParts=/dev/null
      -o Dir::State::Lists=${_root}/apt/lists
      -o APT::Sandbox::User=root)
    message(STATUS "Debian source: fetching ${package} ${version} from ${_mirror} ${_suite}")
    execute_process(COMMAND ${_apt} update RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Debian source: apt-get update of ${_root}/apt/sources.list failed")
    endif()
    execute_process(COMMAND ${_apt} source --download-only ${package}=${version}
      WORKING_DIRECTORY ${_root} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0 OR NOT EXISTS ${_dsc})
      message(FATAL_ERROR "Debian source: apt-get source ${package}=${version} failed")
    endif()
  endif()

  _vk_debian_check(${_dsc})

  file(SHA256 ${_dsc} _dsc_sum)
  set(_stamp ${_src}/.vk-unpacked)
  set(_unpacked "")
  if(EXISTS ${_stamp})
    file(READ ${_stamp} _unpacked)
  endif()
  if(NOT _unpacked STREQUAL _dsc_sum)
    find_program(VK_DPKG_SOURCE dpkg-source REQUIRED)
    file(REMOVE_RECURSE ${_src})
    # The files were checked above; the signature of the .dsc is apt's.
    execute_process(COMMAND ${VK_DPKG_SOURCE} --no-check -x ${_dsc} ${_src}
      WORKING_DIRECTORY ${_root} OUTPUT_QUIET RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Debian source: dpkg-source could not unpack ${_dsc}")
    endif()
    file(WRITE ${_stamp} "${_dsc_sum}")
  endif()
  set(${out} ${_src} PARENT_SCOPE)
endfunction()

# vk_debian_installed_version(PACKAGE OUT_VAR): the version of an installed
# Debian package, so that a source matches what the host links.
function(vk_debian_installed_version package out)
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}
    OUTPUT_VARIABLE _v RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0 OR NOT _v)
    message(FATAL_ERROR "${package} is not installed (scripts/need-packages installs it)")
  endif()
  set(${out} ${_v} PARENT_SCOPE)
endfunction()
