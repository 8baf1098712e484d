// main.cpp - the qbweb program: everything happens in server_main.
#include "server/server.h"

int main(int argc, char** argv) { return server_main(argc, argv); }
