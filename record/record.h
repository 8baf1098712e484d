// record.h - the records that the server core and the request code share:
// the settings, the connection record and the limits that size it.
//
// Every open connection is one socket_data in a slot of the connection
// table; the loop takes a slot at accept and removes the connection after
// its one request has been answered, at once or after a lingering phase in
// which it drops what the client still sends. The request code reads and
// answers the request through the same record.
#ifndef QBWEB_RECORD_H
#define QBWEB_RECORD_H

#include <cstddef>
#include <cstdint>

#include "tables/tables.h"

// Bytes of the request head buffer: the whole head must fit in it.
constexpr unsigned int QBWEB_HEAD_SIZE = 4096;
// Seconds a reply may make no progress before it is abandoned: the send
// time-out of every connection, and the longest wait for room to send more
// of a file body.
constexpr int QBWEB_SEND_STALL_SECONDS = 10;

// The settings, filled from the command line before anything else happens.
typedef struct _setting {
    uint16_t port;    // TCP port, host byte order
    const char* base; // document root: the argument itself or the default
} setting;

extern setting g_set;

// One open connection. sock is the slot's key word, so it comes first. Its
// phase shows in the fields: waiting for a GPIO edge while wait_mark is not
// 0, else lingering while linger is not 0, else the head phase while size
// is 0, else the body phase.
typedef struct _socket_data {
    int32_t sock;               // socket descriptor; -1 marks a free slot
    uint32_t used;              // bytes received into head, 0 to 4096
    char head[QBWEB_HEAD_SIZE]; // the request as received; zero past used
    uint32_t size;              // announced content length; 0 in the head phase
    uint32_t recv;              // content bytes in hand, never above size
    char* body;                 // null, a position in head, or owned heap storage
    uint32_t linger;            // bytes the lingering phase may still drop; 0 before it
    uint32_t linger_end;        // when lingering ends: monotonic milliseconds mod 2^32
    uint32_t wait_mark;         // waiting: the GPIO change count it saw; 0 before it
    uint32_t wait_end;          // when waiting ends: monotonic milliseconds mod 2^32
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

// Puts d, whose reply is sent, into the lingering phase: owned content
// storage is released (body becomes null), size and recv set to 0, linger
// to bytes (above 0) and linger_end to end; sock, head and used are kept.
void socketdata_linger(socket_data* d, uint32_t bytes, uint32_t end);

// Readies d for another request on the same socket: owned content storage
// is released, head zeroed, used, size, recv, linger, linger_end,
// wait_mark and wait_end set to 0; sock is kept.
void socketdata_init(socket_data* d);

#endif // QBWEB_RECORD_H
