/*
 * Drives a 17-state acquisition handshake by table lookup, with one table for the next set point
 * and one for the next simulated read-back, each covering four modes. The mode 0 grids are copied
 * into every mode at compile time and then patched. Feeding each lookup's result into the other
 * advances the pair: in mode 0, starting from 0 and 0, the set point goes 1, 2, 3, 4, 6, 7 and
 * back to 1, with the read-back following. The two tables index their rows and columns the
 * opposite way round.
 */
#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"

// The acquisition-control state tables. Each is written out for mode 0
// ("Tune"); the other modes differ in a few entries and are derived below.

namespace {

// Both the side of each grid and the bound for lookups. It has to agree with the 17 in the array
// types below; a larger value would leave the unlisted grid entries at zero.
constexpr int kStates = kMSIOControlStates;  // 17
using Grid = uint8_t[kStates][kStates];

// clang-format off
// Next set point: row = current set point, column = current read-back.
constexpr Grid kSetPointMode0 = {
    /*  0 */ { 1,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0},
    /*  1 */ { 1,  2,  1,  1,  1,  1,  1,  1,  8,  1,  1,  1,  1,  0,  1,  1,  1},
    /*  2 */ { 2,  2,  3,  2,  2,  2,  2,  2,  8,  2,  2,  2,  2,  0,  2,  2,  2},
    /*  3 */ { 3,  3,  3,  4,  3,  3,  3,  3,  8,  3,  3,  3,  3,  0,  3,  3,  3},
    /*  4 */ { 4,  4,  4,  4,  6,  4,  4,  4,  8,  4,  4,  4,  4,  0,  4,  4,  4},
    /*  5 */ { 5,  5,  5,  5,  5,  5,  6,  6,  8,  5,  5,  5,  5,  0,  5,  5,  5},
    /*  6 */ { 6,  6,  6,  6,  6,  6,  6,  7,  8,  6,  6,  6,  6,  0,  6,  6,  6},
    /*  7 */ { 0,  1,  1,  1,  7,  7,  7,  1,  8,  7,  7,  7,  7,  0,  7,  7,  7},
    /*  8 */ { 0,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  0,  8,  8,  8},
    /*  9 */ { 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  9,  9,  9,  0,  9,  9,  9},
    /* 10 */ { 0, 10, 10, 10, 10, 10, 10, 10,  8, 10, 10, 10, 10,  0, 10, 10, 10},
    /* 11 */ { 0, 11, 11, 11, 11, 11, 11,  7,  8, 11, 11, 11, 11,  0, 11, 11, 11},
    /* 12 */ { 0, 12, 12, 12, 12, 12, 12,  7,  8, 12, 12, 12, 12,  0, 12, 12, 12},
    /* 13 */ { 0, 13, 13, 13, 13, 13, 13, 13,  8, 13, 13, 13, 13,  0, 13, 13, 13},
    /* 14 */ { 0, 14, 14, 14, 14, 14, 14, 14,  8, 14, 14, 14, 14,  0, 14, 14, 14},
    /* 15 */ { 0, 15, 15, 15, 15, 15, 15, 15,  8, 15, 15, 15, 15,  0, 15, 15, 15},
    /* 16 */ { 0, 16, 16, 16, 16, 16, 16, 16,  8, 16, 16, 16, 16,  0, 16, 16, 16},
};

// Next simulated read-back: row = current read-back, column = current set point.
constexpr Grid kReadbackMode0 = {
    /*  0 */ { 0,  1,  2,  3,  4,  5,  6,  7,  8,  0, 10, 11, 12, 13, 14, 15, 16},
    /*  1 */ { 0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /*  2 */ { 0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /*  3 */ { 0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /*  4 */ { 0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /*  5 */ { 0,  1,  2,  3,  4,  6,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /*  6 */ { 0,  1,  2,  3,  4,  6,  7,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /*  7 */ { 0,  1,  2,  3,  4,  5,  7,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /*  8 */ { 0,  0,  0,  0,  0,  0,  0,  0,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /*  9 */ { 0,  1,  1,  1,  1,  1,  1,  1,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /* 10 */ { 0,  1,  2,  3,  4,  6,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /* 11 */ { 0,  1,  2,  3,  4,  6,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /* 12 */ { 0,  1,  2,  3,  4,  6,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /* 13 */ { 0,  0,  0,  0,  0,  0,  0,  0,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /* 14 */ { 0,  1,  1,  1,  1,  1,  1,  1,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /* 15 */ { 0,  1,  1,  1,  1,  1,  1,  1,  8,  9, 10, 11, 12, 13, 14, 15, 16},
    /* 16 */ { 0,  1,  1,  1,  1,  1,  1,  1,  8,  9, 10, 11, 12, 13, 14, 15, 16},
};
// clang-format on

constexpr size_t at(int mode, int row, int col) {
    // Row-major offset without a range check: at(1, 4, 4) is 289 + 68 + 4 = 361. The row is the
    // set point in one table and the read-back in the other.
    return static_cast<size_t>(mode * kStates * kStates + row * kStates + col);
}

// The copy has to come before the patch, which would otherwise be overwritten. The patch changes
// one cell per mode: with set point and read-back both 4, mode 0 moves on to 6 while modes 1 to 3
// stay at 4.
constexpr std::array<uint8_t, 4 * 17 * 17> buildSetPointTable() {
    std::array<uint8_t, 4 * 17 * 17> t{};
    for (int m = 0; m < kMSIOAcquModes; ++m)
        for (int r = 0; r < kStates; ++r)
            for (int c = 0; c < kStates; ++c) t[at(m, r, c)] = kSetPointMode0[r][c];
    // Only in "Tune" does a block that is ready for run start on its own.
    for (int m = 1; m < kMSIOAcquModes; ++m) t[at(m, 4, 4)] = 4;
    return t;
}

// Patches follow the copy here too, and touch only columns 0 to 7, so set points 8 and up behave
// alike in every mode. For read-back 10 under set point 5, mode 0 gives 6 and the others 0; for
// read-back 11, mode 3 gives 1 instead of 6.
constexpr std::array<uint8_t, 4 * 17 * 17> buildReadbackTable() {
    std::array<uint8_t, 4 * 17 * 17> t{};
    for (int m = 0; m < kMSIOAcquModes; ++m)
        for (int r = 0; r < kStates; ++r)
            for (int c = 0; c < kStates; ++c) t[at(m, r, c)] = kReadbackMode0[r][c];
    // Outside "Tune", "Not Connected" falls back to "Initializing" under set points 0 to 7.
    for (int m = 1; m < kMSIOAcquModes; ++m)
        for (int c = 0; c <= 7; ++c) t[at(m, 10, c)] = 0;
    // In "Calibration", "Standby" and "Off" go to "Ready To Download" (0 under set point 0).
    for (int r : {11, 12})
        for (int c = 0; c <= 7; ++c) t[at(3, r, c)] = c == 0 ? 0 : 1;
    return t;
}

}  // namespace

constexpr std::array<uint8_t, 4 * 17 * 17> CMSIOControlBlock::m_sAcquControlFSM =
    buildSetPointTable();
constexpr std::array<uint8_t, 4 * 17 * 17> CMSIOControlBlock::m_sAcquControlRdbkFSM =
    buildReadbackTable();

namespace {
// Each index is checked on its own because a bad column can still give an offset inside the table:
// row 0, column 17 is the same cell as row 1, column 0.
bool inTables(int mode, int a, int b) {
    return mode >= 0 && mode < kMSIOAcquModes && a >= 0 && a < kStates && b >= 0 && b < kStates;
}
}  // namespace

// Arguments outside the tables leave the set point as it was, so an unknown read-back never causes
// a transition.
int CMSIOControlBlock::NextAcquControl(int mode, int setPoint, int readback) {
    if (!inTables(mode, setPoint, readback)) return setPoint;
    return m_sAcquControlFSM[at(mode, setPoint, readback)];
}

// Takes the read-back before the set point, the reverse of NextAcquControl; swapped arguments
// would pass the range check and read the wrong cell. Out-of-range input returns the read-back
// unchanged.
int CMSIOControlBlock::NextAcquControlRdbk(int mode, int readback, int setPoint) {
    if (!inTables(mode, readback, setPoint)) return readback;
    return m_sAcquControlRdbkFSM[at(mode, readback, setPoint)];
}
