# The service files in dist/ (sysvinit, procd, systemd) run against this
# build. They start the binary directly, so only a native build has them.
if(NOT CMAKE_CROSSCOMPILING)
  qbweb_add_e2e(NAME service_scripts SCRIPT service.py LABELS service TIMEOUT 300)
endif()
