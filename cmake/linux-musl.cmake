# linux-musl.cmake - the common part of the toolchain files for boards whose
# C library is musl (OpenWrt and the like). The including file sets
# QBWEB_CROSS_TRIPLE (the musl triple), QBWEB_CROSS_PROCESSOR and
# QBWEB_CROSS_QEMU as for linux-cross.cmake.
#
# By default the compilers are Debian's cross compilers with musl in place
# of glibc: scripts/musl-sysroot.sh builds musl from Debian's source package
# into QBWEB_MUSL_SYSROOT (build-musl/<triple> in this source tree) the first
# time a build asks for it, and every later build of that target uses it.
# A board SDK's musl compilers (OpenWrt's mips-openwrt-linux-musl-gcc, say)
# take their place through CC / CXX or -DCMAKE_C_COMPILER /
# -DCMAKE_CXX_COMPILER, as with linux-cross.cmake; then nothing is built
# here, and -DQBWEB_SYSROOT names the SDK's target root for qemu.
set(QBWEB_MUSL_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build-musl/${QBWEB_CROSS_TRIPLE}
    CACHE PATH "Where musl for ${QBWEB_CROSS_TRIPLE} is built (Debian's cross compilers)")
# try_compile projects read this file again: they must see the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QBWEB_MUSL_SYSROOT)

if(NOT CMAKE_C_COMPILER AND NOT DEFINED ENV{CC} AND NOT CMAKE_CXX_COMPILER
   AND NOT DEFINED ENV{CXX})
  get_filename_component(QBWEB_MUSL_SYSROOT ${QBWEB_MUSL_SYSROOT} ABSOLUTE)
  # Quick once it is made; made again when its recipe changed.
  execute_process(
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../scripts/musl-sysroot.sh ${QBWEB_CROSS_TRIPLE}
            ${QBWEB_MUSL_SYSROOT}
    RESULT_VARIABLE QBWEB_MUSL_BUILT OUTPUT_QUIET)
  if(NOT QBWEB_MUSL_BUILT EQUAL 0)
    message(FATAL_ERROR "${QBWEB_CROSS_TRIPLE}: musl could not be built (see above)")
  endif()
  set(CMAKE_C_COMPILER ${QBWEB_MUSL_SYSROOT}/bin/${QBWEB_CROSS_TRIPLE}-gcc)
  set(CMAKE_CXX_COMPILER ${QBWEB_MUSL_SYSROOT}/bin/${QBWEB_CROSS_TRIPLE}-g++)
  # The root of the target's libraries, for qemu (musl's dynamic loader is
  # its lib/ld-musl-*.so.1) and for find_*.
  set(QBWEB_SYSROOT ${QBWEB_MUSL_SYSROOT} CACHE PATH "Root of the target's libraries")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
