// file_read.h - the whole of a small file in memory, for the benchmark's
// programs (the expected reply of the generator, the floor's reply).
#ifndef QBWEB_BENCH_FILE_READ_H
#define QBWEB_BENCH_FILE_READ_H

#include <stdio.h>
#include <stdlib.h>

// Returns the bytes of path in storage from malloc, and their count in
// *length; null when the file cannot be opened or the memory cannot be had.
static char* file_read(const char* path, size_t* length)
{
    FILE* f = fopen(path, "rb");
    if (f == NULL)
        return NULL;
    size_t room = 1 << 16, used = 0;
    char* data = malloc(room);
    while (data != NULL) {
        used += fread(data + used, 1, room - used, f);
        if (used < room)
            break;
        room *= 2;
        char* bigger = realloc(data, room);
        if (bigger == NULL)
            free(data);
        data = bigger;
    }
    fclose(f);
    *length = used;
    return data;
}

#endif
