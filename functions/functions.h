// functions.h - the device functions compiled into the server, and the list
// that startup registers in the function table.
//
// Adding a function: write it in a file of this folder with the qbweb_func
// signature (http/http.h), declare it here, and add one line with its name
// to QBWEB_FUNCTIONS in functions.cpp.
#ifndef QBWEB_FUNCTIONS_H
#define QBWEB_FUNCTIONS_H

#include "http/http.h"

// The sysfs files of the GPIO line that gpio0ctrl drives; another board's
// line is a change of these two paths. The line must already be exported.
constexpr const char* QBWEB_GPIO0_DIRECTION = "/sys/class/gpio/gpio0/direction";
constexpr const char* QBWEB_GPIO0_VALUE = "/sys/class/gpio/gpio0/value";

// Makes GPIO line 0 an output ("out" and its zero, 4 bytes, to the direction
// file), then sets it to 1 for parameters starting with "on" or 0 for "off"
// ("1" or "0" and its zero, 2 bytes, to the value file), and replies with one
// line of bare text:
//   "update gpio 0 direction failed."     the direction file cannot be opened,
//                                         written or closed (the value file
//                                         is then not touched)
//   "Invalid parameter."                  no parameter, or neither on nor off
//   "update gpio 0 value to 1 success."   (or to 0) the value file was opened,
//                                         written and closed
//   "update gpio 0 value to 1 failed."    (or to 0) one of those failed
// Returns the bytes sent, or -1 when the send fails.
int qbweb_func_gpio0ctrl(socket_data* d, string_reference* pa);

// The folder of the kernel's sysfs GPIO interface; line N is its folder
// gpioN, which exists while the line is exported.
constexpr const char* QBWEB_GPIO_SYSFS = "/sys/class/gpio";

// The GPIO lines that the gpio function drives, fixed at build time (CMake's
// QBWEB_GPIO_LINES, line 0 by default), in the order it reports them.
extern const unsigned int QBWEB_GPIO_LINES[];
extern const size_t QBWEB_GPIO_LINE_COUNT;

// Host names that the gpio function answers besides IP address literals,
// localhost and the board's own host name, fixed at build time (CMake's
// QBWEB_GPIO_HOSTS, none by default).
extern const char* const QBWEB_GPIO_HOSTS[];
extern const size_t QBWEB_GPIO_HOST_COUNT;

// The line numbers that the gpio function takes: up to 6 digits.
constexpr unsigned int QBWEB_GPIO_LINE_MAX = 999999;

// The gpio function: the state of the lines of QBWEB_GPIO_LINES for browsers
// and scripts, as a framed JSON reply (qbweb_reply) that is never cached.
//   GET without parameters    200, the state of every line:
//       {"lines":[{"line":0,"exported":true,"direction":"out","value":1}]}
//       (a line that is not exported: "exported":false, "direction":null,
//       "value":null)
//   POST "line=N&value=V"     V is 0, 1, on or off; the body "on" or "off"
//       alone means line 0. Makes line N an output ("out" to its direction
//       file, unless it reads "out" already: "out" also sets the line to 0),
//       writes "1" or "0" to its value file, reads the state back and
//       answers it as a GET does.
// Every failure answers {"error":"<what went wrong>"} with its own status:
//   400 malformed parameters            404 a line not in QBWEB_GPIO_LINES
//   405 parameters on a GET (a change must be a POST), with "Allow: POST"
//   409 the line is not exported        500 a sysfs file that cannot be
//       opened, read, written or closed, with the system's error text
//   403 a Host that is neither an IP address literal, localhost (or a name
//       below .localhost), the board's host name (alone or with .local, .lan,
//       .home.arpa, .localdomain or .internal) nor one of QBWEB_GPIO_HOSTS;
//       and a POST whose Sec-Fetch-Site is there and neither same-origin nor
//       none, or whose Origin is there and names another host and port than
//       Host. More than one Host, Origin or Sec-Fetch-Site field is refused.
// Returns the bytes sent, or -1 when a send fails.
int qbweb_func_gpio(socket_data* d, string_reference* pa);

// The functions of sign-in, registered only while it is on (http/http.h).
// Each takes a POST of form fields (urlencoded) and answers framed JSON;
// a GET gets 405, but for login's.
//   login     user=NAME&password=PASSWORD: 200 {"user":"NAME"} with the
//             session cookie (Set-Cookie qbweb_session=<32 hex digits>;
//             HttpOnly; SameSite=Strict; Path=/), 403 for a wrong name or
//             password, 429 with Retry-After while the source is refused.
//             A GET answers who the session cookie signs in: 200
//             {"user":"NAME"}, or {"user":null}.
//   logout    ends the request's session: 200 {"user":null}, and the
//             cookie cleared (Max-Age=0).
//   password  old=PASSWORD&new=PASSWORD, signed in: the file rewritten
//             with the new hash, the user's other sessions ended, 200
//             {"changed":true}; 403 for a wrong old password, 400 for a new
//             one of fewer than 8 characters, 500 when the file could not be
//             written (it is then as it was: the text says what failed).
// login, logout and password answer only requests from the board's own
// pages (the origin checks of gpio).
int qbweb_func_login(socket_data* d, string_reference* pa);
int qbweb_func_logout(socket_data* d, string_reference* pa);
int qbweb_func_password(socket_data* d, string_reference* pa);

// One registered function: the name after /cgi-bin/ and the function.
struct qbweb_function_entry {
    const char* name; // 1 to 31 characters
    qbweb_func func;
};

// Every built-in function, in registration order.
extern const qbweb_function_entry QBWEB_FUNCTIONS[];
extern const size_t QBWEB_FUNCTION_COUNT;

// The functions of sign-in, registered with the others while it is on.
extern const qbweb_function_entry QBWEB_SIGNIN_FUNCTIONS[];
extern const size_t QBWEB_SIGNIN_FUNCTION_COUNT;

// Registers every entry of QBWEB_FUNCTIONS in funcs, and those of
// QBWEB_SIGNIN_FUNCTIONS while sign-in is on. Returns the number that could
// not be stored (0 when all were).
int functions_register(string_hash* funcs);

#endif // QBWEB_FUNCTIONS_H
