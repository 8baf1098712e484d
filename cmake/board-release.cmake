# board-release.cmake - initial cache for a board's release build:
#   cmake -S . -B build-mips -C cmake/board-release.cmake \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake
# Size first (-Os), every function and object in a section of its own so
# that the linker drops what nothing calls, and symbols stripped at link
# time by the target's own linker. Flags that a board SDK passes in
# CXXFLAGS and LDFLAGS are kept in front.
set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "Build type")
set(CMAKE_CXX_FLAGS "$ENV{CXXFLAGS} -ffunction-sections -fdata-sections" CACHE STRING "C++ flags")
set(CMAKE_EXE_LINKER_FLAGS "$ENV{LDFLAGS} -s -Wl,--gc-sections" CACHE STRING "Linker flags")
