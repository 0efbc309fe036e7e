// Window geometry records in a fixed-width, platform-neutral form: the
// settings store them as text, and the user-interface layer converts them to
// and from its own window geometry.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/base/wintypes.h"

struct POINT {
    int32_t x = 0;
    int32_t y = 0;
};

struct RECT {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// Where a top-level window sits: its show state, its minimised and maximised
// positions and its normal (restored) rectangle.
struct WINDOWPLACEMENT {
    UINT length = sizeof(WINDOWPLACEMENT);
    UINT flags = 0;
    UINT showCmd = 0;
    POINT ptMinPosition;
    POINT ptMaxPosition;
    RECT rcNormalPosition;
};

static_assert(sizeof(POINT) == 8);
static_assert(sizeof(RECT) == 16);
static_assert(sizeof(WINDOWPLACEMENT) == 44);
static_assert(offsetof(WINDOWPLACEMENT, ptMinPosition) == 12);
static_assert(offsetof(WINDOWPLACEMENT, rcNormalPosition) == 28);
