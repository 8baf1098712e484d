// The head of a file reply, written without formatting at run time: every
// size, from an empty file to the largest 64-bit one, must read exactly as
// the formatted head would.
#include "http/http.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

const char UNTOUCHED = static_cast<char>(0xAB);

TEST(FileHead, EverySizeReadsAsTheFormattedHead)
{
    const int64_t sizes[] = {0,          1,          9,          10,         99,
                             100,        1023,       1024,       4096,       1048576,
                             2147483647, 2147483648, 4294967295, 4294967296, INT64_MAX};
    for (int64_t size : sizes) {
        SCOPED_TRACE(size);
        char want[256];
        int want_length = snprintf(want, sizeof want,
                                   "HTTP/1.1 200 OK\r\nServer: Quibel's Web Server\r\n"
                                   "Content-Length: %" PRId64 "\r\nConnection: close\r\n\r\n",
                                   size);
        char buf[256];
        memset(buf, UNTOUCHED, sizeof buf);
        size_t n = qbweb_file_head(buf, size);
        ASSERT_EQ(static_cast<size_t>(want_length), n);
        EXPECT_EQ(std::string(want), std::string(buf, n));
        EXPECT_EQ('\0', buf[n]) << "not zero-terminated";
        EXPECT_EQ(UNTOUCHED, buf[n + 1]) << "wrote past the zero";
    }
}

TEST(FileHead, EmptyFileHeadIs86Characters)
{
    char buf[256];
    EXPECT_EQ(86u, qbweb_file_head(buf, 0));
}

} // namespace
