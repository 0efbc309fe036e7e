/*
 * Checks the acquisition control tables against the same behaviour written out as rules. One rule
 * function gives the next set point and the other the next read-back, and the first test compares
 * both with the table entries for modes 0 to 3 and states 0 to 16. The second test goes through
 * the lookup methods instead, including arguments outside the tables. A table entry and its rule
 * have to be changed together.
 */
#include <gtest/gtest.h>

#include "instlink/MSIOControlBlock.h"

using C = CMSIOControlBlock;

namespace {

// The server's next set point, from the rules the tables are made of.
int ruleSetPoint(int mode, int sp, int rb) {
    // The order of the tests matters: read-backs 13 and 8 are settled before the other rules, so
    // set point 4 with read-back 8 gives 8 and does not stay at 4.
    if (rb == 13) return 0;            // server failed
    if (rb == 8 && sp != 0) return 8;  // error
    if (sp == 0) return rb == 0 ? 1 : 0;
    if (sp >= 1 && sp <= 3 && rb == sp) return sp + 1;
    if (sp == 4 && rb == 4) return mode == 0 ? 6 : 4;
    if (sp == 5 && (rb == 6 || rb == 7)) return 6;
    if (sp == 6 && rb == 7) return 7;
    if (sp == 7 && (rb == 1 || rb == 2 || rb == 3 || rb == 7)) return 1;
    if (sp >= 7 && rb == 0) return 0;
    if (sp == 9 && rb <= 8) return rb;
    if ((sp == 11 || sp == 12) && rb == 7) return 7;
    return sp;
}

// The simulated instrument's next read-back.
int ruleReadback(int mode, int rb, int sp) {
    if (sp >= 8) return rb == 0 && sp == 9 ? 0 : sp;
    if (mode != 0 && rb == 10) return 0;
    if (mode == 3 && (rb == 11 || rb == 12)) return sp == 0 ? 0 : 1;
    switch (rb) {
        case 5:
            return sp == 5 ? 6 : sp;
        case 6:
            return sp == 5 ? 6 : (sp == 6 || sp == 7) ? 7 : sp;
        case 7:
            return sp == 6 ? 7 : sp;
        case 8:
        case 13:
            return 0;
        case 9:
        case 14:
        case 15:
        case 16:
            return sp == 0 ? 0 : 1;
        case 10:
        case 11:
        case 12:
            return sp == 5 ? 6 : sp;
        default:
            return sp;  // 0 to 4
    }
}

}  // namespace

TEST(AcquControlTables, MatchTheirRules) {
    for (int mode = 0; mode < 4; ++mode)
        for (int a = 0; a < 17; ++a)
            for (int b = 0; b < 17; ++b) {
                // A mode takes 17 * 17 = 289 entries, so mode 2, row 4, column 4 is entry 578 + 68
                // + 4 = 650. The row is the set point in the first table but the read-back in the
                // second.
                const size_t i = size_t(mode * 289 + a * 17 + b);
                EXPECT_EQ(C::m_sAcquControlFSM[i], ruleSetPoint(mode, a, b))
                    << "mode " << mode << " set point " << a << " read-back " << b;
                EXPECT_EQ(C::m_sAcquControlRdbkFSM[i], ruleReadback(mode, a, b))
                    << "mode " << mode << " read-back " << a << " set point " << b;
            }
}

TEST(AcquControlTables, Lookups) {
    EXPECT_EQ(C::NextAcquControl(0, 4, 4), 6);
    EXPECT_EQ(C::NextAcquControl(2, 4, 4), 4);
    for (int mode = 0; mode < 4; ++mode) {
        EXPECT_EQ(C::NextAcquControl(mode, 3, 13), 0);
        EXPECT_EQ(C::NextAcquControl(mode, 0, 5), 0);
    }
    EXPECT_EQ(C::NextAcquControlRdbk(1, 10, 3), 0);
    EXPECT_EQ(C::NextAcquControlRdbk(0, 10, 3), 3);
    // Outside the tables the state stays.
    EXPECT_EQ(C::NextAcquControl(4, 3, 3), 3);
    EXPECT_EQ(C::NextAcquControl(0, 17, 0), 17);
    EXPECT_EQ(C::NextAcquControlRdbk(-1, 5, 2), 5);
}
