# mipsel-linux-gnu.cmake - toolchain file for MIPS32, little-endian.
#   cmake -S . -B build-mipsel-linux-gnu -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake
set(QBWEB_CROSS_TRIPLE mipsel-linux-gnu)
set(QBWEB_CROSS_PROCESSOR mipsel)
set(QBWEB_CROSS_QEMU qemu-mipsel-static qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
