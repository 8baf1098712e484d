# The rest of the router guest's /init, after the common start (BusyBox's
# applets, /proc, /sys, /dev, eth0 up on qemu's user-mode network). The
# kernel is the router's kind: the GPIO character device without its
# version 1 ioctls, no sysfs GPIO, no modules. It makes the GPIO chip
# through configfs (gpio-sim): 8 lines, offsets 0 to 2 named led, button
# and relay, offset 3 named busy and hogged as an output by the kernel
# (consumer busy-hog); then gpio_holder holds offset 5 (consumer holder),
# and a control shell on port 5555 runs one command line per connection
# (/bin/control). The host starts the servers itself, one at a time.
fail() {
    echo "guest: $*"
    exec poweroff -f
}

[ -e /sys/class/net/eth0 ] || fail "no network card"
[ -e /sys/class/gpio ] && fail "this kernel has sysfs GPIO"
mkdir -p /sys/kernel/config
mount -t configfs configfs /sys/kernel/config || fail "no configfs"
sim=/sys/kernel/config/gpio-sim/board
mkdir "$sim" "$sim/bank0" || fail "no gpio-sim in configfs"
echo 8 > "$sim/bank0/num_lines"
for entry in 0:led 1:button 2:relay 3:busy; do
    mkdir "$sim/bank0/line${entry%%:*}"
    echo "${entry#*:}" > "$sim/bank0/line${entry%%:*}/name"
done
mkdir "$sim/bank0/line3/hog"
echo busy-hog > "$sim/bank0/line3/hog/name"
echo output-high > "$sim/bank0/line3/hog/direction"
echo 1 > "$sim/live" || fail "the gpio-sim chip did not come up"
[ "$(cat "$sim/bank0/chip_name")" = gpiochip0 ] || fail "the chip is not gpiochip0"
[ -c /dev/gpiochip0 ] || fail "no /dev/gpiochip0"
{ gpio_holder /dev/gpiochip0 5 </dev/null >/dev/null 2>&1 & } && echo $! > /tmp/holder.pid

mkdir -p /tmp
nc -ll -p 5555 -e /bin/control &
echo "guest: ready, kernel $(uname -r), chip device $(cat "$sim/dev_name")"
while :; do sleep 3600; done
