// The function table: its hash (bytes read as signed whatever the platform's
// char), the probe order from the name's home slot, names that do not fit
// refused with nothing written, and every slot's value field on a pointer
// boundary.
#include "tables/tables.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr unsigned int NAME_SIZE = 32; // the server's name field
constexpr unsigned int VALUE_SIZE = sizeof(uchar*);
constexpr int NONE = -1;
const uchar MARK = 0xA5; // fill of bytes that no operation may write

const std::string N30(30, 'n'), N31(31, 'n'), N32(32, 'n'), N33(33, 'n'), N100(100, 'n');

// Values to register: only their addresses matter.
uchar targets[4];
uchar* const V1 = &targets[0];
uchar* const V2 = &targets[1];
uchar* const V3 = &targets[2];
uchar* const V4 = &targets[3];

// A zero-terminated copy of text at the very end of a heap block of exactly
// its size, so that a read past the zero is caught by ASan.
std::unique_ptr<char[]> exact_copy(const std::string& text)
{
    std::unique_ptr<char[]> p(new char[text.size() + 1]);
    memcpy(p.get(), text.c_str(), text.size() + 1);
    return p;
}

uchar* value_at(string_hash* sh, unsigned int i)
{
    uchar* v;
    memcpy(&v, linear_hash_slot(sh, i), sizeof v);
    return v;
}

char* name_at(string_hash* sh, unsigned int i)
{
    return reinterpret_cast<char*>(linear_hash_slot(sh, i) + VALUE_SIZE);
}

TEST(StringHashFrom, ReadsEveryByteAsSigned)
{
    struct {
        const char* text;
        unsigned int hash;
    } const cases[] = {
        {"", 0u},
        {"a", 3007u}, // 97 * 31: the terminating zero takes part
        {"abc", 2986974u},
        {"gpio0ctrl", 171857236u},
        {"\xE9", 4294966583u}, // -23 * 31 = -713
        {"\x80", 4294963328u}, // -128 * 31
        {"\xFF", 4294967265u}, // -1 * 31
        {"a\xE9", 92504u},
        {"\xE9"
         "a",
         4294948200u},
        {"\x01", 31u},
        {"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 3446430610u},        // 31 characters, home 146 of 256
        {"qbweb serves one request per connection", 414708181u}, // wraps many times
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
        std::unique_ptr<char[]> text = exact_copy(c.text);
        EXPECT_EQ(c.hash, string_hash_from(text.get()));
    }
    EXPECT_EQ(-713, static_cast<int32_t>(string_hash_from("\xE9")));
    EXPECT_EQ(84u, string_hash_from("gpio0ctrl") % 256) << "home slot of gpio0ctrl";
}

TEST(StringHashAlloc, NewTableIsEmpty)
{
    string_hash* sh = string_hash_alloc(NAME_SIZE, 256);
    ASSERT_NE(nullptr, sh);
    EXPECT_EQ(NAME_SIZE + VALUE_SIZE, sh->unit) << "a slot is the name field and one pointer";
    EXPECT_EQ(256u, sh->max);
    const uchar* storage = sh->data;
    for (size_t b = 0; b < static_cast<size_t>(sh->unit) * sh->max; ++b)
        ASSERT_EQ(0, storage[b]) << "byte " << b << " of the slot storage";
    for (const std::string& name :
         {std::string("gpio0ctrl"), std::string("a"), N31, N100, std::string("")}) {
        SCOPED_TRACE(name);
        std::unique_ptr<char[]> key = exact_copy(name);
        EXPECT_EQ(nullptr, string_hash_get(sh, key.get()));
    }
    linear_hash_release(sh);
}

TEST(StringHashAlloc, ValueFieldsLieOnPointerBoundaries)
{
    for (unsigned int name_size : {8u, 16u, 32u, 64u}) {
        SCOPED_TRACE(testing::Message() << "name size " << name_size);
        string_hash* sh = string_hash_alloc(name_size, 5);
        ASSERT_NE(nullptr, sh);
        EXPECT_EQ(name_size + VALUE_SIZE, sh->unit);
        for (unsigned int i = 0; i < 5; ++i)
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(linear_hash_slot(sh, i)) % alignof(uchar*))
                << "slot " << i;
        // The whole field is usable: name_size - 1 characters and the zero.
        std::unique_ptr<char[]> longest = exact_copy(std::string(name_size - 1, 'k'));
        std::unique_ptr<char[]> too_long = exact_copy(std::string(name_size, 'k'));
        EXPECT_EQ(V1, string_hash_set(sh, longest.get(), V1));
        EXPECT_EQ(nullptr, string_hash_set(sh, too_long.get(), V2));
        EXPECT_EQ(V1, string_hash_get(sh, longest.get()));
        linear_hash_release(sh);
    }
}

enum op_kind {
    SET,    // string_hash_set puts the name in slot (NONE: refused, nothing written)
    GET,    // string_hash_get returns value
    REMOVE, // string_hash_remove frees slot (NONE: changes nothing)
};

struct step {
    op_kind op;
    std::string name;
    uchar* value; // stored by SET, expected from GET
    int slot;
};

struct scenario {
    const char* what;
    unsigned int max;
    std::vector<step> steps;
};

// Runs the steps on a table of 32-byte names whose free slots hold MARK in
// every byte but the first of the name. After each step the whole storage
// must equal what the steps so far wrote: a stored name with its zero and
// its value, or a zero over the first byte of a removed name.
void run(const scenario& s)
{
    string_hash* sh = string_hash_alloc(NAME_SIZE, s.max);
    ASSERT_NE(nullptr, sh);
    const unsigned int unit = sh->unit;
    const size_t storage_size = static_cast<size_t>(unit) * s.max;
    uchar* const data = sh->data;
    memset(data, MARK, storage_size);
    for (unsigned int i = 0; i < s.max; ++i)
        name_at(sh, i)[0] = '\0';
    std::vector<uchar> model(data, data + storage_size);

    for (size_t n = 0; n < s.steps.size(); ++n) {
        const step& st = s.steps[n];
        SCOPED_TRACE(testing::Message() << "step " << n << ", name \"" << st.name << "\"");
        std::unique_ptr<char[]> key = exact_copy(st.name);
        switch (st.op) {
        case SET: {
            uchar* got = string_hash_set(sh, key.get(), st.value);
            EXPECT_EQ(st.slot == NONE ? nullptr : st.value, got);
            if (st.slot != NONE) {
                size_t at = static_cast<size_t>(st.slot) * unit;
                memcpy(&model[at], &st.value, VALUE_SIZE);
                memcpy(&model[at + VALUE_SIZE], st.name.c_str(), st.name.size() + 1);
                // Past its zero the field may hold anything: take what is there.
                for (size_t b = st.name.size() + 1; b < NAME_SIZE; ++b)
                    model[at + VALUE_SIZE + b] = data[at + VALUE_SIZE + b];
            }
            break;
        }
        case GET:
            EXPECT_EQ(st.value, string_hash_get(sh, key.get()));
            break;
        case REMOVE:
            string_hash_remove(sh, key.get());
            if (st.slot != NONE)
                model[static_cast<size_t>(st.slot) * unit + VALUE_SIZE] = 0;
            break;
        }
        ASSERT_EQ(unit, sh->unit);
        ASSERT_EQ(s.max, sh->max);
        ASSERT_EQ(data, sh->data);
        for (size_t b = 0; b < storage_size; ++b)
            ASSERT_EQ(model[b], data[b]) << "slot " << b / unit << ", byte " << b % unit
                                         << " (value field is " << VALUE_SIZE << " bytes)";
    }
    linear_hash_release(sh);
}

TEST(StringHash, ProbesFromTheNamesHomeSlot)
{
    // Home slots of 256: gpio0ctrl 84, ab and ij 255, hh 0, 31 n's 146.
    // Of 3: a 1, b 2, c 0, d 1.
    const scenario cases[] = {
        {"gpio0ctrl lies in its home slot; names compare byte for byte",
         256,
         {{SET, "gpio0ctrl", V1, 84},
          {GET, "gpio0ctrl", V1, 0},
          {GET, "GPIO0CTRL", nullptr, 0},
          {GET, "gpio0ctr", nullptr, 0},
          {GET, "gpio0ctrlx", nullptr, 0},
          {REMOVE, "gpio0ctr", nullptr, NONE},
          {REMOVE, "gpio0ctrl", nullptr, 84},
          {GET, "gpio0ctrl", nullptr, 0},
          {SET, "gpio0ctrl", V2, 84},
          {GET, "gpio0ctrl", V2, 0}}},
        {"a name whose home is the last slot wraps to slot 0",
         256,
         {{SET, "ab", V1, 255},
          {SET, "ij", V2, 0},
          {GET, "ij", V2, 0},
          {GET, "ab", V1, 0},
          {SET, "hh", V3, 1},
          {GET, "hh", V3, 0},
          {REMOVE, "ij", nullptr, 0},
          {GET, "hh", V3, 0}, // found past the slot freed before it
          {GET, "ij", nullptr, 0},
          {SET, "qr", V4, 0},
          {GET, "qr", V4, 0}}},
        {"a second registration takes another slot; the one met first wins",
         256,
         {{SET, "gpio0ctrl", V1, 84},
          {SET, "gpio0ctrl", V2, 85},
          {GET, "gpio0ctrl", V1, 0},
          {REMOVE, "gpio0ctrl", nullptr, 84},
          {GET, "gpio0ctrl", V2, 0},
          {SET, "gpio0ctrl", V3, 84},
          {GET, "gpio0ctrl", V3, 0},
          {REMOVE, "gpio0ctrl", nullptr, 84},
          {REMOVE, "gpio0ctrl", nullptr, 85},
          {GET, "gpio0ctrl", nullptr, 0},
          {GET, "", nullptr, 0}}}, // the empty name finds no value left in a freed slot
        {"a null value occupies its slot yet reads as absent",
         256,
         {{SET, "gpio0ctrl", nullptr, 84},
          {GET, "gpio0ctrl", nullptr, 0},
          {SET, "gpio0ctrl", V1, 85},
          {GET, "gpio0ctrl", nullptr, 0},
          {REMOVE, "gpio0ctrl", nullptr, 84},
          {GET, "gpio0ctrl", V1, 0}}},
        {"31 characters fill the name field with the zero in its last byte",
         256,
         {{SET, N31, V1, 146},
          {GET, N31, V1, 0},
          {GET, N30, nullptr, 0},
          {GET, N32, nullptr, 0},
          {REMOVE, N32, nullptr, NONE},
          {REMOVE, N31, nullptr, 146}}},
        {"empty names and names of 32 characters or more are refused",
         256,
         {{SET, "", V1, NONE},
          {SET, N32, V1, NONE},
          {SET, N33, V1, NONE},
          {SET, N100, V1, NONE},
          {GET, "", nullptr, 0},
          {GET, N32, nullptr, 0},
          {REMOVE, "", nullptr, NONE},
          {SET, N31, V2, 146},
          {SET, N32, V1, NONE},
          {GET, N31, V2, 0}}},
        {"a full table refuses and changes nothing",
         3,
         {{SET, "a", V1, 1},
          {SET, "b", V2, 2},
          {SET, "c", V3, 0},
          {SET, "d", V4, NONE},
          {GET, "d", nullptr, 0},
          {GET, "", nullptr, 0},
          {REMOVE, "d", nullptr, NONE},
          {GET, "c", V3, 0},
          {REMOVE, "b", nullptr, 2},
          {SET, "d", V4, 2},
          {GET, "d", V4, 0}}},
        {"a one-slot table",
         1,
         {{SET, "x", V1, 0},
          {SET, "y", V2, NONE},
          {GET, "y", nullptr, 0},
          {GET, "x", V1, 0},
          {REMOVE, "x", nullptr, 0},
          {SET, "y", V2, 0},
          {GET, "y", V2, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
    }
}

TEST(StringHash, LongestNameEndsInTheFieldsLastByte)
{
    string_hash* sh = string_hash_alloc(NAME_SIZE, 256);
    ASSERT_NE(nullptr, sh);
    std::unique_ptr<char[]> key = exact_copy(N31);
    ASSERT_EQ(V1, string_hash_set(sh, key.get(), V1));
    const char* field = name_at(sh, 146);
    EXPECT_EQ(N31, std::string(field, 31));
    EXPECT_EQ('\0', field[31]);
    EXPECT_EQ(V1, value_at(sh, 146));
    linear_hash_release(sh);
}

} // namespace
