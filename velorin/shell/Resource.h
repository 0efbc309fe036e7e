// The tune program's resource ids: its strings, menus, icons, bitmaps,
// dialogs, commands and control ids. The resources themselves are readable
// tables in Resources.cc, registered under the program's module name by
// RegisterVelorinResources (the tune program calls it once at start; the
// panes call it when they are set up, so tests need nothing more).
#pragma once
#include "platform/base/wintypes.h"

// The module the program's resources are registered under.
inline constexpr const char* kVelorinResources = "Velorin";

// Registers the strings, menus, icons, bitmaps and grid definitions of the
// program (idempotent).
void RegisterVelorinResources();

// ---- strings ----------------------------------------------------------------------
constexpr UINT IDS_READBACK_LEDS = 61455;        // the read-back LED's description
constexpr UINT IDS_INSTSTATUS_TITLE = 61452;     // "Instrument Scan Status"
constexpr UINT IDS_INSTSTATUS_BANNER = 61466;    // the status dialog's banner text
constexpr UINT IDS_ESTABLISHING_COMMS = 32782;   // the tray icon's first tip

// ---- menus ------------------------------------------------------------------------
constexpr UINT IDR_TRAYMENU = 136;  // "Tray Icon Menu"

// ---- icons (16 x 16) ----------------------------------------------------------------
constexpr UINT IDI_TRAY_GREEN = 142;   // ready
constexpr UINT IDI_TRAY_YELLOW = 143;  // pumped, pumping (lit)
constexpr UINT IDI_TRAY_RED = 144;     // vent, venting, tripped
constexpr UINT IDI_TRAY_START = 503;   // before the first read-back
constexpr UINT IDI_TRAY_UNLIT = 504;   // undefined, flashing lamp unlit
constexpr UINT IDI_TRAY_BLUE = 505;

// ---- bitmaps --------------------------------------------------------------------------
constexpr UINT IDB_OPTIONS_BANNER_FILL = 162;
constexpr UINT IDB_OPTIONS_BANNER = 166;
constexpr UINT IDB_INSTSTATUS_BANNER = 507;
constexpr UINT IDB_INSTSTATUS_BANNER_FILL = 509;

// ---- dialogs ----------------------------------------------------------------------------
constexpr UINT IDD_OPTIONS = 507;     // "Tune Options"
constexpr UINT IDD_INSTSTATUS = 512;  // "Instrument Scan Status"

// ---- commands ---------------------------------------------------------------------------
constexpr UINT ID_MANUAL_TUNE = 32773;
constexpr UINT ID_INSTRUMENT_STATUS = 32774;
constexpr UINT ID_TRAY_EXIT = 32776;
constexpr UINT ID_INSTRUMENT_TUNE_CAL = 32786;
constexpr UINT ID_RESET_ZOOM = 32795;
constexpr UINT ID_VENT = 32804;
constexpr UINT ID_INLET_DIP = 32819;
constexpr UINT ID_INLET_DCI = 32820;
constexpr UINT ID_INLET_GC = 32821;
constexpr UINT ID_HARDWARE_RESET = 32822;

// ---- control ids ------------------------------------------------------------------------
constexpr UINT IDC_PEAK_LIST = 155;
constexpr UINT IDC_EXTRA_PARAMETER_LIST = 157;
constexpr UINT IDC_INSTSTATUS_LIST = 61452;
constexpr UINT IDC_READBACK_LEDS = 61454;
