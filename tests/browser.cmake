# The sample site in headless Chromium, driven by playwright-core from
# tests/browser (installed by .ci/setup.d/50-browser.sh). It runs alone: it
# starts a browser and, on port 80, a private network namespace.
qbweb_add_e2e(NAME browser_sample_site SCRIPT browser.py LABELS browser heavy TIMEOUT 900
              RUN_SERIAL)
set_property(TEST browser_sample_site APPEND PROPERTY ENVIRONMENT
             "QBWEB_ARTIFACTS=${CMAKE_BINARY_DIR}/browser-artifacts")
