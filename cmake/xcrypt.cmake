# The target's C library has no crypt: build the hashing library from
# Debian's libxcrypt-source (/usr/src/libxcrypt) in the build tree.  Its own
# build generates a few headers with autotools; they are written here, with
# the hashes a device needs: md5crypt, sha256crypt, sha512crypt, and
# yescrypt when VK_YESCRYPT asks for it (some 40 KB of quayd).

set(XCRYPT_SRC /usr/src/libxcrypt/lib)
set(XCRYPT_GEN ${CMAKE_BINARY_DIR}/xcrypt)
if(NOT EXISTS ${XCRYPT_SRC}/crypt.c)
  message(FATAL_ERROR "libxcrypt-source is not installed (${XCRYPT_SRC})")
endif()

set(_hashes sha512crypt sha256crypt md5crypt)
set(_yescrypt_sources "")
if(VK_YESCRYPT)
  list(PREPEND _hashes yescrypt)
  set(_yescrypt_sources ${XCRYPT_SRC}/crypt-yescrypt.c ${XCRYPT_SRC}/alg-yescrypt-common.c
    ${XCRYPT_SRC}/alg-yescrypt-opt.c)
endif()
list(GET _hashes 0 _default)
set(_prefix_yescrypt "$y$")
set(_prefix_sha512crypt "$6$")
set(_prefix_sha256crypt "$5$")
set(_prefix_md5crypt "$1$")
set(_nrbytes_yescrypt 16)
set(_nrbytes_sha512crypt 15)
set(_nrbytes_sha256crypt 15)
set(_nrbytes_md5crypt 9)
set(_strong_yescrypt 1)
set(_strong_sha512crypt 1)
set(_strong_sha256crypt 0)
set(_strong_md5crypt 0)
set(_all_hashes yescrypt gost_yescrypt scrypt bcrypt bcrypt_y bcrypt_a bcrypt_x sha512crypt
  sha256crypt sha1crypt sunmd5 md5crypt nt bsdicrypt bigcrypt descrypt)

set(_h "/* Written by cmake/xcrypt.cmake. */\n#ifndef CRYPT_HASHES_H\n#define CRYPT_HASHES_H 1\n")
foreach(_n IN LISTS _all_hashes)
  if(_n IN_LIST _hashes)
    string(APPEND _h "#define INCLUDE_${_n} 1\n")
  else()
    string(APPEND _h "#define INCLUDE_${_n} 0\n")
  endif()
endforeach()
set(_table "")
foreach(_n IN LISTS _hashes)
  string(LENGTH "${_prefix_${_n}}" _plen)
  string(APPEND _h
    "#define crypt_${_n}_rn _crypt_crypt_${_n}_rn\n"
    "extern void crypt_${_n}_rn (const char *, size_t, const char *, size_t, uint8_t *, size_t, void *, size_t);\n"
    "#define gensalt_${_n}_rn _crypt_gensalt_${_n}_rn\n"
    "extern void gensalt_${_n}_rn (unsigned long, const uint8_t *, size_t, uint8_t *, size_t);\n")
  string(APPEND _table
    "  { \"${_prefix_${_n}}\", ${_plen}, crypt_${_n}_rn, gensalt_${_n}_rn, ${_nrbytes_${_n}}, ${_strong_${_n}} }, \\\n")
endforeach()
string(APPEND _h "#define HASH_ALGORITHM_TABLE_ENTRIES \\\n${_table}  { 0, 0, 0, 0, 0, 0 }\n")
string(APPEND _h "#define HASH_ALGORITHM_DEFAULT \"${_prefix_${_default}}\"\n#endif\n")
file(WRITE ${XCRYPT_GEN}/crypt-hashes.h.new "${_h}")

# Only crypt, crypt_r, crypt_rn and crypt_ra; a static library carries no
# symbol versions.
set(_public crypt crypt_r crypt_rn crypt_ra crypt_gensalt crypt_gensalt_r crypt_gensalt_ra
  crypt_gensalt_rn crypt_checksalt crypt_preferred_method encrypt encrypt_r fcrypt setkey
  setkey_r xcrypt xcrypt_r xcrypt_gensalt xcrypt_gensalt_r)
set(_wanted crypt crypt_r crypt_rn crypt_ra)
set(_v "/* Written by cmake/xcrypt.cmake. */\n#ifndef CRYPT_SYMBOL_VERS_H\n#define CRYPT_SYMBOL_VERS_H 1\n")
foreach(_n IN LISTS _public)
  if(_n IN_LIST _wanted)
    string(APPEND _v "#define INCLUDE_${_n} 1\n")
  else()
    string(APPEND _v "#define INCLUDE_${_n} 0\n")
  endif()
  string(APPEND _v "#define SYMVER_${_n} symver_nop()\n")
endforeach()
string(APPEND _v "#endif\n")
file(WRITE ${XCRYPT_GEN}/crypt-symbol-vers.h.new "${_v}")

file(WRITE ${XCRYPT_GEN}/config.h.new [=[
/* Written by cmake/xcrypt.cmake for Linux with musl (no sys/cdefs.h). */
#define HAVE_SYS_TYPES_H 1
#define HAVE_ENDIAN_H 1
#define HAVE_SYS_PARAM_H 1
#define HAVE_UNISTD_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_FCNTL_H 1
#define HAVE_SYS_RANDOM_H 1
#define HAVE_GETRANDOM 1
#define HAVE_GETENTROPY 1
#define HAVE_SYS_SYSCALL_H 1
#define HAVE_SYSCALL 1
#define HAVE_EXPLICIT_BZERO 1
#define HAVE_STATIC_ASSERT_IN_ASSERT_H 1
#define HAVE_MAX_ALIGN_T 1
#define ENABLE_FAILURE_TOKENS 1
#define ENABLE_OBSOLETE_API 0
#define ENABLE_OBSOLETE_API_ENOSYS 0
#include <stdalign.h>
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define ENDIANNESS_IS_BIG 1
#else
#define ENDIANNESS_IS_LITTLE 1
#endif
]=])
file(READ ${XCRYPT_SRC}/crypt.h.in _crypt_h)
string(REPLACE "@BEGIN_DECLS@" "#ifdef __cplusplus\nextern \"C\" {\n#endif" _crypt_h "${_crypt_h}")
string(REPLACE "@END_DECLS@" "#ifdef __cplusplus\n}\n#endif" _crypt_h "${_crypt_h}")
string(REPLACE "@DEFAULT_PREFIX_ENABLED@" "1" _crypt_h "${_crypt_h}")
# musl has no __THROW.
string(REPLACE "\n__THROW;" "\n;" _crypt_h "${_crypt_h}")
# The version, as its configure script would set it, from its AC_INIT.
file(READ ${XCRYPT_SRC}/../configure.ac _configure_ac)
if(NOT _configure_ac MATCHES "AC_INIT\\(\\[xcrypt\\],[ \t\n]*\\[(([0-9]+)\\.([0-9]+)[0-9.]*)\\]")
  message(FATAL_ERROR "libxcrypt: no version in ${XCRYPT_SRC}/../configure.ac")
endif()
string(REPLACE "@XCRYPT_VERSION_MAJOR@" "${CMAKE_MATCH_2}" _crypt_h "${_crypt_h}")
string(REPLACE "@XCRYPT_VERSION_MINOR@" "${CMAKE_MATCH_3}" _crypt_h "${_crypt_h}")
string(REPLACE "@XCRYPT_VERSION_STR@" "${CMAKE_MATCH_1}" _crypt_h "${_crypt_h}")
file(WRITE ${XCRYPT_GEN}/crypt.h.new "${_crypt_h}")

foreach(_f crypt-hashes.h crypt-symbol-vers.h config.h crypt.h)
  configure_file(${XCRYPT_GEN}/${_f}.new ${XCRYPT_GEN}/${_f} COPYONLY)
endforeach()

add_library(xcrypt STATIC
  ${XCRYPT_SRC}/crypt.c
  ${XCRYPT_SRC}/crypt-static.c
  ${XCRYPT_SRC}/crypt-md5.c
  ${XCRYPT_SRC}/crypt-sha256.c
  ${XCRYPT_SRC}/crypt-sha512.c
  ${_yescrypt_sources}
  ${XCRYPT_SRC}/alg-md5.c
  ${XCRYPT_SRC}/alg-sha256.c
  ${XCRYPT_SRC}/alg-sha512.c
  ${XCRYPT_SRC}/util-base64.c
  ${XCRYPT_SRC}/util-gensalt-sha.c
  ${XCRYPT_SRC}/util-get-random-bytes.c
  ${XCRYPT_SRC}/util-make-failure-token.c
  ${XCRYPT_SRC}/util-xbzero.c
  ${XCRYPT_SRC}/util-xstrcpy.c
)
target_compile_definitions(xcrypt PRIVATE HAVE_CONFIG_H IN_LIBCRYPT)
target_include_directories(xcrypt PRIVATE ${XCRYPT_GEN} ${XCRYPT_SRC})
target_include_directories(xcrypt SYSTEM PUBLIC ${XCRYPT_GEN})
# Not our code: its own warnings are not ours to fix.
target_compile_options(xcrypt PRIVATE -w -O2)
