# The end-to-end suite of the running server: the real binary over loopback.
# Each script starts its own servers on free ports, so the scripts run in
# parallel; the idle and stall scripts wait for seconds on purpose.
qbweb_add_e2e(NAME e2e_loop_head SCRIPT loop_head.py TIMEOUT 300)
qbweb_add_e2e(NAME e2e_loop_body SCRIPT loop_body.py TIMEOUT 300)
qbweb_add_e2e(NAME e2e_loop_connections SCRIPT loop_connections.py TIMEOUT 300)
qbweb_add_e2e(NAME e2e_loop_idle SCRIPT loop_idle.py LABELS slow TIMEOUT 300)
qbweb_add_e2e(NAME e2e_loop_stall SCRIPT loop_stall.py LABELS slow TIMEOUT 300)
qbweb_add_e2e(NAME e2e_gpio SCRIPT gpio.py TIMEOUT 300)
qbweb_add_e2e(NAME e2e_gpio_function SCRIPT gpio_function.py TIMEOUT 300)
qbweb_add_e2e(NAME e2e_clients SCRIPT clients.py TIMEOUT 300)

# A crowd of connections beyond the 12 must not keep the 12 from being served.
qbweb_add_e2e(NAME e2e_loop_flood SCRIPT loop_flood.py TIMEOUT 300 RUN_SERIAL)
# Content storage within the build's budget: the build with a budget of
# 4 MiB (QBWEB_SMALL_BUDGET_BINARY), alone and under a memory limit of 8 MiB.
qbweb_add_e2e(NAME e2e_content_budget SCRIPT content_budget.py TIMEOUT 300)
