// settings.cpp - the command line: at most a port and a document root.
#include "server/server.h"

#include <cstring>

uint16_t settings_port_from(const char* arg)
{
    int32_t n = string_to_int(arg, arg + strlen(arg));
    return static_cast<uint16_t>(static_cast<uint32_t>(n) & 0xFFFFu);
}

int settings_read(setting* s, int argc, char** argv)
{
    if (argc < 1 || argc > 3)
        return -1;
    s->port = argc >= 2 ? settings_port_from(argv[1]) : QBWEB_DEFAULT_PORT;
    s->base = argc == 3 ? argv[2] : QBWEB_DEFAULT_BASE;
    return 0;
}
