# mipsel-linux-musl.cmake - toolchain file for MIPS32, little-endian, with musl.
#   cmake -S . -B build-mipsel-linux-musl -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-musl.cmake
set(QBWEB_CROSS_TRIPLE mipsel-linux-musl)
set(QBWEB_MUSL_CROSS mipsel-linux-gnu) # Debian's cross compiler, for musl and the program
set(QBWEB_CROSS_PROCESSOR mipsel)
set(QBWEB_CROSS_QEMU qemu-mipsel-static qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
