# mips-linux-musl.cmake - toolchain file for MIPS32, big-endian, with musl:
# the classic router under OpenWrt.
#   cmake -S . -B build-mips-linux-musl -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-musl.cmake
set(QBWEB_CROSS_TRIPLE mips-linux-musl)
set(QBWEB_MUSL_CROSS mips-linux-gnu) # Debian's cross compiler, for musl and the program
set(QBWEB_CROSS_PROCESSOR mips)
set(QBWEB_CROSS_QEMU qemu-mips-static qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
