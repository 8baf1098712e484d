# mips-linux-gnu.cmake - toolchain file for MIPS32, big-endian: the classic router.
#   cmake -S . -B build-mips-linux-gnu -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake
set(QBWEB_CROSS_TRIPLE mips-linux-gnu)
set(QBWEB_CROSS_PROCESSOR mips)
set(QBWEB_CROSS_QEMU qemu-mips-static qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
