# The rest of the GPIO test guest's /init, after the common start (BusyBox's
# applets, /proc, /sys, /dev, the e1000 and gpio_test_chip modules loaded,
# eth0 up on qemu's user-mode network). It exports line 0 of the test chip,
# starts the server on port 80 serving /www, the same server as the user
# nobody on port 8080 (a user may not bind a port below 1024), and a control
# shell on port 5555 that runs one command line per connection
# (/bin/control), then says it is ready on the console, for the host that
# waits for that line.
fail() {
    echo "guest: $*"
    exec poweroff -f
}

[ -e /sys/class/net/eth0 ] || fail "no network card"
[ -d /sys/module/gpio_test_chip ] || fail "the test GPIO chip is not loaded"
echo 0 > /sys/class/gpio/export || fail "line 0 could not be exported"

mkdir -p /etc
echo "root:x:0:0:root:/:/bin/sh" > /etc/passwd
echo "nobody:x:65534:65534:nobody:/:/bin/sh" >> /etc/passwd
echo "root:x:0:" > /etc/group
echo "nogroup:x:65534:" >> /etc/group

qbweb 80 /www &
su -s /bin/sh -c "exec qbweb 8080 /www" nobody &
nc -ll -p 5555 -e /bin/control &
echo "guest: ready, kernel $(uname -r)"
while :; do sleep 3600; done
