# linux-cross.cmake - the common part of the toolchain files for 32-bit
# Linux boards. The including file sets QBWEB_CROSS_TRIPLE (the GNU triple
# whose tools are <triple>-gcc and <triple>-g++), QBWEB_CROSS_PROCESSOR and
# QBWEB_CROSS_QEMU (the names of the user-mode emulator for that CPU).
#
# The compilers default to Debian's cross compilers. A board's SDK compiler
# takes their place through CC / CXX in the environment, or through
# -DCMAKE_C_COMPILER / -DCMAKE_CXX_COMPILER; -DQBWEB_SYSROOT names the
# target's root (libraries for the emulator, and where find_* looks), which
# is /usr/<triple> for Debian's compilers. Nothing here looks at the host
# beyond finding those programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QBWEB_CROSS_PROCESSOR})

if(NOT CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
  set(CMAKE_C_COMPILER ${QBWEB_CROSS_TRIPLE}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  set(CMAKE_CXX_COMPILER ${QBWEB_CROSS_TRIPLE}-g++)
elseif(DEFINED ENV{CXX} AND NOT CMAKE_CXX_COMPILER)
  # Said once at configure time, so that a CXX meant for the host shows.
  message(STATUS "${QBWEB_CROSS_TRIPLE}: the C++ compiler is CXX=$ENV{CXX}")
endif()

set(QBWEB_SYSROOT /usr/${QBWEB_CROSS_TRIPLE} CACHE PATH "Root of the target's libraries")

# Programs (the emulator, python) come from the host; libraries and headers
# only from the target.
set(CMAKE_FIND_ROOT_PATH ${QBWEB_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests of the cross build run under the user-mode emulator when there is
# one; -L lets it find the target's dynamic loader and libraries. Without it
# the build still works, and only running its tests does not.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QBWEB_QEMU NAMES ${QBWEB_CROSS_QEMU} NO_CMAKE_FIND_ROOT_PATH)
  if(QBWEB_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QBWEB_QEMU} -L ${QBWEB_SYSROOT})
  endif()
endif()
