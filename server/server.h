// server.h - the server core: settings, the connection record, startup and
// the connection loop.
//
// Every open connection is one socket_data in a slot of the connection
// table; the loop takes a slot at accept and removes the connection after
// its one request has been answered.
#ifndef QBWEB_SERVER_H
#define QBWEB_SERVER_H

#include <cstddef>
#include <cstdint>

#include "tables/tables.h"

// Bytes of the request head buffer: the whole head must fit in it.
constexpr unsigned int QBWEB_HEAD_SIZE = 4096;
// Open connections at once; one more is closed right after accept.
constexpr unsigned int QBWEB_MAX_CONNECTIONS = 12;
// Seconds without activity on any socket before every connection is closed.
constexpr int QBWEB_IDLE_SECONDS = 3;
// The largest content a request may announce: 1 MiB (1 << 20 bytes). A
// larger one gets the 413 page, so twelve clients can hold at most 12 MiB.
constexpr uint32_t QBWEB_MAX_CONTENT = 1u << 20;
// Seconds a reply may make no progress before it is abandoned.
constexpr int QBWEB_SEND_STALL_SECONDS = 10;
// Listen backlog.
constexpr int QBWEB_BACKLOG = 128;
constexpr uint16_t QBWEB_DEFAULT_PORT = 8080;
constexpr const char* QBWEB_DEFAULT_BASE = "/var/www/html";

// The settings, filled from the command line before anything else happens.
typedef struct _setting {
    uint16_t port;    // TCP port, host byte order
    const char* base; // document root: the argument itself or the default
} setting;

extern setting g_set;

// Fills *s from the command line: no argument gives the defaults, one the
// port, two the port and the document root. Returns 0, or -1 (and leaves *s
// alone) for any other count.
int settings_read(setting* s, int argc, char** argv);

// The port that the text arg names: the number read as string_to_int reads
// it (atoi's rules, clamped to the int32 range), kept to its low 16 bits.
// "70000" gives 4464, "-1" 65535, "8080x" 8080, "" and "x" give 0.
uint16_t settings_port_from(const char* arg);

// One open connection. sock is the slot's key word, so it comes first.
typedef struct _socket_data {
    int32_t sock;               // socket descriptor; -1 marks a free slot
    uint32_t used;              // bytes received into head, 0 to 4096
    char head[QBWEB_HEAD_SIZE]; // the request as received; zero past used
    uint32_t size;              // announced content length; 0 in the head phase
    uint32_t recv;              // content bytes in hand, never above size
    char* body;                 // null, a position in head, or owned heap storage
} socket_data;

static_assert(offsetof(socket_data, sock) == 0, "the slot table keys on the first word");
static_assert(sizeof(int32_t) == sizeof(unsigned int), "sock is the 32-bit key word");
static_assert(sizeof(socket_data) % 4 == 0, "a slot is a whole number of key words");

// True when body is separate heap storage that the record owns: not null and
// not pointing into head.
bool socketdata_owns_body(const socket_data* d);

// Ends the connection sock of the table socks: closes the socket, releases
// owned content storage (body becomes null) and frees the slot. Sends
// nothing. A sock that no slot holds is only closed.
void socketdata_remove(linear_hash* socks, int32_t sock);

// Readies d for another request on the same socket: owned content storage
// is released, head zeroed, used, size and recv set to 0; sock is kept.
void socketdata_init(socket_data* d);

// The whole program: settings, tables, listening socket, then the loop.
// Returns -1 (exit status 255) after a startup failure; otherwise it never
// returns.
int server_main(int argc, char** argv);

#endif // QBWEB_SERVER_H
