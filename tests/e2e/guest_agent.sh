#!/bin/sh
# The control agent of a test guest: BusyBox's `nc -ll -p PORT -e` runs it
# once for every connection from the host, with the connection as its input
# and output. A request is a few lines, then its payload until the host shuts
# its side; the answer is the output, after which the connection closes.
#
#   start ID N ARG1 .. ARGN SPARSE, then a tar archive
#       unpacks the archive (see unpack) into /run/job/ID/root and starts
#       ARG1.. in that folder with its output in files; answers "pid PID"
#   update ID SPARSE, then a tar archive
#       makes /run/job/ID/root anew from the archive
# where SPARSE is the number of sparse files, then for each its size, its
# path, its number of data extents and each extent's first 4 KiB block.
#   state ID PORT
#       "exited STATUS", "listening" (something listens on TCP PORT) or
#       "starting"
#   stop ID SECONDS
#       ends the program (SIGTERM, SIGKILL after SECONDS) unless it ended by
#       itself; answers "running|ended STATUS OUTLEN ERRLEN", then its
#       standard output and error; the job's folder is removed
#   fds ID
#       the descriptor numbers the program holds open, one a line
# One item a line, each line taken whole (no argument holds a line end).
set -u
line() { IFS= read -r "$1" || exit 0; }

# The sparse files and the archive of a start or update request: the
# archive holds root/ (the folder's files) and extents/0, extents/1, .. (the
# data of the sparse files, in the order listed); the folder becomes
# $dir/root.
unpack() {
    rm -rf "$dir/in" && mkdir -p "$dir/in/root" || exit 0
    line sparse
    : >"$dir/sparse"
    while [ "$sparse" -gt 0 ]; do
        line size
        line name
        line count
        printf '%s\n%s\n%s\n' "$size" "$name" "$count" >>"$dir/sparse"
        while [ "$count" -gt 0 ]; do
            line block
            echo "$block" >>"$dir/sparse"
            count=$((count - 1))
        done
        sparse=$((sparse - 1))
    done
    tar -x -C "$dir/in" || { echo "error: the archive did not unpack"; exit 0; }
    extent=0
    while IFS= read -r size && IFS= read -r name && IFS= read -r count; do
        file=$dir/in/root/$name
        mkdir -p "$(dirname "$file")"
        truncate -s "$size" "$file"
        while [ "$count" -gt 0 ]; do
            IFS= read -r block
            dd if="$dir/in/extents/$extent" of="$file" bs=4096 seek="$block" conv=notrunc 2>/dev/null
            extent=$((extent + 1))
            count=$((count - 1))
        done
    done <"$dir/sparse"
    rm -rf "$dir/root" && mv "$dir/in/root" "$dir/root" && rm -rf "$dir/in"
}

line verb
line id
case "$id" in
"" | *[!A-Za-z0-9_.-]*) echo "error: bad job id"; exit 0 ;;
esac
dir=/run/job/$id

case "$verb" in
start)
    mkdir -p "$dir" || exit 0
    line count
    set --
    while [ "$count" -gt 0 ]; do
        line arg
        set -- "$@" "$arg"
        count=$((count - 1))
    done
    unpack
    cd "$dir/root" || exit 0
    (
        "$@" <"/dev/null" >"$dir/out" 2>"$dir/err" &
        echo $! >"$dir/pid.new" && mv "$dir/pid.new" "$dir/pid"
        wait $!
        echo $? >"$dir/status.new" && mv "$dir/status.new" "$dir/status"
    ) </dev/null >/dev/null 2>&1 &
    while [ ! -e "$dir/pid" ]; do usleep 10000; done
    echo "pid $(cat "$dir/pid")"
    ;;
update)
    [ -d "$dir/root" ] || { echo "error: no job $id"; exit 0; }
    unpack
    echo updated
    ;;
state)
    line port
    if [ -e "$dir/status" ]; then
        echo "exited $(cat "$dir/status")"
    elif grep -q ":$(printf %04X "$port") [0-9A-F]*:0000 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
        echo listening
    else
        echo starting
    fi
    ;;
stop)
    line seconds
    [ -e "$dir/pid" ] || { echo "error: no job $id"; exit 0; }
    was=running
    if [ -e "$dir/status" ]; then
        was=ended
    else
        kill -TERM "$(cat "$dir/pid")" 2>/dev/null
        tenths=$((seconds * 10))
        while [ ! -e "$dir/status" ] && [ "$tenths" -gt 0 ]; do
            usleep 100000
            tenths=$((tenths - 1))
        done
        [ -e "$dir/status" ] || kill -KILL "$(cat "$dir/pid")" 2>/dev/null
        while [ ! -e "$dir/status" ]; do usleep 100000; done
    fi
    echo "$was $(cat "$dir/status") $(wc -c <"$dir/out") $(wc -c <"$dir/err")"
    cat "$dir/out" "$dir/err"
    rm -rf "$dir"
    ;;
fds)
    [ -e "$dir/pid" ] || { echo "error: no job $id"; exit 0; }
    ls "/proc/$(cat "$dir/pid")/fd"
    ;;
*)
    echo "error: unknown request $verb"
    ;;
esac
