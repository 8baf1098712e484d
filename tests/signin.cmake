# Sign-in. The server takes its credentials file from a path fixed at build
# time; this second build of the same program takes it from the relative
# path qbweb-users, so that each test gives its server a file of its own in
# the folder it starts the server in. The default binary has no such file:
# every other test runs it with sign-in off.
add_executable(qbweb_signin ${PROJECT_SOURCE_DIR}/server/main.cpp)
target_link_libraries(qbweb_signin PRIVATE qbweb_core)
target_compile_options(qbweb_signin PRIVATE ${QBWEB_WARNINGS} -fno-exceptions -fno-rtti)
target_compile_definitions(qbweb_signin PRIVATE "QBWEB_AUTH_FILE=\"qbweb-users\"")
target_link_options(qbweb_signin PRIVATE -Wl,--as-needed)
foreach(script signin signin_clients signin_guessing)
  qbweb_add_e2e(NAME e2e_${script} SCRIPT ${script}.py TIMEOUT 300)
  set_property(TEST e2e_${script} APPEND PROPERTY ENVIRONMENT
               "QBWEB_SIGNIN_BINARY=$<TARGET_FILE:qbweb_signin>")
endforeach()
