// floor.c - the least a server can do per connection on this kernel, as a
// yardstick for the others: accept, one receive, the prebuilt reply, close.
// One thread, blocking sockets, 127.0.0.1 only.
//
// usage: floor PORT MODE HEADFILE BODYFILE
// The reply is the bytes of HEADFILE followed by those of BODYFILE (either
// may be empty), sent as MODE says:
//   one          one send of head and body together
//   two          the head in one send, the body in another
//   cork         like two, on a socket with TCP_CORK set (the close flushes)
//   pieces       the head, then the body in sends of at most 4096 bytes
//   pieces-cork  like pieces, corked
//   sendfile     the head in one send on a corked socket, then the body by
//                sendfile from BODYFILE, opened once at the start
//   calls        the system calls qbweb makes to serve a file, corked: a
//                select before each accept, then the receive, an open and
//                fstat of BODYFILE, and then for a body of up to 4096 bytes
//                its read and one send of head and body together, for a
//                larger one the head, the socket made non-blocking and
//                sendfile (waiting in poll when the socket is full); the
//                close of the file, a receive that does not wait, and the
//                close. It is the floor of that algorithm: no table, no
//                parsing.
// Two modes make a deliberately wrong server, to show that the load
// generator catches it: "short" drops the body's last byte, "silent" closes
// without sending anything.
//
// It runs until it is killed, or for at most 15 minutes.
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "file_read.h"

// A floor left behind by a runner that died ends by itself after its
// lifetime. In the guest, whose clock counts instructions and may run
// ahead of this machine's several times over, one workload of seven
// servers can take a quarter of an hour of guest time.
enum { PIECE = 4096, LIFETIME_S = 4 * 3600 };

static int send_all(int s, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(s, p, n, 0);
        if (k <= 0)
            return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

// Sends length bytes of fd by sendfile from *offset (the file position when
// offset is null), waiting in poll while a non-blocking socket is full.
static int sendfile_all(int s, int fd, off_t* offset, size_t length)
{
    while (length > 0) {
        ssize_t k = sendfile(s, fd, offset, length);
        if (k < 0 && errno == EAGAIN) {
            struct pollfd p = {s, POLLOUT, 0};
            if (poll(&p, 1, 10000) <= 0)
                return -1;
            continue;
        }
        if (k <= 0)
            return -1;
        length -= (size_t)k;
    }
    return 0;
}

// The file part of the "calls" mode: open, fstat, then a small body read
// and sent with the head in one send, a larger one by sendfile after it.
static void send_file(int s, const char* path, const char* head, size_t head_length)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    char piece[PIECE];
    if (fstat(fd, &st) == 0 && st.st_size <= PIECE) {
        ssize_t n = read(fd, piece, (size_t)st.st_size);
        struct iovec parts[2] = {{(void*)head, head_length}, {piece, n > 0 ? (size_t)n : 0}};
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = parts;
        m.msg_iovlen = 2;
        (void)sendmsg(s, &m, 0); // a loopback socket takes a small reply whole
    } else if (send_all(s, head, head_length) == 0) {
        int on = 1;
        (void)ioctl(s, FIONBIO, &on);
        (void)sendfile_all(s, fd, NULL, (size_t)st.st_size);
    }
    close(fd);
}

static int send_pieces(int s, const char* p, size_t n)
{
    while (n > 0) {
        size_t k = n < PIECE ? n : PIECE;
        if (send_all(s, p, k) != 0)
            return -1;
        p += k;
        n -= k;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr,
                "usage: floor PORT one|two|cork|pieces|pieces-cork|sendfile|calls|short|silent "
                "HEADFILE BODYFILE\n");
        return 2;
    }
    const char* mode = argv[2];
    size_t head_length = 0, body_length = 0;
    char* head = file_read(argv[3], &head_length);
    char* body = file_read(argv[4], &body_length);
    if (head == NULL || body == NULL) {
        perror("floor: reading the reply");
        return 2;
    }
    char* whole = malloc(head_length + body_length + 1);
    if (whole == NULL)
        return 2;
    memcpy(whole, head, head_length);
    memcpy(whole + head_length, body, body_length);

    int calls = strcmp(mode, "calls") == 0;
    int zero_copy = strcmp(mode, "sendfile") == 0;
    int cork = strcmp(mode, "cork") == 0 || strcmp(mode, "pieces-cork") == 0 || calls || zero_copy;
    int pieces = strncmp(mode, "pieces", 6) == 0;
    int two = strcmp(mode, "two") == 0 || strcmp(mode, "cork") == 0;
    int short_reply = strcmp(mode, "short") == 0;
    int silent = strcmp(mode, "silent") == 0;
    int body_fd = zero_copy ? open(argv[4], O_RDONLY | O_CLOEXEC) : -1;
    if (zero_copy && body_fd < 0) {
        perror("floor: opening the body");
        return 2;
    }
    if (!cork && !pieces && !two && !short_reply && !silent && strcmp(mode, "one") != 0) {
        fprintf(stderr, "floor: unknown mode %s\n", mode);
        return 2;
    }

    signal(SIGPIPE, SIG_IGN);
    alarm(LIFETIME_S);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_port = htons((uint16_t)atoi(argv[1]));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr*)&at, sizeof at) != 0 || listen(ls, 128) != 0) {
        perror("floor: bind/listen");
        return 1;
    }
    // Set once here: accepted sockets inherit the option from the listener.
    if (cork)
        setsockopt(ls, IPPROTO_TCP, TCP_CORK, &one, sizeof one);

    char request[4096];
    for (;;) {
        if (calls) {
            fd_set reads;
            FD_ZERO(&reads);
            FD_SET(ls, &reads);
            struct timeval timeout = {3, 0};
            if (select(ls + 1, &reads, NULL, NULL, &timeout) <= 0)
                continue;
        }
        int s = accept(ls, NULL, NULL);
        if (s < 0)
            continue;
        if (recv(s, request, sizeof request, 0) > 0 && !silent) {
            if (calls) {
                send_file(s, argv[4], head, head_length);
                (void)recv(s, request, sizeof request, MSG_DONTWAIT);
            } else if (zero_copy) {
                off_t offset = 0;
                (void)(send_all(s, head, head_length) == 0 &&
                       sendfile_all(s, body_fd, &offset, body_length));
            } else if (pieces)
                (void)(send_all(s, head, head_length) == 0 && send_pieces(s, body, body_length));
            else if (two)
                (void)(send_all(s, head, head_length) == 0 && send_all(s, body, body_length));
            else if (short_reply)
                (void)send_all(s, whole, head_length + body_length - (body_length > 0));
            else
                (void)send_all(s, whole, head_length + body_length);
        }
        close(s);
    }
}
