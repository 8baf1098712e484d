// The text view and the bounded text helpers: copying a piece out with its
// zero, atoi's rules on a range with no zero of its own, and a search that
// never looks outside its range.
#include "tables/tables.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The cast keeps the type char, so comparing with a buffer byte works the same whether char is
// signed or not; memset writes the same bit pattern.
const char UNTOUCHED = static_cast<char>(0xAB); // fill byte: a stray write changes it
// No match can have a negative offset, so this stays distinct from a match at offset 0.
constexpr ptrdiff_t NONE = -1;

// A copy of bytes at the start of a heap block of exactly their size, with
// no zero after them: ASan flags any read past the last one.
std::unique_ptr<char[]> exact_block(const std::string& bytes)
{
    // For an empty string this is a zero-length block with a non-null pointer, so tests can still
    // form an empty range from it, with begin equal to end.
    std::unique_ptr<char[]> p(new char[bytes.size()]);
    if (!bytes.empty())
        memcpy(p.get(), bytes.data(), bytes.size());
    return p;
}

// The result is checked by length and again as C text, because a piece may hold zeros: "on\0off"
// must arrive as 6 bytes, yet reads as "on" with strlen 2.
TEST(StringReferenceDup, CopiesPieceAndTerminatesIt)
{
    struct {
        const char* what;
        std::string piece; // may hold zero and high-bit bytes
    } const cases[] = {
        {"empty piece", ""},
        {"one byte", "/"},
        {"plain name", "gpio0ctrl"},
        {"zero inside", std::string("on\0off", 6)},
        {"zero first", std::string("\0x", 2)},
        {"high-bit bytes", "\xff\x80\xe9"},
        {"fills 256 bytes", std::string(255, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The longest piece takes 255 bytes and its zero goes to index 255; the 8 spare bytes keep
        // the check of the byte after the zero, index 256, inside the array.
        char buf[256 + 8];
        memset(buf, UNTOUCHED, sizeof buf);
        // An empty vector's data() may be null, so the empty piece has to work from its length
        // alone, whatever its text pointer is.
        std::vector<char> src(c.piece.begin(), c.piece.end()); // exact size
        string_reference ref = {src.data(), static_cast<unsigned int>(src.size())};
        const char* out = string_reference_dup(&ref, buf);
        // ASSERT rather than EXPECT, since the checks below look in buf and mean nothing if the
        // result lies elsewhere. Comparing inside ASSERT_TRUE also keeps gtest from printing the
        // two pointers as C strings on failure.
        ASSERT_TRUE(out == buf) << "the caller's buffer is the result, even when empty";
        // Built with an explicit length, so bytes after an inner zero are compared too.
        EXPECT_EQ(c.piece, std::string(buf, c.piece.size()));
        EXPECT_EQ('\0', buf[c.piece.size()]);
        EXPECT_EQ(UNTOUCHED, buf[c.piece.size() + 1]) << "wrote past the zero";
        EXPECT_EQ(strlen(c.piece.c_str()), strlen(out)) << "read as text it ends at a zero";
        EXPECT_EQ(c.piece, std::string(src.begin(), src.end())) << "the source changed";
    }
}

TEST(StringReferenceDup, FillsExactlySizedBuffer)
{
    // 255 bytes go into a heap block of 256 with the zero in the last byte;
    // ASan flags a write beyond it.
    for (unsigned int size : {0u, 1u, 31u, 255u}) {
        SCOPED_TRACE(testing::Message() << size << " bytes");
        std::string piece(size, 'p');
        std::unique_ptr<char[]> src = exact_block(piece);
        // One byte more than the piece, for the zero: size 0 still needs a block of 1 byte.
        std::unique_ptr<char[]> buf(new char[size + 1]);
        memset(buf.get(), UNTOUCHED, size + 1);
        string_reference ref = {src.get(), size};
        ASSERT_TRUE(string_reference_dup(&ref, buf.get()) == buf.get());
        EXPECT_EQ(piece, std::string(buf.get(), size));
        EXPECT_EQ('\0', buf[size]);
    }
}

TEST(StringReferenceDup, CopiesOnlyThePieceOfALargerBuffer)
{
    char text[] = "GET /index.html HTTP/1.1";
    // Offset 4 skips "GET ". The byte after the piece is a space, not a zero, so only the length
    // can stop the copy.
    string_reference ref = {text + 4, 11}; // "/index.html", followed by a space
    char buf[32];
    memset(buf, UNTOUCHED, sizeof buf);
    EXPECT_STREQ("/index.html", string_reference_dup(&ref, buf));
    // Indexes 0 to 10 hold the text and 11 the zero, so 12 is the first byte that must keep its
    // fill.
    EXPECT_EQ(UNTOUCHED, buf[12]);
    EXPECT_STREQ("GET /index.html HTTP/1.1", text) << "the source buffer changed";
}

// A null reference is told apart from an empty piece: the empty piece yields the caller's buffer
// holding just a zero, while null yields a pointer to text elsewhere and writes nothing.
TEST(StringReferenceDup, NullReadsAsSharedEmptyTextAndLeavesBufferAlone)
{
    char buf[8];
    memset(buf, UNTOUCHED, sizeof buf);
    const char* out = string_reference_dup(nullptr, buf);
    EXPECT_STREQ("", out);
    EXPECT_TRUE(out != buf);
    for (char b : buf)
        EXPECT_EQ(UNTOUCHED, b);
    char other[8];
    // The contents of other are never read; only the returned pointer matters, and it must equal
    // the one from the first call.
    EXPECT_TRUE(string_reference_dup(nullptr, other) == out) << "one constant for every call";
}

TEST(StringToInt, FollowsAtoiAndClampsBeyond32Bits)
{
    struct {
        std::string text;
        // The escapes in the table need care. "\xa0" and "5" are separate literals because a hex
        // escape would take the 5 as a further digit. "1\0002" is '1', a zero, then '2', as an
        // octal escape ends after three digits; parsing stops at that zero and gives 1.
        int32_t value;
    } const cases[] = {
        {"", 0},
        {"0", 0},
        {"7", 7},
        {"42", 42},
        {"-42", -42},
        {"+42", 42},
        {"080", 80}, // decimal, never octal
        {"0x50", 0},
        {"8080x", 8080},
        {"12 34", 12},
        {"x12", 0},
        {" ", 0},
        {" \t\n\v\f\r42", 42}, // every white-space character atoi skips
        {"  -7", -7},
        {"- 5", 0},
        {"+-5", 0},
        {"--5", 0},
        {"++5", 0},
        {"-", 0},
        {"+", 0},
        {"\xa0"
         "5",
         0}, // a high-bit byte is no white space
        {"\xff", 0},
        {std::string("1\0002", 3), 1},
        {"000000000000000000000000000123", 123}, // leading zeros never saturate
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"4294967297", INT32_MAX}, // clamped, not wrapped to 1
        {"99999999999999999999999999999", INT32_MAX},
        {"-2147483647", -2147483647},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999999999", INT32_MIN},
        {"2147483648x", INT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
        std::unique_ptr<char[]> text = exact_block(c.text);
        // The end pointer is one past the last character, so for "" both pointers are equal and
        // nothing may be read.
        EXPECT_EQ(c.value, string_to_int(text.get(), text.get() + c.text.size()));
    }
}

// Each range stops before something that would change the answer: 9 characters of "2147483648"
// give 214748364, while the tenth would push the value into clamping. A range ending after blanks
// or a lone sign gives 0.
TEST(StringToInt, StopsAtTheEndOfItsRange)
{
    struct {
        std::string text;
        size_t length; // of the range read, from the start of text
        int32_t value;
    } const cases[] = {
        {"12345", 2, 12},
        {"12345", 0, 0},
        {"  7", 2, 0},
        {"-5", 1, 0},
        {"+5", 1, 0},
        {"2147483648", 9, 214748364},
        {"-2147483649", 10, -214748364},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.text << "\" to " << c.length);
        // The range ends exactly at the end of its block.
        std::unique_ptr<char[]> text = exact_block(c.text.substr(0, c.length));
        EXPECT_EQ(c.value, string_to_int(text.get(), text.get() + c.length));
    }
}

// The match must be whole and the earliest. In "aaab" the search for "aab" fails at offset 0 on
// the third byte, and must retry from offset 1, not from after the mismatch. An empty needle
// matches at the start, even in an empty haystack.
TEST(StringFind, FindsTheFirstWholeMatchInsideTheRange)
{
    struct {
        const char* what;
        std::string haystack, needle;
        ptrdiff_t at; // offset of the match, or NONE
    } const cases[] = {
        {"the blank line", "GET / HTTP/1.1\r\n\r\n", "\r\n\r\n", 14},
        {"at the start", "abcabc", "abc", 0},
        {"the first of several", "xababab", "ab", 1},
        {"at the very end", "abc", "bc", 1},
        {"needle is the haystack", "abc", "abc", 0},
        {"needle cut off by the end", "GET /\r\n\r", "\r\n\r\n", NONE},
        {"needle longer than the haystack", "abc", "abcd", NONE},
        {"empty haystack", "", "a", NONE},
        {"empty needle", "abc", "", 0},
        {"both empty", "", "", 0},
        {"overlapping prefix", "aaab", "aab", 1},
        {"first byte matches often", "aaaaab", "ab", 4},
        {"case matters", "content-length: 5", "Content-Length", NONE},
        {"zero bytes inside", std::string("a\0b\0c", 5), std::string("b\0c", 3), 2},
        {"a zero does not end the haystack", std::string("\0\0key", 5), "key", 2},
        {"high-bit bytes", "x\xff\xff\x80", "\xff\x80", 2},
        {"one byte, absent", "abc", "z", NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<char[]> hay = exact_block(c.haystack);
        // The needle has no zero after it either, so its length alone bounds the comparison.
        std::unique_ptr<char[]> needle = exact_block(c.needle);
        const char* end = hay.get() + c.haystack.size();
        const char* hit = string_find(hay.get(), end, needle.get(), c.needle.size());
        if (c.at == NONE) {
            EXPECT_EQ(nullptr, hit);
        } else {
            // Subtracting from a null pointer would be meaningless, so a missing hit ends the
            // whole test here, including the remaining cases.
            ASSERT_NE(nullptr, hit);
            EXPECT_EQ(c.at, hit - hay.get());
        }
    }
}

// The text has 22 bytes and the blank line starts at 18, so a range of 21 cuts its last byte and
// must find nothing. Likewise "Content-Length" fits a range of 14 exactly but not one of 13.
TEST(StringFind, IgnoresMatchesPastTheEndOfItsRange)
{
    const std::string text = "Content-Length: 12\r\n\r\n";
    struct {
        size_t length; // of the range searched
        std::string needle;
        ptrdiff_t at;
    } const cases[] = {
        {text.size(), "\r\n\r\n", 18},
        {text.size() - 1, "\r\n\r\n", NONE}, // the match needs the
                                             // last byte
        {14, "Content-Length", 0},
        {13, "Content-Length", NONE},
        {0, "C", NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "range " << c.length << ", needle \"" << c.needle << "\"");
        std::unique_ptr<char[]> hay = exact_block(text.substr(0, c.length));
        const char* hit =
            string_find(hay.get(), hay.get() + c.length, c.needle.data(), c.needle.size());
        // A null result is turned into NONE first, so one comparison serves both found and not
        // found.
        EXPECT_EQ(c.at, hit == nullptr ? NONE : hit - hay.get());
    }
}

// The piece comparisons read exactly the piece: each piece sits at the end
// of a block of its own size, so a read of one byte more is caught.
TEST(StringCompare, PiecesAgainstAWord)
{
    struct {
        const char* what;
        std::string piece;
        const char* word;
        // The three columns are: equal byte for byte, equal with letter case ignored, and the
        // piece beginning with the word. '@' and '`', like 0xC4 and 0xE4, differ only in bit 0x20,
        // so folding that bit without checking for a letter would wrongly make them equal.
        bool is, ignoring_case, starts;
    } const cases[] = {
        {"equal", "line", "line", true, true, true},
        {"other case", "LiNe", "line", false, true, false},
        {"longer piece", "lines", "line", false, false, true},
        {"shorter piece", "lin", "line", false, false, false},
        {"empty piece, empty word", "", "", true, true, true},
        {"empty piece", "", "on", false, false, false},
        {"empty word", "on", "", false, false, true},
        {"a zero inside the piece", std::string("on\0", 3), "on", false, false, true},
        {"letters only fold: @ is not `", "@", "`", false, false, false},
        {"high-bit bytes compared as they are", "\xc4", "\xe4", false, false, false},
        {"digits and signs", "1-2", "1-2", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<char[]> piece = exact_block(c.piece);
        EXPECT_EQ(c.is, string_is(piece.get(), c.piece.size(), c.word));
        EXPECT_EQ(c.ignoring_case, string_is_ignoring_case(piece.get(), c.piece.size(), c.word));
        // The cast is needed because braces do not allow a size_t variable to narrow to unsigned
        // int.
        string_reference r = {piece.get(), static_cast<unsigned int>(c.piece.size())};
        // Shares its expected value with string_is, so the two forms must agree on each piece
        // here.
        EXPECT_EQ(c.is, string_reference_is(&r, c.word));
        EXPECT_EQ(c.starts, string_reference_starts(&r, c.word));
    }
}

TEST(StringCompare, NullReferencesMatchNothing)
{
    // A null text pointer counts as no text at all. It fails even against "", whereas a
    // zero-length piece with a real pointer equals "" and starts with it.
    string_reference empty = {nullptr, 0};
    for (const char* word : {"", "on"}) {
        SCOPED_TRACE(word);
        EXPECT_FALSE(string_reference_is(nullptr, word));
        EXPECT_FALSE(string_reference_starts(nullptr, word));
        EXPECT_FALSE(string_reference_is(&empty, word));
        EXPECT_FALSE(string_reference_starts(&empty, word));
    }
}

TEST(StringTrim, LeavesOutSpacesAndTabsAtBothEnds)
{
    struct {
        const char* what;
        std::string text;
        // For blanks only, the start moves up to the end, so " \t \t" gives the empty range 4 to
        // 4, not 0 to 0.
        size_t from, to; // the trimmed text's offsets
    } const cases[] = {
        {"nothing to trim", "gzip", 0, 4},
        {"both ends", " \tgzip\t ", 2, 6},
        {"inner blanks stay", " a b ", 1, 4},
        {"only blanks", " \t \t", 4, 4},
        {"empty", "", 0, 0},
        {"other white space stays", "\r\va\n", 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<char[]> text = exact_block(c.text);
        const char* p = text.get();
        const char* end = p + c.text.size();
        // Both pointers are passed by address and moved inwards; the text itself is not copied.
        string_trim(&p, &end);
        EXPECT_EQ(c.from, static_cast<size_t>(p - text.get()));
        EXPECT_EQ(c.to, static_cast<size_t>(end - text.get()));
    }
}

// Length and content both count: "123456" fails only for having six digits against a maximum of 5.
// '/' and ':' are the neighbours of '0' and '9' in ASCII, and 0xB0 is '0' with its high bit set,
// so they probe the edges of the digit test.
TEST(StringDigits, OneToMaxDecimalDigits)
{
    struct {
        std::string text;
        size_t max;
        bool digits;
    } const cases[] = {
        {"8080", 5, true},  {"65535", 5, true}, {"123456", 5, false}, {"", 5, false},
        {"12a", 5, false},  {"-1", 5, false},   {"+1", 5, false},     {" 1", 5, false},
        {"/", 5, false},    {":", 5, false},    {"0", 1, true},       {"00", 1, false},
        {"\xb0", 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.text << "\" max " << c.max);
        std::unique_ptr<char[]> text = exact_block(c.text);
        EXPECT_EQ(c.digits, string_digits(text.get(), c.text.size(), c.max));
    }
}

// The writers of the reply texts, which the compiler also runs.
TEST(StringWrite, TextAndDecimalWithoutAZero)
{
    struct {
        // INT64_MIN is the hard case, as its magnitude, 9223372036854775808, does not fit in
        // int64_t and plain negation would overflow.
        int64_t value;
        const char* text;
    } const cases[] = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {4096, "4096"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The longest text, INT64_MIN, takes 20 characters, which leaves index 20 free for the
        // check that no zero was added.
        char out[24];
        memset(out, UNTOUCHED, sizeof out);
        size_t n = string_write_decimal(out, c.value);
        EXPECT_EQ(std::string(c.text), std::string(out, n));
        EXPECT_EQ(UNTOUCHED, out[n]);
        // Filled again so that digits left by string_write_decimal cannot make the string_write
        // checks pass.
        memset(out, UNTOUCHED, sizeof out);
        EXPECT_EQ(strlen(c.text), string_write(out, c.text));
        EXPECT_EQ(std::string(c.text), std::string(out, strlen(c.text)));
        EXPECT_EQ(UNTOUCHED, out[strlen(c.text)]);
    }
    // Compiles only if string_length can be evaluated in a constant expression; 14 letters and
    // hyphen, a colon and a space make 16, without the closing zero.
    static_assert(string_length("Content-Length: ") == 16, "counted at compile time");
}

} // namespace
