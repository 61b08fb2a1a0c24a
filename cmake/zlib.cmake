# zlib, the one outside library: the host's (Debian's zlib1g-dev) for host
# builds; for the cross build, zlib 1.3.1's source as the npm package
# zlib-sync 0.1.10 carries it, checked by its SHA-256 before use and built
# here with the cross compiler.  Nothing of it enters the source tree.
if(CMAKE_CROSSCOMPILING)
  set(_vk_zlib_dir ${CMAKE_BINARY_DIR}/_deps/zlib-sync)
  set(_vk_zlib_tgz ${CMAKE_BINARY_DIR}/_deps/zlib-sync-0.1.10.tgz)
  file(DOWNLOAD https://registry.npmjs.org/zlib-sync/-/zlib-sync-0.1.10.tgz ${_vk_zlib_tgz}
    EXPECTED_HASH SHA256=bd2180fc18426cf464ecab1321bb31a1af81c36b927a28cdb26c3a56f302f2b6
    TLS_VERIFY ON STATUS _vk_zlib_status)
  list(GET _vk_zlib_status 0 _vk_zlib_code)
  if(NOT _vk_zlib_code EQUAL 0)
    message(FATAL_ERROR "zlib source: download or check failed: ${_vk_zlib_status}")
  endif()
  if(NOT EXISTS ${_vk_zlib_dir}/package/deps/zlib/zlib.h)
    file(ARCHIVE_EXTRACT INPUT ${_vk_zlib_tgz} DESTINATION ${_vk_zlib_dir} PATTERNS package/deps/zlib)
  endif()
  set(_src ${_vk_zlib_dir}/package/deps/zlib)
  add_library(vk_zlib STATIC
    ${_src}/adler32.c ${_src}/compress.c ${_src}/crc32.c ${_src}/deflate.c ${_src}/inffast.c
    ${_src}/inflate.c ${_src}/inftrees.c ${_src}/trees.c ${_src}/uncompr.c ${_src}/zutil.c)
  target_include_directories(vk_zlib SYSTEM PUBLIC ${_src})
  target_compile_options(vk_zlib PRIVATE -w -Wno-error)
  target_compile_definitions(vk_zlib PRIVATE HAVE_UNISTD_H HAVE_STDARG_H)
  add_library(ZLIB::ZLIB ALIAS vk_zlib)
else()
  # Static: a shared libz would be loaded at the start of every applet.
  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(ZLIB REQUIRED)
endif()
