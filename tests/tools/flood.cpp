// flood.cpp - a test tool: keeps CLIENTS connections to 127.0.0.1:PORT open
// or opening for SECONDS, opening a new one whenever the server closes one,
// and sends nothing. It stands for a crowd of clients beyond the server's
// connection limit. Usage: qbweb_flood PORT CLIENTS SECONDS
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static int connection_open(int ep, const sockaddr_in* to)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s < 0)
        return -1;
    if (connect(s, reinterpret_cast<const sockaddr*>(to), sizeof *to) != 0 &&
        errno != EINPROGRESS) {
        close(s);
        return -1;
    }
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = s;
    epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    return s;
}

static double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: qbweb_flood PORT CLIENTS SECONDS\n");
        return 2;
    }
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int clients = atoi(argv[2]);
    double until = now() + atof(argv[3]);
    int ep = epoll_create1(0);
    if (ep < 0)
        return 1;
    for (int i = 0; i < clients; ++i)
        connection_open(ep, &to);
    long closed = 0;
    epoll_event events[64];
    while (now() < until) {
        int n = epoll_wait(ep, events, 64, 100);
        for (int i = 0; i < n; ++i) {
            int s = events[i].data.fd;
            char sink[256];
            if (recv(s, sink, sizeof sink, 0) > 0)
                continue; // the server never sends to these, but keep reading
            close(s);     // closed or reset by the server: another takes its place
            ++closed;
            connection_open(ep, &to);
        }
    }
    printf("%ld connections closed by the server\n", closed);
    return 0;
}
