// main.cpp - the qbweb program: everything happens in server_main.
#include "server/server.h"

#include <sys/un.h>

#ifndef QBWEB_AUTH_FILE
#define QBWEB_AUTH_FILE "/etc/qbweb/users"
#endif
const char QBWEB_AUTH_FILE_PATH[] = QBWEB_AUTH_FILE;
#ifndef QBWEB_LOG_SOCKET
#define QBWEB_LOG_SOCKET "/dev/log"
#endif
const char QBWEB_LOG_SOCKET_PATH[] = QBWEB_LOG_SOCKET;
const unsigned int QBWEB_LOG_SOCKET_SIZE = sizeof QBWEB_LOG_SOCKET;
static_assert(sizeof QBWEB_LOG_SOCKET <= sizeof(sockaddr_un{}.sun_path),
              "the log socket's path fits");

int main(int argc, char** argv) { return server_main(argc, argv); }
