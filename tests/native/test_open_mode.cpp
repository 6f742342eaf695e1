/*
 * Tests two mode-string parsers. parse_open_mode returns open flags and an append flag, and
 * parse_fd_mode returns only whether the mode appends. Every good row is run through both, so they
 * must agree on append. Every bad row must make each parser throw std::invalid_argument with the
 * same message.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/open_mode.h"

namespace quillmoss {
namespace {

struct ModeRow {
    const char *mode;
    int flags;
    bool append;
};

class OpenModeTable : public ::testing::TestWithParam<ModeRow> {};

TEST_P(OpenModeTable, PathFlagsAndAppend) {
    const ModeRow &row = GetParam();
    OpenMode parsed = parse_open_mode(row.mode);
    // Expected flags are compared as raw integers taken from the table.
    EXPECT_EQ(parsed.open_flags, row.flags) << row.mode;
    EXPECT_EQ(parsed.append, row.append) << row.mode;
    EXPECT_EQ(parse_fd_mode(row.mode), row.append) << row.mode;
}

// Letters may repeat and come in any order: "+r" matches "r+" and "rrbbq" gives the flags of "r".
// A later letter can override an earlier one: "rw" matches "w", "rx" matches "x", and "ra" and
// "xa" match "a". "wa" keeps the flags of "w" but sets append.
INSTANTIATE_TEST_SUITE_P(Modes, OpenModeTable,
                         ::testing::Values(ModeRow{"r", 0, false}, ModeRow{"rb", 0, false},
                                           ModeRow{"rt", 0, false}, ModeRow{"r+", 2, false},
                                           ModeRow{"rb+", 2, false}, ModeRow{"+r", 2, false},
                                           ModeRow{"w", 0x241, false}, ModeRow{"wb", 0x241, false},
                                           ModeRow{"w+", 0x242, false}, ModeRow{"a", 0x441, true},
                                           ModeRow{"ab", 0x441, true}, ModeRow{"a+", 0x442, true},
                                           ModeRow{"x", 0xC1, false}, ModeRow{"x+", 0xC2, false},
                                           ModeRow{"xa", 0x441, true}, ModeRow{"rx", 0xC1, false},
                                           ModeRow{"rw", 0x241, false}, ModeRow{"wa", 0x241, true},
                                           ModeRow{"ra", 0x441, true}, ModeRow{"rrbbq", 0, false}));

struct BadMode {
    const char *mode;
    const char *message;
};

class BadModeTable : public ::testing::TestWithParam<BadMode> {};

TEST_P(BadModeTable, BothParsersRejectWithTheSameMessage) {
    const BadMode &row = GetParam();
    // Each bad mode goes through both parsers in turn, so either one accepting it fails the test.
    for (int parser = 0; parser < 2; ++parser) {
        try {
            if (parser == 0) {
                parse_open_mode(row.mode);
            } else {
                parse_fd_mode(row.mode);
            }
            // Reached only when the parser returned instead of throwing.
            ADD_FAILURE() << "accepted '" << row.mode << "'";
        } catch (const std::invalid_argument &error) {
            // The exact message text must match, not just the exception type.
            EXPECT_EQ(std::string(error.what()), row.message) << row.mode;
        }
    }
}

// x combined with w is rejected in either order, even with a trailing +. An empty mode, or one
// made only of b, + or t, lacks a mode character.
INSTANTIATE_TEST_SUITE_P(Modes, BadModeTable,
                         ::testing::Values(BadMode{"xw", "Invalid mode: cannot combine x and w"},
                                           BadMode{"wx+", "Invalid mode: cannot combine x and w"},
                                           BadMode{"", "Invalid mode: missing mode character"},
                                           BadMode{"b", "Invalid mode: missing mode character"},
                                           BadMode{"+", "Invalid mode: missing mode character"},
                                           BadMode{"t", "Invalid mode: missing mode character"}));

}  // namespace
}  // namespace quillmoss
