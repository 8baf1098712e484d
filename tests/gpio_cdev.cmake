# The gpio function on the GPIO character device, without a board: the
# chip stand-in (tools/gpiochip_standin.cpp) preloaded into qbweb_gpio_lines,
# the server built with lines named every way that QBWEB_GPIO_LINES takes:
# chip and offset, line names, and a sysfs number (both built with the
# other tools, tests/CMakeLists.txt), and the same lines pinned to sysfs.
qbweb_add_e2e(NAME e2e_gpio_cdev SCRIPT gpio_cdev.py TIMEOUT 300)
# What QBWEB_GPIO_LINES and QBWEB_GPIO_INTERFACE take, at configure time.
qbweb_add_e2e(NAME gpio_lines_option SCRIPT gpio_lines_option.py TIMEOUT 300)
