# vk_musl_cxx_headers(FROM TO): the cross compiler's C++ library was
# configured for glibc; a few of its configuration headers name glibc's
# own macros and types.  This writes adjusted copies of those headers into
# the build tree, made from the installed ones at configure time: each
# change names the exact text it replaces and fails the configure when that
# text is not there once, so a changed compiler is caught rather than
# patched blindly.  The installed headers are configure dependencies.

# _vk_replace(VAR OLD NEW FILE): OLD must occur exactly once in VAR.
function(_vk_replace var old new file)
  string(FIND "${${var}}" "${old}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "C++ headers for musl: ${file} no longer holds \"${old}\": "
      "the cross compiler changed; cmake/musl-cxx.cmake needs a look")
  endif()
  string(LENGTH "${old}" _len)
  math(EXPR _after "${_at} + ${_len}")
  string(SUBSTRING "${${var}}" ${_after} -1 _rest)
  string(FIND "${_rest}" "${old}" _again)
  if(NOT _again EQUAL -1)
    message(FATAL_ERROR "C++ headers for musl: ${file} holds \"${old}\" more than once")
  endif()
  string(REPLACE "${old}" "${new}" _out "${${var}}")
  set(${var} "${_out}" PARENT_SCOPE)
endfunction()

function(vk_musl_cxx_headers from to)
  set(_note "// Written by cmake/musl-cxx.cmake from ${from}: adjusted for musl.\n")
  foreach(_h os_defines.h c++locale.h ctype_base.h c++config.h)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${from}/${_h})
  endforeach()
  set(_glibc_ctype ${CMAKE_FIND_ROOT_PATH}/include/ctype.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_glibc_ctype})

  # Every glibc version test holds: musl has what each one guards
  # (pthread_self as the thread id, no obsolete isinf/isnan, strong
  # pthread symbols).
  file(READ ${from}/os_defines.h _t)
  foreach(_test "__GLIBC_PREREQ(2,15)" "__GLIBC_PREREQ(2,23)" "__GLIBC_PREREQ(2, 27)"
      "__GLIBC_PREREQ(2, 34)")
    _vk_replace(_t "${_test}" "1" os_defines.h)
  endforeach()
  if(_t MATCHES "__GLIBC")
    message(FATAL_ERROR "C++ headers for musl: os_defines.h has a glibc test not handled here")
  endif()
  file(WRITE ${to}/os_defines.h.new "${_note}${_t}")

  # The locale type has its POSIX name; uselocale is there (as __uselocale
  # too, which the header declares).
  file(READ ${from}/c++locale.h _t)
  _vk_replace(_t "typedef __locale_t		__c_locale;" "typedef locale_t		__c_locale;" c++locale.h)
  string(REPLACE "#if __GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ > 2)" "#if 1" _t "${_t}")
  if(_t MATCHES "__GLIBC")
    message(FATAL_ERROR "C++ headers for musl: c++locale.h has a glibc test not handled here")
  endif()
  file(WRITE ${to}/c++locale.h.new "${_note}${_t}")

  # The masks are bits of glibc's classification table, which musl's
  # __ctype_b_loc provides in the same layout; their values are glibc's
  # own, taken from its header for the target's byte order (musl's table
  # is laid out as glibc's for either).
  file(READ ${_glibc_ctype} _c)
  if(CMAKE_CXX_BYTE_ORDER STREQUAL "BIG_ENDIAN")
    set(_isbit "(1 << \\1)")
    set(_form "#  define _ISbit\\(bit\\)\t\\(1 << \\(bit\\)\\)\n# else /\\* __BYTE_ORDER == __LITTLE_ENDIAN \\*/")
  else()
    set(_isbit "(\\1 < 8 ? ((1 << \\1) << 8) : ((1 << \\1) >> 8))")
    set(_form "# else /\\* __BYTE_ORDER == __LITTLE_ENDIAN \\*/\n#  define _ISbit\\(bit\\)\t\\(\\(bit\\) < 8 \\? \\(\\(1 << \\(bit\\)\\) << 8\\) : \\(\\(1 << \\(bit\\)\\) >> 8\\)\\)\n")
  endif()
  if(NOT _c MATCHES "${_form}")
    message(FATAL_ERROR "C++ headers for musl: ${_glibc_ctype}: no ${CMAKE_CXX_BYTE_ORDER} _ISbit")
  endif()
  if(NOT _c MATCHES "\nenum\n{\n(  _ISupper = _ISbit [^}]+)};")
    message(FATAL_ERROR "C++ headers for musl: ${_glibc_ctype}: no classification bits")
  endif()
  set(_bits "${CMAKE_MATCH_1}")
  file(READ ${from}/ctype_base.h _t)
  _vk_replace(_t "  /// @brief  Base class for ctype.\n"
    "  // The bits of the C library's classification table.\n  enum\n  {\n${_bits}  };\n\n  /// @brief  Base class for ctype.\n"
    ctype_base.h)
  string(REGEX REPLACE "_ISbit \\(([0-9]+)\\)" "${_isbit}" _t "${_t}")
  file(WRITE ${to}/ctype_base.h.new "${_note}${_t}")

  # The timed waits of glibc 2.30 on a chosen clock are not in musl.
  file(READ ${from}/c++config.h _t)
  foreach(_m _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
      _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK)
    _vk_replace(_t "#define ${_m} 1\n" "/* #undef ${_m} */\n" c++config.h)
  endforeach()
  file(WRITE ${to}/c++config.h.new "${_note}${_t}")

  foreach(_h os_defines.h c++locale.h ctype_base.h c++config.h)
    configure_file(${to}/${_h}.new ${to}/${_h} COPYONLY)
  endforeach()
endfunction()
