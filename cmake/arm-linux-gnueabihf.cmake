# arm-linux-gnueabihf.cmake - toolchain file for 32-bit ARM with hardware
# floating point (ARMv7); plain char is unsigned there.
#   cmake -S . -B build-arm-linux-gnueabihf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(QBWEB_CROSS_TRIPLE arm-linux-gnueabihf)
set(QBWEB_CROSS_PROCESSOR arm)
set(QBWEB_CROSS_QEMU qemu-arm-static qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
