# The end-to-end suite once more against the static mipsel board build on a
# MIPS kernel: Debian's Malta kernel under qemu-system-mipsel, booted once
# from an initramfs made of Debian's mipsel packages (apt-get download into
# malta/cache; .ci/setup.d/30-mipsel.sh adds the architecture in CI). The
# binary is scripts/board-build.sh QBWEB_MALTA_TARGET static. Alone on the
# machine: the emulated CPU waits on real time.
if(NOT CMAKE_CROSSCOMPILING)
  set(QBWEB_MALTA_TARGET "mipsel-linux-musl" CACHE STRING
      "Toolchain of the server run on the MIPS kernel (scripts/board-build.sh TARGET static)")
  qbweb_add_e2e(NAME kernel_malta SCRIPT malta_suite.py LABELS kernel heavy TIMEOUT 1800
                RUN_SERIAL)
  set_property(TEST kernel_malta APPEND PROPERTY ENVIRONMENT
               "QBWEB_MALTA_WORK=${CMAKE_BINARY_DIR}/malta"
               "QBWEB_MALTA_TARGET=${QBWEB_MALTA_TARGET}")
endif()
