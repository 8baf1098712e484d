# The sample site in headless Chromium, driven by playwright-core from
# tests/browser (installed by .ci/setup.d/50-browser.sh), with the server on
# a free port in a private mount namespace holding the fake GPIO tree. It
# runs alone: it starts a browser and two servers.
qbweb_add_e2e(NAME browser_sample_site SCRIPT browser.py LABELS browser heavy TIMEOUT 900
              RUN_SERIAL)
set_property(TEST browser_sample_site APPEND PROPERTY ENVIRONMENT
             "QBWEB_ARTIFACTS=${CMAKE_BINARY_DIR}/browser-artifacts")
# Sign-in in the same browser, against the sign-in build of the server.
qbweb_add_e2e(NAME browser_signin SCRIPT browser_signin.py LABELS browser heavy TIMEOUT 900
              RUN_SERIAL)
set_property(TEST browser_signin APPEND PROPERTY ENVIRONMENT
             "QBWEB_ARTIFACTS=${CMAKE_BINARY_DIR}/browser-artifacts"
             "QBWEB_SIGNIN_BINARY=$<TARGET_FILE:qbweb_signin>")
# Sign-in on a LAN: Chromium and Firefox (puppeteer-core, from tests/browser
# too) and the sign-in build at LAN addresses in a network namespace of the
# test's own, with pages of other origins. A host build only: two browsers
# against a server under the emulator take minutes in each of the seven
# cross layers, for the same code that the host build runs.
if(NOT CMAKE_CROSSCOMPILING)
  qbweb_add_e2e(NAME browser_lan SCRIPT browser_lan.py LABELS browser heavy TIMEOUT 900
                RUN_SERIAL)
  set_property(TEST browser_lan APPEND PROPERTY ENVIRONMENT
               "QBWEB_ARTIFACTS=${CMAKE_BINARY_DIR}/browser-artifacts"
               "QBWEB_SIGNIN_BINARY=$<TARGET_FILE:qbweb_signin>")
endif()
