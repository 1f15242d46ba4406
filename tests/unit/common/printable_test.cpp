#include <gtest/gtest.h>

#include <string>

#include "common/printable.h"

using updater::printable;

TEST(Printable, EscapesWhatATerminalWouldObeyAndKeepsOrdinaryText) {
    struct Case {
        std::string in;
        std::string shown;
    };
    const Case cases[] = {
        {"app.bin", "app.bin"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // é and € stay
        // Clear the screen, then a fake success line.
        {"x\x1B[2J\rFlash operation successful.", "x\\x1B[2J\\x0DFlash operation successful."},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\there\nDEL\x7F", "tab\\x09here\\x0ADEL\\x7F"},
        {"\xC2\x9B"
         "31m",
         "\\xC2\\x9B31m"},  // C1 CSI written as UTF-8
        {"\x9B"
         "31m",
         "\\x9B31m"},  // a lone 8-bit CSI byte is not UTF-8
        {"half \xC3", "half \\xC3"},
        {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},  // overlong "/"
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // surrogate
        {"\xC2\xA0", "\xC2\xA0"},             // U+00A0 is no control
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.in), c.shown) << c.shown;
        EXPECT_EQ(printable(printable(c.in)), printable(c.in)) << "twice: " << c.shown;
    }
}
