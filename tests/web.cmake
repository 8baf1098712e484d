# File replies of the web interface option (QBWEB_WEB_UI): a table of
# requests against the real binary, in both builds (without the option, the
# same requests must get the plain replies); with the option, Chromium as
# well, against a site made for the test.
qbweb_add_e2e(NAME e2e_web_files SCRIPT web_files.py LABELS web TIMEOUT 300)
if(QBWEB_WEB_UI)
  qbweb_add_e2e(NAME browser_web_ui SCRIPT browser_web.py LABELS browser web heavy TIMEOUT 900
                RUN_SERIAL)
  set_property(TEST browser_web_ui APPEND PROPERTY ENVIRONMENT
               "QBWEB_ARTIFACTS=${CMAKE_BINARY_DIR}/browser-artifacts")
endif()
