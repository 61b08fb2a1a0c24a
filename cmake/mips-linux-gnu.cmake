# The device: 32-bit big-endian MIPS, Debian's cross compiler (its C
# library is replaced by musl: cmake/musl.cmake), run under qemu-user for
# the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The programs are static: no loader prefix (-L), which would also send
# their absolute paths into the cross tool chain's folder where it has them.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips-static)
