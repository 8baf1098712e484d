// The slot table: the probe order from key % max with its wrap-around, the
// all-ones free marker, direct slot access by index, removal without
// tombstones, and the caller's bytes of every slot left as they were.
#include "tables/tables.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr unsigned int FREE = 0xFFFFFFFFu; // the free marker, -1 as int
constexpr int NONE = -1;                   // expected result: no slot
constexpr unsigned int UNIT = 16;          // key word plus 12 bytes of the caller's
const uchar CALLER = 0xA5;                 // fill of the caller's bytes: a stray write changes it

unsigned int key_word(linear_hash* lh, unsigned int i)
{
    unsigned int key;
    memcpy(&key, linear_hash_slot(lh, i), sizeof key);
    return key;
}

void write_key(uchar* slot, unsigned int key) { memcpy(slot, &key, sizeof key); }

// The index of the slot that slot points at, or NONE for null; a pointer that
// is not the start of one of the table's slots fails the test.
int index_of(linear_hash* lh, const uchar* slot)
{
    if (slot == nullptr)
        return NONE;
    ptrdiff_t offset = slot - lh->data;
    EXPECT_GE(offset, 0) << "slot before the storage";
    int64_t unit = lh->unit; // signed and wide on every board
    EXPECT_EQ(0, offset % unit) << "not the start of a slot";
    EXPECT_LT(offset / unit, static_cast<int64_t>(lh->max)) << "slot past the storage";
    return static_cast<int>(offset / unit);
}

TEST(LinearHashAlloc, StoresShapeAndMarksEverySlotFree)
{
    struct {
        unsigned int unit, max;
    } const cases[] = {{4, 1}, {4, 12}, {16, 12}, {128, 3}, {4100, 12}, {8, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "unit " << c.unit << ", max " << c.max);
        linear_hash* lh = linear_hash_alloc(c.unit, c.max);
        ASSERT_NE(nullptr, lh);
        EXPECT_EQ(c.unit, lh->unit);
        EXPECT_EQ(c.max, lh->max);
        ASSERT_NE(nullptr, lh->data);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(lh->data) % alignof(std::max_align_t))
            << "slot storage not aligned for any object";
        for (unsigned int i = 0; i < c.max; ++i)
            ASSERT_EQ(FREE, key_word(lh, i)) << "slot " << i;
        // The last byte of the storage is the table's: ASan flags a short block.
        linear_hash_slot(lh, c.max - 1)[c.unit - 1] = 0;
        linear_hash_release(lh);
    }
}

TEST(LinearHashAlloc, WritesOnlyTheKeyWords)
{
    // The block comes from the kernel, zero-filled: every byte of a slot
    // but its key word is still zero, whatever the table marks free.
    constexpr unsigned int unit = 128, max = 12;
    linear_hash* lh = linear_hash_alloc(unit, max);
    ASSERT_NE(nullptr, lh);
    for (unsigned int i = 0; i < max; ++i) {
        SCOPED_TRACE(testing::Message() << "slot " << i);
        EXPECT_EQ(FREE, key_word(lh, i));
        const uchar* slot = linear_hash_slot(lh, i);
        for (unsigned int b = 4; b < unit; ++b)
            ASSERT_EQ(0, slot[b]) << "byte " << b << " of the slot was written";
    }
    linear_hash_release(lh);
}

TEST(LinearHashAlloc, RefusesStorageBeyond32Bits)
{
    // unit * max taken in 32 bits would wrap to a small block, and marking
    // max slots free would then run far past it.
    struct {
        unsigned int unit, max;
    } const cases[] = {
        {4, 0x40000000u},     // exactly 2^32
        {8, 0x20000000u},     // exactly 2^32
        {0x10000u, 0x10000u}, // exactly 2^32
        {0x10000u, 0x10001u}, // wraps to 0x10000
        {0xFFFFFFFCu, 2},     // wraps to 0xFFFFFFF8
        {0x80000000u, 0x80000000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "unit " << c.unit << ", max " << c.max);
        linear_hash* lh = linear_hash_alloc(c.unit, c.max);
        EXPECT_EQ(nullptr, lh);
        linear_hash_release(lh);
    }
}

enum op_kind {
    STORE,  // linear_hash_set returns slot, then the key is written into it
    SET,    // linear_hash_set returns slot and nothing is written
    GET,    // linear_hash_get returns slot
    REMOVE, // linear_hash_remove frees slot (NONE: changes nothing)
};

struct step {
    op_kind op;
    unsigned int key;
    int slot;
};

struct scenario {
    const char* what;
    unsigned int max;
    std::vector<step> steps;
};

// Runs the steps on a new table whose caller bytes hold CALLER, checking after
// every step each key word against what the steps so far put there, and at
// the end that no caller byte was written.
void run(const scenario& s)
{
    linear_hash* lh = linear_hash_alloc(UNIT, s.max);
    ASSERT_NE(nullptr, lh);
    for (unsigned int i = 0; i < s.max; ++i)
        memset(linear_hash_slot(lh, i) + 4, CALLER, UNIT - 4);
    std::vector<unsigned int> keys(s.max, FREE);
    for (size_t n = 0; n < s.steps.size(); ++n) {
        const step& st = s.steps[n];
        SCOPED_TRACE(testing::Message() << "step " << n << ", key " << st.key);
        switch (st.op) {
        case STORE:
        case SET: {
            uchar* slot = linear_hash_set(lh, st.key);
            ASSERT_EQ(st.slot, index_of(lh, slot));
            if (st.op == STORE && slot != nullptr) {
                write_key(slot, st.key);
                keys[static_cast<size_t>(st.slot)] = st.key;
            }
            break;
        }
        case GET:
            ASSERT_EQ(st.slot, index_of(lh, linear_hash_get(lh, st.key)));
            break;
        case REMOVE:
            linear_hash_remove(lh, st.key);
            if (st.slot != NONE)
                keys[static_cast<size_t>(st.slot)] = FREE;
            break;
        }
        for (unsigned int i = 0; i < s.max; ++i)
            ASSERT_EQ(keys[i], key_word(lh, i)) << "key word of slot " << i;
    }
    for (unsigned int i = 0; i < s.max; ++i) {
        const uchar* slot = linear_hash_slot(lh, i);
        for (unsigned int b = 4; b < UNIT; ++b)
            ASSERT_EQ(CALLER, slot[b]) << "caller byte " << b << " of slot " << i;
    }
    linear_hash_release(lh);
}

TEST(LinearHash, ProbesFromHomeSlotWithWrapAround)
{
    const scenario cases[] = {
        {"each key's home slot is key % max",
         12,
         {{STORE, 0, 0},
          {STORE, 7, 7},
          {STORE, 11, 11},
          {STORE, 30, 6},
          {GET, 30, 6},
          {GET, 7, 7},
          {GET, 0, 0},
          {GET, 11, 11},
          {GET, 12, NONE},
          {GET, 6, NONE}}},
        {"keys above INT32_MAX take the unsigned remainder",
         12,
         {{STORE, 0x80000000u, 8},
          {STORE, 0xFFFFFFFEu, 2},
          {GET, 0x80000000u, 8},
          {GET, 0xFFFFFFFEu, 2}}},
        {"5 and 17 share home slot 5",
         12,
         {{STORE, 5, 5},
          {SET, 17, 6},
          {STORE, 17, 6},
          {GET, 17, 6},
          {GET, 5, 5},
          {STORE, 29, 7},
          {GET, 29, 7}}},
        {"past an occupied slot 11 the search wraps to slot 0",
         12,
         {{STORE, 11, 11},
          {SET, 23, 0},
          {STORE, 23, 0},
          {GET, 23, 0},
          {STORE, 35, 1},
          {GET, 35, 1}}},
        {"a key stays found past a slot freed after it was stored",
         12,
         {{STORE, 4, 4},
          {STORE, 16, 5},
          {STORE, 28, 6},
          {REMOVE, 16, 5},
          {GET, 28, 6},
          {GET, 16, NONE},
          {SET, 40, 5},
          {STORE, 40, 5},
          {GET, 40, 5},
          {GET, 4, 4},
          {GET, 28, 6}}},
        {"the same across the wrap",
         12,
         {{STORE, 11, 11},
          {STORE, 23, 0},
          {STORE, 35, 1},
          {REMOVE, 23, 0},
          {GET, 35, 1},
          {REMOVE, 11, 11},
          {GET, 35, 1},
          {SET, 47, 11}}},
        {"set twice with no key written returns the same slot",
         12,
         {{SET, 9, 9},
          {SET, 9, 9},
          {STORE, 9, 9},
          {SET, 9, 10},
          {STORE, 9, 10},
          {GET, 9, 9},
          {REMOVE, 9, 9},
          {GET, 9, 10},
          {REMOVE, 9, 10},
          {GET, 9, NONE}}},
        {"removing an absent key changes nothing",
         12,
         {{STORE, 3, 3}, {STORE, 15, 4}, {REMOVE, 27, NONE}, {REMOVE, 4, NONE}, {GET, 15, 4}}},
        {"a full table: every slot is examined, then null",
         12,
         {{STORE, 5, 5},     {STORE, 17, 6},       {STORE, 29, 7},  {STORE, 41, 8},
          {STORE, 53, 9},    {STORE, 65, 10},      {STORE, 77, 11}, {STORE, 89, 0},
          {STORE, 101, 1},   {STORE, 113, 2},      {STORE, 125, 3}, {STORE, 137, 4},
          {GET, 137, 4},     {GET, 5, 5},          {SET, 5, NONE},  {SET, 99, NONE},
          {GET, 1000, NONE}, {REMOVE, 1000, NONE}, {REMOVE, 89, 0}, {SET, 4, 0}}},
        {"the all-ones key in an empty table searches from slot 3",
         12,
         {{SET, FREE, 3},
          {STORE, FREE, 3}, // writing it leaves the slot free
          {SET, FREE, 3},
          {GET, FREE, 3},
          {STORE, 3, 3},
          {GET, FREE, 4},
          {SET, FREE, 4},
          {REMOVE, FREE, NONE}, // it would free a free slot: every key word stays
          {GET, 3, 3}}},
        {"the all-ones key in a full table",
         12,
         {{STORE, 0, 0},
          {STORE, 1, 1},
          {STORE, 2, 2},
          {STORE, 3, 3},
          {STORE, 4, 4},
          {STORE, 5, 5},
          {STORE, 6, 6},
          {STORE, 7, 7},
          {STORE, 8, 8},
          {STORE, 9, 9},
          {STORE, 10, 10},
          {STORE, 11, 11},
          {GET, FREE, NONE},
          {SET, FREE, NONE},
          {REMOVE, FREE, NONE}}},
        {"a one-slot table: every key has home slot 0",
         1,
         {{SET, 7, 0},
          {STORE, 7, 0},
          {GET, 7, 0},
          {SET, 8, NONE},
          {GET, 8, NONE},
          {GET, 0, NONE},
          {REMOVE, 8, NONE},
          {REMOVE, 7, 0},
          {GET, 7, NONE},
          {SET, 8, 0},
          {GET, FREE, 0}}},
        {"a two-slot table wraps from slot 1 to 0",
         2,
         {{STORE, 3, 1}, {STORE, 5, 0}, {GET, 5, 0}, {REMOVE, 3, 1}, {GET, 5, 0}, {SET, 1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
    }
}

} // namespace
