# x86_64-linux-musl.cmake - toolchain file for this kind of machine (x86-64)
# with musl from Debian's musl-dev (apt-get install musl-dev): the static
# musl server's stand-in when its memory is measured here. Not a board.
#   cmake -S . -B build-x86_64-linux-musl -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-linux-musl.cmake
set(QBWEB_CROSS_TRIPLE x86_64-linux-musl)
set(QBWEB_MUSL_CROSS x86_64-linux-gnu) # Debian's compiler for this machine
set(QBWEB_MUSL_DEV x86_64-linux-musl) # musl as Debian's musl-dev installs it
set(QBWEB_CROSS_PROCESSOR x86_64)
set(QBWEB_CROSS_QEMU qemu-x86_64-static qemu-x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
