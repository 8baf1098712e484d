# HTTPS's own parts, in the build with the TLS option only (QBWEB_TLS; the
# CI stage of that build runs the tests labelled tls): the DER writer and
# the made certificate as unit tests (tests/tls/), and the key files and
# the connection engine driven by real clients through qbweb_tls_pump, a
# test-only program that pumps its connections with select
# (tests/tools/tls_pump.cpp).
if(QBWEB_TLS)
  file(GLOB QBWEB_TLS_UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tls/*_test.cpp)
  add_executable(qbweb_tls_unit_tests ${QBWEB_TLS_UNIT_SOURCES})
  target_link_libraries(qbweb_tls_unit_tests PRIVATE qbweb_core GTest::gtest_main)
  target_compile_options(qbweb_tls_unit_tests PRIVATE ${QBWEB_WARNINGS})
  gtest_discover_tests(qbweb_tls_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS tls)
  add_executable(qbweb_tls_pump tools/tls_pump.cpp)
  target_link_libraries(qbweb_tls_pump PRIVATE qbweb_core)
  target_compile_options(qbweb_tls_pump PRIVATE ${QBWEB_WARNINGS} -fno-exceptions -fno-rtti)
  foreach(script tls_keys tls_engine)
    qbweb_add_e2e(NAME e2e_${script} SCRIPT ${script}.py LABELS tls TIMEOUT 300)
    set_property(TEST e2e_${script} APPEND PROPERTY ENVIRONMENT
                 "QBWEB_TLS_PUMP=$<TARGET_FILE:qbweb_tls_pump>")
  endforeach()
endif()
