// http.h - request handling and replies: head fields, request line decoding,
// the filter that routes a complete request, reply framing, the error page
// and the static file service.
//
// The request code never copies request text while it parses it: pieces are
// handed around as string references into the connection record, and head
// is left byte for byte as it was received.
#ifndef QBWEB_HTTP_H
#define QBWEB_HTTP_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "record/record.h"
#include "tables/tables.h"

// A registered device function. It writes the whole reply to d->sock itself
// (no status line is added), reads at most pa->size bytes from pa->ref, takes
// a null pa and a null pa->ref alike as no parameters, keeps no pointer to pa
// or d, and neither closes the socket nor releases the record.
typedef int (*qbweb_func)(socket_data* d, string_reference* pa);

static_assert(sizeof(qbweb_func) == sizeof(uchar*), "a function is stored as one table value");

// Results of the request line decoders.
enum qbweb_decode_result {
    QBWEB_DECODE_NONE = -1,      // no usable request line
    QBWEB_DECODE_FILE = 0,       // no "/cgi-bin/": fn is the whole target
    QBWEB_DECODE_FUNCTION = 1,   // "/cgi-bin/" without "?": fn is the name
    QBWEB_DECODE_PARAMETERS = 2, // fn is the name, pa the parameters
};

// The longest function name that dispatch looks up.
constexpr unsigned int QBWEB_NAME_MAX = 31;
// The function table: names of up to 31 characters (a 32-byte field), 256 slots.
constexpr unsigned int QBWEB_FUNCS_NAME_SIZE = QBWEB_NAME_MAX + 1;
constexpr unsigned int QBWEB_FUNCS_SLOTS = 256;
// Bytes of one file piece: a body of up to this many bytes is read and sent
// with its head in one send; a larger one that cannot go out by sendfile is
// read and sent in pieces of this size.
constexpr size_t QBWEB_PIECE_SIZE = 4096;

// Length of the head text: the first used bytes of head, or fewer where a
// zero byte comes earlier.
size_t qbweb_head_length(const socket_data* d);

// The content length that the head text announces after its first
// "Content-Length" (exact case, found anywhere), or 0. Digits are read by
// string_to_int, so a number beyond the int32 range clamps; the result is
// that number as an unsigned 32-bit value. Reads nothing past the head text.
unsigned int qbweb_content_size(const socket_data* d);

// 1 when the value of the first "Connection" (exact case, found anywhere)
// holds "keep-alive" before its line's CR LF, else 0.
unsigned int qbweb_connection(const socket_data* d);

// Take a GET (method of 3 bytes plus one) or POST (4 plus one) request line
// apart into references into the record; see qbweb_decode_result. Only the
// references that the result names are written. head is never written.
int qbweb_decode_get(socket_data* d, string_reference* fn, string_reference* pa);
int qbweb_decode_post(socket_data* d, string_reference* fn, string_reference* pa);

// Routes the complete request in d by its method and request line to a file,
// a registered function or an error page, answers it in full on d->sock and
// returns 0.
int qbweb_filter(string_hash* funcs, socket_data* d);

// Calls the function registered under the name fn with pa, and returns its
// result; answers a name of 32 characters or more with 403 and an unknown or
// empty name with 404, returning the error page's result.
int qbweb_function(socket_data* d, string_hash* funcs, const string_reference* fn,
                   string_reference* pa);

// Writes "HTTP/1.1 <code> <msg>\r\n" and the Server line at d, zero-terminated,
// and returns the characters written (the status line's length plus 29). d
// holds at least 256 bytes and msg at most 200 characters.
int qbweb_reply_head(char* d, int code, const char* msg);

// Writes the head of a file reply for a file of size bytes at d,
// zero-terminated: the status line for 200 "OK", the Server line,
// "Content-Length" with size, "Connection: close" and the empty line.
// Returns its length without the zero (at most 105); d holds 256 bytes.
size_t qbweb_file_head(char* d, int64_t size);

// The status text of code: "OK", "Forbidden", "Not Found", "Access Denied",
// "Request too large", "Not Implemented", or "Unknown" for any other code.
const char* qbweb_code_message(int code);

// Sends the complete error reply for code (head with Content-Length, then
// the HTML page) on d->sock. Returns the bytes sent, or -1 once a send fails.
int qbweb_error_page(socket_data* d, int code);

// The size in bytes of the regular file path, or -1 when it cannot be opened
// or is not a regular file.
int64_t qbweb_file_size(const char* path);

// Serves the file that the target fn names under g_set.base: the 200 head
// with its true length, then the file as qbweb_file_body sends it. A target
// holding "..", or not starting with "/", gets 403; a file that cannot be
// opened, or that is not a regular file, 404. Returns the file bytes sent, -1
// when the head could not be sent, or the error page's result.
int64_t qbweb_default(socket_data* d, const string_reference* fn);

// Sends all len bytes of buf on sock with flags 0, completing short counts
// and retrying a send interrupted by a signal. Returns len, or -1 when a send
// fails (including a send time-out on the socket: no progress).
ssize_t qbweb_send(int sock, const void* buf, size_t len);

// Sends a file reply on sock: head (head_length bytes), then the next
// length bytes of the open regular file fd from its file position on. A
// body of up to 4096 bytes is read and goes out with the head in one send;
// a larger one by sendfile after the head, or where the kernel refuses
// sendfile for fd (EINVAL, ENOSYS), from there on read and sent in pieces of
// 4096 bytes. Never sends more than length bytes, also of a file that has
// grown; a file that has shrunk ends the body short, as does a failed send.
// A body send that finds no room for QBWEB_SEND_STALL_SECONDS ends it
// too. sock is left non-blocking after a body of
// more than 4096 bytes. Returns the bytes of fd sent, 0 to length, or -1
// when the head could not be sent whole.
int64_t qbweb_file_send(int sock, const char* head, size_t head_length, int fd, int64_t length);

#endif // QBWEB_HTTP_H
