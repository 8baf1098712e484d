# arm-linux-musleabihf.cmake - toolchain file for 32-bit ARM with hardware
# floating point (ARMv7), with musl; plain char is unsigned there.
#   cmake -S . -B build-arm-linux-musleabihf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabihf.cmake
set(QBWEB_CROSS_TRIPLE arm-linux-musleabihf)
set(QBWEB_MUSL_CROSS arm-linux-gnueabihf) # Debian's cross compiler, for musl and the program
set(QBWEB_CROSS_PROCESSOR arm)
set(QBWEB_CROSS_QEMU qemu-arm-static qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
