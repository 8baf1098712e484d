// main.cpp - the qbweb program: everything happens in server_main.
#include "server/server.h"

#ifndef QBWEB_AUTH_FILE
#define QBWEB_AUTH_FILE "/etc/qbweb/users"
#endif
const char QBWEB_AUTH_FILE_PATH[] = QBWEB_AUTH_FILE;

int main(int argc, char** argv) { return server_main(argc, argv); }
