# The gpio function on the GPIO character device, without a board: a
# stand-in for the chip devices (tools/gpiochip_standin.cpp) preloaded into
# a server built with lines named every way that QBWEB_GPIO_LINES takes:
# chip and offset, line names, and a sysfs number. Like the sendfile
# stand-in it is never built with the sanitizers: preloaded, it would come
# before their runtime.
add_library(qbweb_gpiochip_standin MODULE tools/gpiochip_standin.cpp)
set_target_properties(qbweb_gpiochip_standin PROPERTIES
  COMPILE_OPTIONS "-Wall;-Wextra;-Wpedantic;-Werror;-fno-exceptions;-fno-rtti"
  LINK_OPTIONS "-Wl,--as-needed")
get_target_property(qbweb_gpio_sources qbweb_core SOURCES)
set(qbweb_gpio_lines_sources ${PROJECT_SOURCE_DIR}/server/main.cpp)
foreach(source IN LISTS qbweb_gpio_sources)
  if(NOT IS_ABSOLUTE "${source}")
    set(source ${PROJECT_SOURCE_DIR}/${source})
  endif()
  list(APPEND qbweb_gpio_lines_sources ${source})
endforeach()
add_executable(qbweb_gpio_lines ${qbweb_gpio_lines_sources})
target_include_directories(qbweb_gpio_lines PRIVATE ${PROJECT_SOURCE_DIR})
get_target_property(qbweb_core_definitions qbweb_core INTERFACE_COMPILE_DEFINITIONS)
target_compile_definitions(qbweb_gpio_lines PRIVATE ${qbweb_core_definitions}
  "QBWEB_GPIO_LINE_LIST=\"gpiochip0:0\",\"button\",\"relay\",\"gpiochip0:3\",\"8\",\"gpiochip1:0\""
  QBWEB_GPIO_INTERFACE_PIN=0)
target_compile_options(qbweb_gpio_lines PRIVATE ${QBWEB_WARNINGS} -fno-exceptions -fno-rtti)
qbweb_add_e2e(NAME e2e_gpio_cdev SCRIPT gpio_cdev.py TIMEOUT 300)
set_property(TEST e2e_gpio_cdev APPEND PROPERTY ENVIRONMENT
             "QBWEB_GPIO_LINES_BINARY=$<TARGET_FILE:qbweb_gpio_lines>"
             "QBWEB_GPIOCHIP_SHIM=$<TARGET_FILE:qbweb_gpiochip_standin>")
# What QBWEB_GPIO_LINES and QBWEB_GPIO_INTERFACE take, at configure time.
qbweb_add_e2e(NAME gpio_lines_option SCRIPT gpio_lines_option.py TIMEOUT 300)
