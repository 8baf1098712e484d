# A real kernel's GPIO line: Debian's amd64 kernel booted under
# qemu-system-x86_64 with the test GPIO chip of tests/kernel/, a static
# server inside, and the GPIO functions driven through the forwarded port.
# One boot for the layer. It skips (77) without qemu, the kernel headers or
# apt, and fails instead when CI=true. A host build only: the guest's server
# is built here with the host's compiler.
if(NOT CMAKE_CROSSCOMPILING)
  qbweb_add_e2e(NAME kernel_gpio SCRIPT gpio_kernel.py LABELS kernel heavy TIMEOUT 900)
  set_property(TEST kernel_gpio APPEND PROPERTY ENVIRONMENT
               "QBWEB_KERNEL_WORK=${CMAKE_BINARY_DIR}/kernel-gpio")
endif()
# The router's kind of kernel: Debian's linux-source-6.1 built here from
# tinyconfig for MIPS Malta little-endian with tests/kernel/router.config
# (the GPIO character device only, gpio-sim, no modules), kept in
# router-kernel/ once built, booted under qemu-system-mipsel with the
# static musl board builds of gpio_router.py's lines inside. Alone on the
# machine, as the Malta layer: the emulated CPU waits on real time.
if(NOT CMAKE_CROSSCOMPILING)
  qbweb_add_e2e(NAME kernel_router_gpio SCRIPT gpio_router.py LABELS kernel heavy TIMEOUT 1800
                RUN_SERIAL)
  set_property(TEST kernel_router_gpio APPEND PROPERTY ENVIRONMENT
               "QBWEB_ROUTER_WORK=${CMAKE_BINARY_DIR}/router-kernel")
endif()
