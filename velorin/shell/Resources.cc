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

// ---- pictures: velorin/shell/res, compiled into the library -------------------------------

// The tray's icons: one lamp in the colours of the read-back LED's states.
constexpr BitmapEntry kIcons[] = {
    {IDI_TRAY_GREEN, ":/velorin/shell/tray-green.png"}, {IDI_TRAY_YELLOW, ":/velorin/shell/tray-yellow.png"},
    {IDI_TRAY_RED, ":/velorin/shell/tray-red.png"},     {IDI_TRAY_START, ":/velorin/shell/tray-start.png"},
    {IDI_TRAY_UNLIT, ":/velorin/shell/tray-unlit.png"}, {IDI_TRAY_BLUE, ":/velorin/shell/tray-blue.png"},
};

// The dialogs' banners: light bands; the status dialog's with a spectrum at its left end.
constexpr BitmapEntry kBitmaps[] = {
    {IDB_INSTSTATUS_BANNER, ":/velorin/shell/status-banner.png"},
    {IDB_INSTSTATUS_BANNER_FILL, ":/velorin/shell/status-banner-fill.png"},
    {IDB_OPTIONS_BANNER, ":/velorin/shell/options-banner.png"},
    {IDB_OPTIONS_BANNER_FILL, ":/velorin/shell/options-banner-fill.png"},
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
