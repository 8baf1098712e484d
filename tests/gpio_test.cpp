// Tests of the gpio function's request reader, its line entries and its
// JSON writer: none touches a chip or sysfs.
#include "functions/gpio_line.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The lines of a build that lists 0, led, gpiochip1:5 and 17.
std::vector<gpio_line> lines()
{
    // The order of the entries fixes the indexes the tests expect: 0 is at index 0, led at 1,
    // gpiochip1:5 at 2 and 17 at 3. A new entry belongs at the end, or the expected indexes shift.
    std::vector<gpio_line> l(4);
    const char* entries[] = {"0", "led", "gpiochip1:5", "17"};
    for (size_t i = 0; i < l.size(); ++i)
        gpio_line_read(&l[i], entries[i]);
    // The entries are string literals, which live as long as the program, so a record that refers
    // to its entry stays valid after this function returns.
    return l;
}

// One request and its expected outcome. A taken row is judged by index and value, a refused one by
// code and text; the fields of the other outcome are fillers.
struct change_case {
    const char* what;
    // A std::string rather than a C string, so that a form can hold a zero byte; such a row gives
    // its length, 15, because the literal would otherwise end at that byte.
    std::string form; // the parameters, or "<null>" for none at all
    int code;         // 0: taken
    // Position in the list that lines() builds, not the gpio number: line=17 gives 3.
    size_t index;
    unsigned int value;
    const char* text; // the failure's text
};

// Runs each form through gpio_change_parse against the same four lines. A well-formed number that
// is not listed gives 404, while the other refusals give 400.
TEST(GpioChange, FormsAndTheirFailures)
{
    const char* MALFORMED = "malformed parameters: send line=N&value=0 or 1";
    // Also the answer for a name that is not listed: relay is neither a listed entry nor a number,
    // so it gets this text with 400, where 5 gets 404.
    const char* NOT_A_NUMBER = "line must be a decimal number of up to 6 digits";
    const char* BAD_VALUE = "value must be 0, 1, on or off";
    const change_case cases[] = {
        {"a number and 1", "line=0&value=1", 0, 0, 1, ""},
        {"value first", "value=off&line=17", 0, 3, 0, ""},
        {"leading zeros", "line=000017&value=on", 0, 3, 1, ""},
        {"a listed name", "line=led&value=0", 0, 1, 0, ""},
        {"a listed chip and offset", "line=gpiochip1:5&value=1", 0, 2, 1, ""},
        {"on alone is line 0", "on", 0, 0, 1, ""},
        {"off alone is line 0", "off", 0, 0, 0, ""},
        // a body that echo or a file wrote
        {"CR LF after the form", "line=led&value=1\r\n", 0, 1, 1, ""},
        {"LF after on", "on\n", 0, 0, 1, ""},
        {"line ends alone", "\r\n\n", 400, 0, 0, "no parameters: send line=N&value=0 or 1"},
        {"no parameters", "<null>", 400, 0, 0, "no parameters: send line=N&value=0 or 1"},
        {"empty", "", 400, 0, 0, "no parameters: send line=N&value=0 or 1"},
        {"a CR inside", "line=0\r&value=1", 400, 0, 0, NOT_A_NUMBER},
        {"a space after", "line=0&value=1 ", 400, 0, 0, BAD_VALUE},
        {"ON", "ON", 400, 0, 0, MALFORMED},
        {"onward", "onward", 400, 0, 0, MALFORMED},
        {"a trailing &", "line=0&value=1&", 400, 0, 0, MALFORMED},
        {"no =", "line", 400, 0, 0, MALFORMED},
        {"no value", "line=0", 400, 0, 0, "no value given: send line=N&value=0 or 1"},
        {"no line", "value=1", 400, 0, 0, "no line given: send line=N&value=0 or 1"},
        {"line twice", "line=0&line=0&value=1", 400, 0, 0, "line given twice"},
        {"value twice", "line=0&value=1&value=1", 400, 0, 0, "value given twice"},
        {"another parameter", "line=0&value=1&x=1", 400, 0, 0,
         "unknown parameter: only line and value are taken"},
        {"a name not listed", "line=relay&value=1", 400, 0, 0, NOT_A_NUMBER},
        {"a listed name in another case", "line=LED&value=1", 400, 0, 0, NOT_A_NUMBER},
        {"a name's prefix", "line=le&value=1", 400, 0, 0, NOT_A_NUMBER},
        {"7 digits", "line=1234567&value=1", 400, 0, 0, NOT_A_NUMBER},
        {"an empty line", "line=&value=1", 400, 0, 0, NOT_A_NUMBER},
        {"value 2", "line=0&value=2", 400, 0, 0, BAD_VALUE},
        {"an empty value", "line=0&value=", 400, 0, 0, BAD_VALUE},
        {"a number not listed", "line=5&value=1", 404, 0, 0,
         "gpio 5 is not one of the lines this server drives"},
        {"the largest number", "line=999999&value=1", 404, 0, 0,
         "gpio 999999 is not one of the lines this server drives"},
        // the number of a listed chip and offset is no listed number
        {"a chip's offset as a number", "line=5&value=0", 404, 0, 0,
         "gpio 5 is not one of the lines this server drives"},
        {"a zero byte", std::string("line=0\0&value=1", 15), 400, 0, 0, NOT_A_NUMBER},
        {"a high-bit byte", "line=\xff&value=1", 400, 0, 0, NOT_A_NUMBER},
        // the parts taken as sent, in order: the first fault found is the answer
        {"an escape is not decoded", "line=%30&value=1", 400, 0, 0, NOT_A_NUMBER},
        {"a plus is not a space", "line=0&value=+1", 400, 0, 0, BAD_VALUE},
        {"an empty part", "line=0&&value=1", 400, 0, 0, MALFORMED},
        {"a second =", "line=0=1&value=1", 400, 0, 0, NOT_A_NUMBER},
        {"an empty name", "=1", 400, 0, 0, "unknown parameter: only line and value are taken"},
        {"a bad line before another parameter", "line=x&x=1", 400, 0, 0, NOT_A_NUMBER},
        {"another parameter before a bad line", "x=1&line=x", 400, 0, 0,
         "unknown parameter: only line and value are taken"},
    };
    std::vector<gpio_line> listed = lines();
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.what);
        // the form at the end of a block of its own size, so that a read
        // beyond it is caught by the sanitizers
        std::vector<char> block(c.form.begin(), c.form.end());
        string_reference form = {block.data(), static_cast<unsigned int>(block.size())};
        // 99 is neither an index of the four lines nor a value of 0 or 1, so a taken form whose
        // fields were left unset fails the checks below.
        gpio_change change = {99, 99};
        // The marker text shows whether a successful parse wrote to the failure record.
        gpio_failure f = {0, "unchanged"};
        // A null form and an empty one are separate cases with the same answer, so the null one
        // needs a marker string of its own.
        bool taken = gpio_change_parse(c.form == "<null>" ? nullptr : &form, listed.data(),
                                       listed.size(), &change, &f);
        EXPECT_EQ(c.code == 0, taken);
        if (taken) {
            EXPECT_EQ(c.index, change.index);
            EXPECT_EQ(c.value, change.value);
            EXPECT_STREQ("unchanged", f.text);
        } else {
            EXPECT_EQ(c.code, f.code);
            EXPECT_STREQ(c.text, f.text);
        }
    }
}

// Digits alone make a numbered entry, a chip with an offset sets neither flag, and other text is a
// name, even 17a, which starts with digits.
TEST(GpioLine, EntryForms)
{
    struct {
        const char* entry;
        bool numbered;
        bool named;
        unsigned int number;
    } cases[] = {
        {"0", true, false, 0},
        {"17", true, false, 17},
        {"999999", true, false, 999999},
        {"007", true, false, 7},
        {"gpiochip1:5", false, false, 0},
        {"gpiochip15:63", false, false, 0},
        {"led-red", false, true, 0},
        {"relay.2_a", false, true, 0},
        {"17a", false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        gpio_line l;
        // The non-zero fill makes a field that gpio_line_read forgets to set fail the checks
        // below, which expect values such as -1, false and 0.
        memset(&l, 0x5a, sizeof l); // whatever was there before
        gpio_line_read(&l, c.entry);
        // The entry is kept as written: 007 stays 007 here, while its number becomes 7.
        EXPECT_EQ(c.entry, l.entry);
        EXPECT_EQ(c.numbered, l.numbered);
        EXPECT_EQ(c.named, l.named);
        // The number is checked for numbered entries only; the 0 in the other rows is a filler.
        if (c.numbered) {
            EXPECT_EQ(c.number, l.number);
        }
        EXPECT_EQ(-1, l.chip);
        EXPECT_EQ(-1, l.request);
        EXPECT_EQ(-1, l.value_file);
        EXPECT_FALSE(l.held_once);
        EXPECT_FALSE(l.armed);
        EXPECT_STREQ("", l.chip_name); // found when first asked for
        EXPECT_EQ(0u, l.parent);
    }
}

TEST(GpioFailure, TextCutShortToFit)
{
    gpio_failure f;
    // The fixed words take 20 characters, so the whole message has 320. The length check below
    // needs a message that fills the buffer, so a text field of more than 321 bytes would need a
    // longer string here.
    std::string held(300, 'x');
    EXPECT_FALSE(gpio_fail(&f, 409, "gpio %s is held by %s", "led", held.c_str()));
    EXPECT_EQ(409, f.code);
    // The cut text uses the whole buffer except the last byte, which is left for the terminating
    // zero.
    EXPECT_EQ(sizeof f.text - 1, strlen(f.text));
    EXPECT_EQ(0, strncmp(f.text, "gpio led is held by xxx", 23));
}

} // namespace
