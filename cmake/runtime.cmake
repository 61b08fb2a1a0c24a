# vk_static_runtime(TARGET [OWN_ALLOCATOR]): a program of the device.  On
# the host it loads nothing but the C library at start-up: the C++ library
# and GCC's support library are linked in; the MIPS build is static whole
# (cmake/musl.cmake).  OWN_ALLOCATOR adds our allocation
# functions and container hooks (common/runtime.cpp), so that nothing of the
# C++ library's exception support is linked.  The sanitizer and fuzz builds
# keep the shared libraries and their own allocation functions.
function(vk_static_runtime target)
  cmake_parse_arguments(PARSE_ARGV 1 _vk "OWN_ALLOCATOR" "" "")
  if(VK_SANITIZE OR VK_FUZZ)
    return()
  endif()
  if(_vk_OWN_ALLOCATOR)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/common/runtime.cpp)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Static against musl (cmake/musl.cmake): the C++ library only for the
    # programs that use it; the product brings its own pieces.
    if(_vk_OWN_ALLOCATOR)
      target_compile_definitions(${target} PRIVATE VK_NO_CXX_LIBRARY)
    else()
      target_link_libraries(${target} PRIVATE vk_cxxlib)
    endif()
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
endfunction()
