// platform_test.cpp - what changes from one board to another: record layout
// and the key word on 32-bit big- and little-endian CPUs, the function
// table's pointer-sized value field, the hash of bytes from 0x80 up where
// plain char is unsigned (ARM), and file sizes beyond 32 bits.
//
// These run natively and in every cross build under the emulator; each
// expectation below holds on all of them.
#include "functions/functions.h"
#include "http/http.h"
#include "server/server.h"
#include "tables/tables.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const char* char_kind() { return std::is_signed<char>::value ? "signed char" : "unsigned char"; }

const char* byte_order()
{
    const uint32_t probe = 0x01020304u;
    unsigned char first;
    memcpy(&first, &probe, 1);
    return first == 0x01 ? "big-endian" : "little-endian";
}

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

socket_data* record_at(uchar* slot) { return static_cast<socket_data*>(static_cast<void*>(slot)); }

TEST(Platform, ConnectionRecordFieldsInOrderWith32BitCounters)
{
    SCOPED_TRACE(byte_order());
    // sock, used, the 4096-byte head, size, recv, then the pointer: four
    // 32-bit words around head, so body follows at 8 + 4096 + 8 on every CPU,
    // and the two lingering words right behind the pointer.
    struct {
        const char* field;
        size_t offset;
        size_t expected;
    } const fields[] = {
        {"sock", offsetof(socket_data, sock), 0},
        {"used", offsetof(socket_data, used), 4},
        {"head", offsetof(socket_data, head), 8},
        {"size", offsetof(socket_data, size), 8 + QBWEB_HEAD_SIZE},
        {"recv", offsetof(socket_data, recv), 12 + QBWEB_HEAD_SIZE},
        {"body", offsetof(socket_data, body), 16 + QBWEB_HEAD_SIZE},
        {"linger", offsetof(socket_data, linger), 16 + QBWEB_HEAD_SIZE + sizeof(char*)},
        {"linger_end", offsetof(socket_data, linger_end), 20 + QBWEB_HEAD_SIZE + sizeof(char*)},
        {"file", offsetof(socket_data, file), 24 + QBWEB_HEAD_SIZE + sizeof(char*)},
        {"heard", offsetof(socket_data, heard), 28 + QBWEB_HEAD_SIZE + sizeof(char*)},
        // left is a 64-bit count, on its own alignment
        {"left", offsetof(socket_data, left),
         (32 + QBWEB_HEAD_SIZE + sizeof(char*) + alignof(uint64_t) - 1) / alignof(uint64_t) *
             alignof(uint64_t)},
        // the two waiting words right behind way
        {"wait_mark", offsetof(socket_data, wait_mark), offsetof(socket_data, way) + 4},
        {"wait_end", offsetof(socket_data, wait_end), offsetof(socket_data, way) + 8},
        {"host", offsetof(socket_data, host), offsetof(socket_data, wait_end) + 4},
        {"phase", offsetof(socket_data, phase), offsetof(socket_data, host) + 8},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.field);
        EXPECT_EQ(f.expected, f.offset);
    }
    EXPECT_EQ(4u, sizeof(socket_data::sock));
    EXPECT_EQ(4u, sizeof(socket_data::used));
    EXPECT_EQ(4u, sizeof(socket_data::size));
    EXPECT_EQ(4u, sizeof(socket_data::recv));
    EXPECT_EQ(4u, sizeof(socket_data::linger));
    EXPECT_EQ(4u, sizeof(socket_data::linger_end));
    EXPECT_EQ(8u, sizeof(socket_data::left)) << "a body in flight may be larger than 4 GiB";
    EXPECT_EQ(offsetof(socket_data, left) + 8, offsetof(socket_data, way));
    EXPECT_EQ(4u, sizeof(socket_data::wait_mark));
    EXPECT_EQ(4u, sizeof(socket_data::wait_end));
    EXPECT_EQ(8u, sizeof(socket_data::host)) << "an IPv6 /64 or an IPv4 address";
    EXPECT_EQ(4u, sizeof(socket_data::heard));
    EXPECT_EQ(4u, sizeof(socket_data::phase));
    size_t end = offsetof(socket_data, phase) + 4;
    size_t align = alignof(socket_data);
    EXPECT_EQ((end + align - 1) / align * align, sizeof(socket_data))
        << "padding beyond the last word";
    EXPECT_EQ(0u, sizeof(socket_data) % 4) << "a slot must be whole key words";
}

// The connection table as startup makes it: each slot a whole, aligned
// record, i * unit bytes after data, reading as free (sock -1) at first.
TEST(Platform, ConnectionTableSlotsAreAlignedRecords)
{
    linear_hash* socks = linear_hash_alloc(sizeof(socket_data), QBWEB_MAX_CONNECTIONS);
    ASSERT_NE(nullptr, socks);
    EXPECT_EQ(sizeof(socket_data), socks->unit);
    EXPECT_EQ(QBWEB_MAX_CONNECTIONS, socks->max);
    EXPECT_EQ(0u, address(socks->data) % alignof(std::max_align_t));
    for (unsigned int i = 0; i < socks->max; ++i) {
        SCOPED_TRACE("slot " + std::to_string(i));
        uchar* slot = linear_hash_slot(socks, i);
        EXPECT_EQ(address(socks->data) + i * sizeof(socket_data), address(slot));
        EXPECT_EQ(0u, address(slot) % alignof(socket_data));
        EXPECT_EQ(0u, address(&record_at(slot)->body) % alignof(char*));
        EXPECT_EQ(-1, record_at(slot)->sock) << "a new slot is free";
    }
    linear_hash_release(socks); // one block: the record and its slots
}

// The key word is the record's sock, byte for byte, on either byte order:
// keys that agree in their low byte, in their high byte, or are each
// other's byte swap must still find their own record, and only that.
TEST(Platform, KeyWordIsTheWholeSockOnEitherByteOrder)
{
    SCOPED_TRACE(byte_order());
    struct {
        const char* what;
        int32_t sock;
    } const keys[] = {
        {"small descriptor", 5},
        {"same low byte as the small one", 0x00010005},
        {"same low byte, high byte set", 0x05000005},
        {"0x01020304", 0x01020304},
        {"byte swap of 0x01020304", 0x04030201},
        {"byte swap of 0x0A000001", 0x0100000A},
        {"0x0A000001", 0x0A000001},
        {"differs only in the high byte", 0x7F000005},
        {"largest int32", INT32_MAX},
    };
    linear_hash* socks = linear_hash_alloc(sizeof(socket_data), QBWEB_MAX_CONNECTIONS);
    ASSERT_NE(nullptr, socks);
    uchar* slots[sizeof keys / sizeof keys[0]];
    for (size_t k = 0; k < sizeof keys / sizeof keys[0]; ++k) {
        SCOPED_TRACE(keys[k].what);
        slots[k] = linear_hash_set(socks, static_cast<unsigned int>(keys[k].sock));
        ASSERT_NE(nullptr, slots[k]);
        socket_data* d = record_at(slots[k]);
        memset(d, 0, sizeof *d); // as accept does: zero the record, then store sock
        d->sock = keys[k].sock;
        d->used = static_cast<uint32_t>(k); // tells the records apart
        unsigned int word;
        memcpy(&word, slots[k], sizeof word);
        EXPECT_EQ(static_cast<unsigned int>(keys[k].sock), word);
    }
    for (size_t k = 0; k < sizeof keys / sizeof keys[0]; ++k) {
        SCOPED_TRACE(keys[k].what);
        uchar* found = linear_hash_get(socks, static_cast<unsigned int>(keys[k].sock));
        ASSERT_EQ(slots[k], found);
        EXPECT_EQ(k, record_at(found)->used);
    }
    // Removal writes the free marker into sock and nothing else.
    socket_data* first = record_at(slots[0]);
    first->size = 0xA5A5A5A5u;
    linear_hash_remove(socks, static_cast<unsigned int>(keys[0].sock));
    EXPECT_EQ(-1, first->sock);
    EXPECT_EQ(0u, first->used);
    EXPECT_EQ(0xA5A5A5A5u, first->size);
    EXPECT_EQ(nullptr, linear_hash_get(socks, static_cast<unsigned int>(keys[0].sock)));
    EXPECT_EQ(slots[1], linear_hash_get(socks, static_cast<unsigned int>(keys[1].sock)));
    linear_hash_release(socks);
}

int stand_in(socket_data*, string_reference*) { return 4242; }

// Slots of name size + one pointer: the value field at the start of each
// slot lies on a pointer boundary and holds a whole function pointer.
TEST(Platform, FunctionTableValueIsAWholeAlignedPointer)
{
    string_hash* funcs = string_hash_alloc(QBWEB_FUNCS_NAME_SIZE, QBWEB_FUNCS_SLOTS);
    ASSERT_NE(nullptr, funcs);
    EXPECT_EQ(QBWEB_FUNCS_NAME_SIZE + sizeof(uchar*), funcs->unit);
    for (unsigned int i = 0; i < funcs->max; ++i) {
        if (address(linear_hash_slot(funcs, i)) % alignof(uchar*) != 0)
            ADD_FAILURE() << "slot " << i << " is not on a pointer boundary";
    }

    ASSERT_EQ(0, functions_register(funcs));
    uchar* value = string_hash_get(funcs, "gpio0ctrl");
    ASSERT_NE(nullptr, value);
    EXPECT_TRUE(reinterpret_cast<qbweb_func>(value) == &qbweb_func_gpio0ctrl);
    // "gpio0ctrl" has home slot 84: the pointer first, the name right after.
    uchar* slot = linear_hash_slot(funcs, 84);
    uchar* stored;
    memcpy(&stored, slot, sizeof stored);
    EXPECT_EQ(value, stored);
    EXPECT_STREQ("gpio0ctrl", reinterpret_cast<char*>(slot + sizeof(uchar*)));

    // A function stored and taken back the way dispatch does is callable.
    uchar* put = reinterpret_cast<uchar*>(&stand_in);
    ASSERT_EQ(put, string_hash_set(funcs, "stand_in", put));
    qbweb_func back = reinterpret_cast<qbweb_func>(string_hash_get(funcs, "stand_in"));
    ASSERT_TRUE(back == &stand_in);
    EXPECT_EQ(4242, back(nullptr, nullptr));
    linear_hash_release(funcs);
}

// Bytes from 0x80 up count as -128 to -1 whatever plain char is, so a name
// hashes, and lands, alike on every board. In a 7-slot table the home slot
// of each name below differs from the one that unsigned bytes would give.
TEST(Platform, HashTakesHighBytesAsNegativeWhateverCharIs)
{
    SCOPED_TRACE(char_kind());
    struct {
        const char* what;
        const char* name;
        unsigned int hash;   // with bytes read as signed
        unsigned int slot_7; // its home slot in a 7-slot table
    } const cases[] = {
        {"one byte 0xE9", "\xE9", 4294966583u, 5},
        {"one byte 0xFF", "\xFF", 4294967265u, 1},
        {"UTF-8 cafe with an accent", "caf\xC3\xA9", 2926844850u, 6},
        {"three high bytes", "\xFF\xFE\xFD", 4294935490u, 6},
        {"0x80 inside a name",
         "gpio\x80"
         "ctrl",
         3723061252u, 1},
        {"0x7F stays positive", "\x7F", 3937u, 3},
        {"low then high", "\x01\xFF", 930u, 6},
    };
    string_hash* sh = string_hash_alloc(QBWEB_FUNCS_NAME_SIZE, 7);
    ASSERT_NE(nullptr, sh);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.hash, string_hash_from(c.name));
        uchar value;
        ASSERT_EQ(&value, string_hash_set(sh, c.name, &value));
        char* name = reinterpret_cast<char*>(linear_hash_slot(sh, c.slot_7) + sizeof(uchar*));
        EXPECT_STREQ(c.name, name) << "not in its home slot " << c.slot_7;
        EXPECT_EQ(&value, string_hash_get(sh, c.name));
        string_hash_remove(sh, c.name); // the next name finds its home slot free
    }
    linear_hash_release(sh);
}

// A file beyond 2 GiB, and one beyond 4 GiB, measured by a 32-bit build:
// sizes are 64-bit all the way, neither negative nor cut to 32 bits.
TEST(Platform, FileSizesBeyond32Bits)
{
    static_assert(sizeof(off_t) == 8, "64-bit file offsets on every build");
    char dir[] = "/tmp/qbweb-platform-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    struct {
        const char* what;
        int64_t size;
    } const cases[] = {
        {"2 GiB + 1, negative as int32", (int64_t{1} << 31) + 1},
        {"4 GiB + 5, 5 when cut to 32 bits", (int64_t{1} << 32) + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = std::string(dir) + "/sparse";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_LE(0, fd);
        int made = ftruncate(fd, static_cast<off_t>(c.size)); // sparse: no blocks used
        int error = errno;
        close(fd);
        if (made != 0) {
            unlink(path.c_str());
            rmdir(dir);
            GTEST_SKIP() << "this file system holds no sparse file of that size: "
                         << strerror(error);
        }
        EXPECT_EQ(c.size, qbweb_file_size(path.c_str()));
        unlink(path.c_str());
    }
    rmdir(dir);
}

} // namespace
