# zlib, the one outside library: the host's (Debian's zlib1g-dev) for host
# builds; for the cross build, Debian's source package of the same version
# (cmake/debian-source.cmake), built here with the cross compiler, so that
# host and target run the same code.  Nothing of it enters the source tree.
if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_SOURCE_DIR}/cmake/debian-source.cmake)
  vk_debian_installed_version(zlib1g-dev _vk_zlib_version)
  vk_debian_source(zlib ${_vk_zlib_version} _src)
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
