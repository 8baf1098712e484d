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
