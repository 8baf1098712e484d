# Files beyond 2 GiB and 4 GiB announced with their whole length, natively
# and by every 32-bit cross build under its emulator.
qbweb_add_e2e(NAME largefile SCRIPT largefile.py LABELS platform TIMEOUT 300)
