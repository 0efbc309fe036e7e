#include "velorin/shell/Resource.h"

#include "platform/base/strtable.h"
#include "platform/gui/app.h"
#include "platform/gui/menu.h"
#include "widgetry/core/GridDefinitions.h"

using namespace zx::gui;

namespace {

// ---- strings ----------------------------------------------------------------------

constexpr zx::StringEntry kStrings[] = {
    {IDS_ESTABLISHING_COMMS, "Establishing instrument comms..."},
    {IDS_INSTSTATUS_TITLE, "Instrument Scan Status"},
    // One LED of ten states, the ninth current: per state its text, lamp mode
    // (0 off, 1 on, 2 flashing) and colour.
    {IDS_READBACK_LEDS,
     "1|10|9|"
     "Vent|1|2|"
     "Pumping|2|5|"
     "Venting|1|2|"
     "Pumped|1|5|"
     "Tripped|1|2|"
     "Undefined|0|2|"
     "Trip|1|2|"
     "Undefined|0|2|"
     "Ready|1|0|"
     "Establishing instrument comms...|0|2||"},
    {IDS_INSTSTATUS_BANNER, "Contains the latest scan index information of the currently monitored scan event."},
};

// ---- menus ------------------------------------------------------------------------

constexpr MenuEntry kTrayMenu[] = {
    {0, 0, "Tray Icon Menu"},
    {1, ID_MANUAL_TUNE, "Manual &Tune..."},
    {1, ID_INSTRUMENT_TUNE_CAL, "&Instrument Tune and Calibration..."},
    {1, 0, "Inlet &Configuration"},
    {2, ID_INLET_GC, "&GC"},
    {2, ID_INLET_DCI, "&DCI"},
    {2, ID_INLET_DIP, "D&IP"},
    {1, ID_VENT, "&Vent"},
    {1, ID_HARDWARE_RESET, "&Hardware Reset"},
    {1, 0, nullptr},
    {1, ID_TRAY_EXIT, "E&xit"},
};

// ---- icons: one lamp in the colours of the read-back LED's states -------------------------

// The lamp; "o" takes the colour of each icon.
#define LAMP_ROWS \
    "                ", \
    "     ......     ", \
    "   ..oooooo..   ", \
    "  .oooooooooo.  ", \
    "  .oo++oooooo.  ", \
    " .oo++oooooooo. ", \
    " .oo+ooooooooo. ", \
    " .oooooooooooo. ", \
    " .oooooooooooo. ", \
    " .oooooooooooo. ", \
    " .oooooooooooo. ", \
    "  .oooooooooo.  ", \
    "  .oooooooooo.  ", \
    "   ..oooooo..   ", \
    "     ......     ", \
    "                "

// 142: ready
const char* const kIconGreen[] = {"16 16 4 1", "  c None", ". c #303030", "o c #00C800", "+ c #FFFFFF",
                                  LAMP_ROWS};

// 143: pumped, and pumping while its lamp is lit
const char* const kIconYellow[] = {"16 16 4 1", "  c None", ". c #303030", "o c #F0C800", "+ c #FFFFFF",
                                  LAMP_ROWS};

// 144: vent, venting, tripped
const char* const kIconRed[] = {"16 16 4 1", "  c None", ". c #303030", "o c #E00000", "+ c #FFFFFF",
                                  LAMP_ROWS};

// 503: before the first read-back
const char* const kIconStart[] = {"16 16 4 1", "  c None", ". c #303030", "o c #A8A8C8", "+ c #FFFFFF",
                                  LAMP_ROWS};

// 504: undefined, or a flashing lamp while it is dark
const char* const kIconUnlit[] = {"16 16 4 1", "  c None", ". c #303030", "o c #909090", "+ c #FFFFFF",
                                  LAMP_ROWS};

// 505: the blue lamps
const char* const kIconBlue[] = {"16 16 4 1", "  c None", ". c #303030", "o c #0078F0", "+ c #FFFFFF",
                                  LAMP_ROWS};

#undef LAMP_ROWS

const BitmapEntry kIcons[] = {
    {IDI_TRAY_GREEN, kIconGreen}, {IDI_TRAY_YELLOW, kIconYellow}, {IDI_TRAY_RED, kIconRed},
    {IDI_TRAY_START, kIconStart}, {IDI_TRAY_UNLIT, kIconUnlit},   {IDI_TRAY_BLUE, kIconBlue},
};

// ---- banner bitmaps: light bands; the status dialog's with a spectrum at its left end -------------

const char* const kStatusBannerFill[] = {
    "8 52 9 1",
    "a c #FFFFFF",
    "b c #F7FAFD",
    "c c #EFF5FB",
    "d c #E7F0F9",
    "e c #DFEAF6",
    "f c #D7E5F4",
    "g c #CFE0F2",
    "h c #C7DBF0",
    "z c #4070A0",
    "aaaaaaaa",
    "aaaaaaaa",
    "aaaaaaaa",
    "aaaaaaaa",
    "aaaaaaaa",
    "aaaaaaaa",
    "aaaaaaaa",
    "bbbbbbbb",
    "bbbbbbbb",
    "bbbbbbbb",
    "bbbbbbbb",
    "bbbbbbbb",
    "bbbbbbbb",
    "cccccccc",
    "cccccccc",
    "cccccccc",
    "cccccccc",
    "cccccccc",
    "cccccccc",
    "dddddddd",
    "dddddddd",
    "dddddddd",
    "dddddddd",
    "dddddddd",
    "dddddddd",
    "eeeeeeee",
    "eeeeeeee",
    "eeeeeeee",
    "eeeeeeee",
    "eeeeeeee",
    "eeeeeeee",
    "eeeeeeee",
    "ffffffff",
    "ffffffff",
    "ffffffff",
    "ffffffff",
    "ffffffff",
    "ffffffff",
    "gggggggg",
    "gggggggg",
    "gggggggg",
    "gggggggg",
    "gggggggg",
    "gggggggg",
    "hhhhhhhh",
    "hhhhhhhh",
    "hhhhhhhh",
    "hhhhhhhh",
    "hhhhhhhh",
    "hhhhhhhh",
    "zzzzzzzz",
    "zzzzzzzz",
};

const char* const kStatusBanner[] = {
    "40 52 11 1",
    "a c #FFFFFF",
    "b c #F7FAFD",
    "c c #EFF5FB",
    "d c #E7F0F9",
    "e c #DFEAF6",
    "f c #D7E5F4",
    "g c #CFE0F2",
    "h c #C7DBF0",
    "z c #4070A0",
    "p c #1F5FA0",
    "q c #9DBFE2",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "aaaaaaaaaaaaaaaaaaaapaaaaaaaaaaaaaaaaaaa",
    "bbbbbbbbbbbbbbbbbbbbpbbbbbbbbbbbbbbbbbbb",
    "bbbbbbbbbbbbbbbbbbbbpbbbbbbbbbbbbbbbbbbb",
    "bbbbbbbbbbbbbbbbbbbpppbbbbbbbbbbbbbbbbbb",
    "bbbbbbbbbbbbbbbbbbbpqpbbbbbbbbbbbbbbbbbb",
    "bbbbbbbbbbbbbbbbbbbpqpbbbbbbbbbbbbbbbbbb",
    "bbbbbbbbbbbbbbbbbbbpqpbbbbbbbbbbbbbbbbbb",
    "cccccccccccccccccccpqpcccccccccccccccccc",
    "cccccccccccccccccccpqpcccccccccccccccccc",
    "cccccccccccccccccccpqpcccccccccccccccccc",
    "ccccccccccccccccccppqppccccccccccccccccc",
    "ccccccccccccccccccpqqqpccccccccccccccccc",
    "ccccccccccccccccccpqqqpccccccccccccccccc",
    "ddddddddddddddddddpqqqpddddddddddddddddd",
    "ddddddddddddddddddpqqqpddddddddddddddddd",
    "ddddddddddddddddddpqqqpddddddddddddddddd",
    "ddddddddddddddddddpqqqpddddddddddddddddd",
    "ddddddddddddddddddpqqqpddddddddddddddddd",
    "ddddddddddddddddddpqqqpddddddddddddddddd",
    "eeeeeeeeeeeeeeeeeppqqqppeeeeeeeeeeeeeeee",
    "eeeeeeeeeeeeeeeeepqqqqqpeeeeeeeeeeeeeeee",
    "eeeeeeeeeeeeeeeeepqqqqqpeeeeeeeeeeeeeeee",
    "eeeeeeeeepeeeeeeepqqqqqpeeeeeeeeeeeeeeee",
    "eeeeeeeeepeeeeeeepqqqqqpeeeeeeeeeeeeeeee",
    "eeeeeeeepppeeeeeepqqqqqpeeeeeeeeeeeeeeee",
    "eeeeeeeepqpeeeeeepqqqqqpeeeeeeeeeeeeeeee",
    "ffffffffpqpffffffpqqqqqpffffffffffffffff",
    "ffffffffpqpffffffpqqqqqpffffffffffffffff",
    "fffffffppqppffffppqqqqqppffffffpffffffff",
    "fffffffpqqqpffffpqqqqqqqpfffffpppfffffff",
    "fffffffpqqqpffffpqqqqqqqpfffffpqpfffffff",
    "fffffffpqqqpffffpqqqqqqqpfffffpqpfffffff",
    "gggggggpqqqpggggpqqqqqqqpgggggpqpggggggg",
    "ggggggppqqqppggppqqqqqqqpggggppqppgggggg",
    "ggggggpqqqqqpggpqqqqqqqqppgggpqqqpgggggg",
    "ggggggpqqqqqppgpqqqqqqqqqpgggpqqqpgggggg",
    "ggggggpqqqqqqpppqqqqqqqqqpggppqqqppggggg",
    "gggggppqqqqqqqqqqqqqqqqqqppppqqqqqpggggg",
    "hhhhhpqqqqqqqqqqqqqqqqqqqqqqqqqqqqpphhhh",
    "hhhhppqqqqqqqqqqqqqqqqqqqqqqqqqqqqqpphhh",
    "hpppppppppppppppppppppppppppppppppppppph",
    "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh",
    "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh",
    "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh",
    "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
    "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
};

const char* const kOptionsBannerFill[] = {
    "8 56 9 1",
    "a c #FFFFFF",
    "b c #F7FAFD",
    "c c #EFF5FB",
    "d c #E7F0F9",
    "e c #DFEAF6",
    "f c #D7E5F4",
    "g c #CFE0F2",
    "h c #C7DBF0",
    "z c #4070A0",
    "aaaaaaaa",
    "aaaaaaaa",
    "aaaaaaaa",
    "aaaaaaaa",
    "aaaaaaaa",
    "aaaaaaaa",
    "aaaaaaaa",
    "bbbbbbbb",
    "bbbbbbbb",
    "bbbbbbbb",
    "bbbbbbbb",
    "bbbbbbbb",
    "bbbbbbbb",
    "bbbbbbbb",
    "cccccccc",
    "cccccccc",
    "cccccccc",
    "cccccccc",
    "cccccccc",
    "cccccccc",
    "cccccccc",
    "dddddddd",
    "dddddddd",
    "dddddddd",
    "dddddddd",
    "dddddddd",
    "dddddddd",
    "eeeeeeee",
    "eeeeeeee",
    "eeeeeeee",
    "eeeeeeee",
    "eeeeeeee",
    "eeeeeeee",
    "eeeeeeee",
    "ffffffff",
    "ffffffff",
    "ffffffff",
    "ffffffff",
    "ffffffff",
    "ffffffff",
    "ffffffff",
    "gggggggg",
    "gggggggg",
    "gggggggg",
    "gggggggg",
    "gggggggg",
    "gggggggg",
    "gggggggg",
    "hhhhhhhh",
    "hhhhhhhh",
    "hhhhhhhh",
    "hhhhhhhh",
    "hhhhhhhh",
    "hhhhhhhh",
    "zzzzzzzz",
    "zzzzzzzz",
};

const char* const kOptionsBanner[] = {
    "16 56 9 1",
    "a c #FFFFFF",
    "b c #F7FAFD",
    "c c #EFF5FB",
    "d c #E7F0F9",
    "e c #DFEAF6",
    "f c #D7E5F4",
    "g c #CFE0F2",
    "h c #C7DBF0",
    "z c #4070A0",
    "aaaaaaaaaaaaaaaa",
    "aaaaaaaaaaaaaaaa",
    "aaaaaaaaaaaaaaaa",
    "aaaaaaaaaaaaaaaa",
    "aaaaaaaaaaaaaaaa",
    "aaaaaaaaaaaaaaaa",
    "aaaaaaaaaaaaaaaa",
    "bbbbbbbbbbbbbbbb",
    "bbbbbbbbbbbbbbbb",
    "bbbbbbbbbbbbbbbb",
    "bbbbbbbbbbbbbbbb",
    "bbbbbbbbbbbbbbbb",
    "bbbbbbbbbbbbbbbb",
    "bbbbbbbbbbbbbbbb",
    "cccccccccccccccc",
    "cccccccccccccccc",
    "cccccccccccccccc",
    "cccccccccccccccc",
    "cccccccccccccccc",
    "cccccccccccccccc",
    "cccccccccccccccc",
    "dddddddddddddddd",
    "dddddddddddddddd",
    "dddddddddddddddd",
    "dddddddddddddddd",
    "dddddddddddddddd",
    "dddddddddddddddd",
    "eeeeeeeeeeeeeeee",
    "eeeeeeeeeeeeeeee",
    "eeeeeeeeeeeeeeee",
    "eeeeeeeeeeeeeeee",
    "eeeeeeeeeeeeeeee",
    "eeeeeeeeeeeeeeee",
    "eeeeeeeeeeeeeeee",
    "ffffffffffffffff",
    "ffffffffffffffff",
    "ffffffffffffffff",
    "ffffffffffffffff",
    "ffffffffffffffff",
    "ffffffffffffffff",
    "ffffffffffffffff",
    "gggggggggggggggg",
    "gggggggggggggggg",
    "gggggggggggggggg",
    "gggggggggggggggg",
    "gggggggggggggggg",
    "gggggggggggggggg",
    "gggggggggggggggg",
    "hhhhhhhhhhhhhhhh",
    "hhhhhhhhhhhhhhhh",
    "hhhhhhhhhhhhhhhh",
    "hhhhhhhhhhhhhhhh",
    "hhhhhhhhhhhhhhhh",
    "hhhhhhhhhhhhhhhh",
    "zzzzzzzzzzzzzzzz",
    "zzzzzzzzzzzzzzzz",
};

const BitmapEntry kBitmaps[] = {
    {IDB_INSTSTATUS_BANNER, kStatusBanner},
    {IDB_INSTSTATUS_BANNER_FILL, kStatusBannerFill},
    {IDB_OPTIONS_BANNER, kOptionsBanner},
    {IDB_OPTIONS_BANNER_FILL, kOptionsBannerFill},
};

}  // namespace

void RegisterVelorinResources() {
    static const bool registered = [] {
        zx::registerStrings(kVelorinResources, kStrings);
        registerMenu(kVelorinResources, IDR_TRAYMENU, kTrayMenu);
        registerIcons(kVelorinResources, kIcons);
        registerBitmaps(kVelorinResources, kBitmaps);
        zx::widgetry::RegisterGridDefinitions(kVelorinResources);
        return true;
    }();
    (void)registered;
}
