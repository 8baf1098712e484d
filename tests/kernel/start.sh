# The rest of the GPIO test guest's /init, after the common start (BusyBox's
# applets, /proc, /sys, /dev, the e1000 and gpio_test_chip modules loaded,
# eth0 up on qemu's user-mode network). It exports lines 0 and 3 of the
# test chip (3 so that sysfs holds it when the servers start) and mounts
# debugfs, whose gpio file is the kernel's own list of held lines. It starts
# the server built for sysfs (line 0) on port 80 serving /www, the same
# server as the user nobody on port 8080 (a user may not bind a port below
# 1024), the server built with lines of the character device
# (/bin/qbweb-cdev) on port 81 and as nobody on 8081, and a control shell on
# port 5555 that runs one command line per connection (/bin/control), then
# says it is ready on the console, for the host that waits for that line.
# The host starts the rest itself: /bin/qbweb-line0 (line 0 pinned to the
# character device) and /bin/gpio_holder, their PIDs kept in /tmp.
fail() {
    echo "guest: $*"
    exec poweroff -f
}

[ -e /sys/class/net/eth0 ] || fail "no network card"
[ -d /sys/module/gpio_test_chip ] || fail "the test GPIO chip is not loaded"
echo 0 > /sys/class/gpio/export || fail "line 0 could not be exported"
echo 3 > /sys/class/gpio/export || fail "line 3 could not be exported"
mkdir -p /sys/kernel/debug
mount -t debugfs debugfs /sys/kernel/debug || fail "no debugfs"

mkdir -p /etc /tmp
echo "root:x:0:0:root:/:/bin/sh" > /etc/passwd
echo "nobody:x:65534:65534:nobody:/:/bin/sh" >> /etc/passwd
echo "root:x:0:" > /etc/group
echo "nogroup:x:65534:" >> /etc/group

qbweb 80 /www &
su -s /bin/sh -c "exec qbweb 8080 /www" nobody &
qbweb-cdev 81 /www &
su -s /bin/sh -c "exec qbweb-cdev 8081 /www" nobody &
nc -ll -p 5555 -e /bin/control &
echo "guest: ready, kernel $(uname -r)"
while :; do sleep 3600; done
