# The device's C library: musl, from Debian's source package, built here
# with the stock cross compiler; every MIPS program is linked statically
# against it (as a position-independent executable unless VK_PIE is off).
# Included by the top-level list for the cross build, before any target.

include(${CMAKE_SOURCE_DIR}/cmake/debian-source.cmake)

option(VK_PIE "MIPS programs as static position-independent executables" ON)

set(VK_MUSL_VERSION 1.2.3-1)
vk_debian_source(musl ${VK_MUSL_VERSION} _vk_musl_src)

set(VK_MUSL_DIR ${CMAKE_BINARY_DIR}/_deps/musl)
set(_build ${CMAKE_BINARY_DIR}/_deps/musl-build)
if(VK_PIE)
  set(_pic -fPIE)
else()
  set(_pic -fno-pie)
endif()
string(REGEX REPLACE "gcc$" "" _cross "${CMAKE_C_COMPILER}")
string(REGEX REPLACE "-$" "" _triple "${_cross}")
get_filename_component(_triple ${_triple} NAME)
set(_musl_config "${VK_MUSL_VERSION} ${_cross} ${_pic}")
set(_stamp ${VK_MUSL_DIR}/.vk-built)
set(_built "")
if(EXISTS ${_stamp})
  file(READ ${_stamp} _built)
endif()
if(NOT _built STREQUAL _musl_config)
  message(STATUS "musl: building ${VK_MUSL_VERSION} (${_pic})")
  file(REMOVE_RECURSE ${_build} ${VK_MUSL_DIR})
  file(MAKE_DIRECTORY ${_build})
  string(REPLACE ";" " " _cflags "-Os ${_pic}")
  execute_process(COMMAND ${_vk_musl_src}/configure --target=${_triple}
      CROSS_COMPILE=${_cross} --prefix=${VK_MUSL_DIR} --disable-shared "CFLAGS=${_cflags}"
    WORKING_DIRECTORY ${_build} OUTPUT_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "musl: configure failed (in ${_build})")
  endif()
  # As many jobs as this process may use cores (nproc follows the
  # affinity mask, so a build pinned to a few cores stays on them).
  execute_process(COMMAND nproc OUTPUT_VARIABLE _cores OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _cores MATCHES "^[0-9]+$")
    set(_cores 2)
  endif()
  # Its compiler's warnings are not ours: shown only when the build fails.
  execute_process(COMMAND make -j${_cores} install
    WORKING_DIRECTORY ${_build} OUTPUT_QUIET ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "musl: build failed (in ${_build}):\n${_err}")
  endif()
  file(WRITE ${_stamp} "${_musl_config}")
endif()

# musl has no kernel headers: the MIPS ones of Debian's cross tool chain,
# and nothing else of its C library's folder.
set(_kernel ${CMAKE_BINARY_DIR}/_deps/kernel-include)
file(MAKE_DIRECTORY ${_kernel})
foreach(_d linux asm asm-generic mtd)
  set(_from ${CMAKE_FIND_ROOT_PATH}/include/${_d})
  if(NOT EXISTS ${_from})
    set(_from ${CMAKE_FIND_ROOT_PATH}/include/${_triple}/${_d})
  endif()
  file(CREATE_LINK ${_from} ${_kernel}/${_d} SYMBOLIC)
endforeach()

# The compiler's own folders: its C++ headers and its support library.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
  OUTPUT_VARIABLE _libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(VK_GCC_LIB ${_libgcc} DIRECTORY)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
  OUTPUT_VARIABLE _gcc_major OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_cxx ${CMAKE_FIND_ROOT_PATH}/include/c++/${_gcc_major})
set(_cxx_target ${_cxx}/${_triple})
if(NOT EXISTS ${_cxx_target})
  set(_cxx_target ${CMAKE_FIND_ROOT_PATH}/include/${_triple}/c++/${_gcc_major})
endif()
foreach(_f ${_cxx}/vector ${_cxx_target}/bits/c++config.h ${VK_GCC_LIB}/include/stddef.h
    ${VK_GCC_LIB}/crtbeginS.o ${VK_GCC_LIB}/crtbeginT.o ${VK_GCC_LIB}/libgcc_eh.a)
  if(NOT EXISTS ${_f})
    message(FATAL_ERROR "musl: the cross compiler has no ${_f}")
  endif()
endforeach()

include(${CMAKE_SOURCE_DIR}/cmake/musl-cxx.cmake)
vk_musl_cxx_headers(${_cxx_target}/bits ${CMAKE_BINARY_DIR}/_deps/musl-cxx/bits)

# Headers: for C++ the compiler's C++ folders (with the adjusted
# configuration headers first), then musl's, then the compiler's own
# (stddef.h, stdarg.h), then the kernel's.
set(_c_inc "-nostdinc -isystem ${VK_MUSL_DIR}/include -isystem ${VK_GCC_LIB}/include -idirafter ${_kernel}")
set(_cxx_inc "-nostdinc -isystem ${CMAKE_BINARY_DIR}/_deps/musl-cxx -isystem ${_cxx} -isystem ${_cxx_target} -isystem ${_cxx}/backward -isystem ${VK_MUSL_DIR}/include -isystem ${VK_GCC_LIB}/include -idirafter ${_kernel}")
string(REPLACE ";" " " _pic_flags "${_pic}")
string(APPEND CMAKE_C_FLAGS " ${_c_inc} ${_pic_flags}")
string(APPEND CMAKE_CXX_FLAGS " ${_cxx_inc} ${_pic_flags}")

# Linking: musl's start files and GCC's, the objects, musl's C library and
# GCC's support library; nothing else.  The C++ library is for the tests
# and the test helpers (vk_cxxlib); the product links none of it.
if(VK_PIE)
  set(_start "${VK_MUSL_DIR}/lib/rcrt1.o ${VK_MUSL_DIR}/lib/crti.o ${VK_GCC_LIB}/crtbeginS.o")
  set(_end "${VK_GCC_LIB}/crtendS.o ${VK_MUSL_DIR}/lib/crtn.o")
  set(_mode "-Wl,-static,-pie,--no-dynamic-linker,-z,text")
else()
  set(_start "${VK_MUSL_DIR}/lib/crt1.o ${VK_MUSL_DIR}/lib/crti.o ${VK_GCC_LIB}/crtbeginT.o")
  set(_end "${VK_GCC_LIB}/crtend.o ${VK_MUSL_DIR}/lib/crtn.o")
  set(_mode "-static")
endif()
set(_libs "-Wl,--start-group ${VK_MUSL_DIR}/lib/libc.a ${VK_GCC_LIB}/libgcc.a ${VK_GCC_LIB}/libgcc_eh.a -Wl,--end-group")
foreach(_lang C CXX)
  set(CMAKE_${_lang}_LINK_EXECUTABLE
    "<CMAKE_${_lang}_COMPILER> <FLAGS> <CMAKE_${_lang}_LINK_FLAGS> <LINK_FLAGS> -nostdlib ${_mode} ${_start} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${_libs} ${_end}")
endforeach()
add_library(vk_cxxlib OBJECT ${CMAKE_SOURCE_DIR}/common/musl_cxxlib.c)
target_link_libraries(vk_cxxlib INTERFACE ${VK_GCC_LIB}/libstdc++.a)

# A static program exports nothing, but the linker would give every global
# symbol of the C library a dynamic symbol table entry with its name and
# hash (some 12 KB of varkit): the archives' symbols stay local.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,--exclude-libs,ALL")

# A link map per program (maps/NAME.map): what each one carries of the C
# library (the size benchmark reads it).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/maps)
add_link_options("LINKER:-Map=${CMAKE_BINARY_DIR}/maps/$<TARGET_PROPERTY:NAME>.map")
