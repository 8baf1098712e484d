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

// One registered function: the name after /cgi-bin/ and the function.
struct qbweb_function_entry {
    const char* name; // 1 to 31 characters
    qbweb_func func;
};

// Every built-in function, in registration order.
extern const qbweb_function_entry QBWEB_FUNCTIONS[];
extern const size_t QBWEB_FUNCTION_COUNT;

// Registers every entry of QBWEB_FUNCTIONS in funcs. Returns the number that
// could not be stored (0 when all were).
int functions_register(string_hash* funcs);

#endif // QBWEB_FUNCTIONS_H
