/*
 * Keeps the main window's texts, menus, shortcuts and pictures in constant tables and hands them
 * to the platform's registries under one module name. The tables are tied together by command ids:
 * a command's menu row, shortcut, tool bar button and status text carry the same id.
 * CMainFrame::Create calls RegisterFrameResources first and then loads the icon, tool bar, menu
 * and shortcuts by module name and id. The tables are constant, so changes at run time go to the
 * menu that the frame has loaded.
 */
#include "velorin/shell/FrameResources.h"

#include "platform/base/strtable.h"
#include "platform/gui/accel.h"
#include "platform/gui/app.h"
#include "platform/gui/frame.h"
#include "platform/gui/menu.h"

using namespace zx::gui;

namespace {

// ---- strings ----------------------------------------------------------------------

constexpr zx::StringEntry kStrings[] = {
    {IDS_OLE_INIT_FAILED, "/"},
    {IDR_MAINFRAME, "Velorin\n\nVelorin\n\n\nVelorin.Document\nVelorin Document"},
    {IDS_IDLE_MESSAGE, "Ready"},
    {ID_INDICATOR_SPEED, "000000 bytes/sec"},
    {ID_INDICATOR_CAPS, "CAP"},
    {ID_INDICATOR_NUM, "NUM"},
    {IDS_WIZARD_TITLE, "Instrument Tuning and Calibration"},
    {IDS_NO_DEFAULT_PRINTER, "No default printer. Go to Start->Printers and Faxes to add a printer."},
    {IDS_PRINTER_ERROR, "Printer error! Re-add a printer."},
    // Commands: the status text, then the tool tip.
    {ID_INSTRUMENT_STATUS, "Show or hide the instrument scan status\nInstrument Scan Status"},
    {ID_START_ACQUIRING, "Start acquiring tune data\nStart Acquiring"},
    {ID_STOP_ACQUIRING, "Stop acquiring tune data\nStop Acquiring"},
    {ID_FILE_PRINT, "Print the tune page report\nPrint"},
    {ID_FILE_OPEN_TUNE, "Open a tune parameter file\nOpen"},
    {ID_FILE_SAVE_TUNE, "Save the tune parameters to the current tune file\nSave"},
    {ID_FILE_SAVE_AS_TUNE, "Save the tune parameters to another tune file\nSave As"},
    {ID_OPTIONS, "Change the tune options\nOptions"},
};

// ---- menu, shortcuts --------------------------------------------------------------------

constexpr MenuEntry kMainMenu[] = {
    {0, 0, "&File"},
    {1, ID_FILE_OPEN_TUNE, "&Open...\tCtrl+O"},
    {1, ID_FILE_SAVE_TUNE, "&Save\tCtrl+S"},
    {1, ID_FILE_SAVE_AS_TUNE, "Save &As..."},
    {1, 0, nullptr},
    {1, ID_START_ACQUIRING, "Start Ac&quiring"},
    {1, ID_STOP_ACQUIRING, "Stop Acq&uiring"},
    {1, 0, nullptr},
    {1, ID_FILE_PRINT, "&Print...\tCtrl+P"},
    {1, ID_FILE_PRINT_PREVIEW, "Print Pre&view"},
    {1, ID_FILE_PRINT_SETUP, "P&rint Setup..."},
    {1, ID_PRINT_REPORT, "Print &Report"},
    {1, 0, nullptr},
    {1, ID_TRAY_EXIT, "E&xit"},
    {0, 0, "&View"},
    {1, ID_VIEW_TOOLBAR, "&Toolbar"},
    {1, ID_VIEW_STATUS_BAR, "&Status Bar"},
    {1, 0, nullptr},
    {1, ID_OPTIONS, "&Options..."},
    {1, ID_INSTRUMENT_TUNE_CAL, "&Instrument Tune and Calibration..."},
    {1, ID_INSTRUMENT_STATUS, "&Instrument Scan Status...\tCtrl+I"},
    {1, ID_TRACE, "T&race"},
    {0, 0, "&Help"},
    {1, ID_HELP_CONTENTS, "Contents and &Index"},
    {1, ID_HELP_TUNE_WINDOW, "Tune Window &Help"},
    {1, 0, nullptr},
    {1, ID_APP_ABOUT, "&About Tune..."},
};

// The grids' context menus: Edit (the first item, which a double click
// runs) and, on the parameter lists, the value source of the row's member.
constexpr MenuEntry kPeakListMenu[] = {
    {0, 0, "Tune Peak List"},
    {1, ID_EDIT_CELL, "&Edit\tF2"},
};
// Per Scan and Per Method use the same command ids here as in the extra list's menu, so the
// command alone does not tell which grid it came from.
constexpr MenuEntry kParameterListMenu[] = {
    {0, 0, "Parameter List"},
    {1, ID_EDIT_CELL, "&Edit\tF2"},
    {1, ID_PER_SCAN, "Per &Scan"},
    {1, ID_PER_METHOD, "Per &Method"},
};
constexpr MenuEntry kExtraParameterListMenu[] = {
    {0, 0, "Tune Parameter List"},
    {1, ID_EDIT_CELL, "&Edit\tF2"},
    {1, ID_PER_SCAN, "Per &Scan"},
    {1, ID_PER_METHOD, "Per &Method"},
};

// These rows make the keys work; the text after the tab in a menu row only shows them, so a
// changed key must be edited in both places. Ctrl+M, the reset key and the clipboard keys have no
// menu row above. The letters are virtual key codes, so Ctrl+O matches whatever the state of Caps
// Lock.
constexpr AccelEntry kShortcuts[] = {
    {FVIRTKEY | FCONTROL, 'O', ID_FILE_OPEN_TUNE},
    {FVIRTKEY | FCONTROL, 'S', ID_FILE_SAVE_TUNE},
    {FVIRTKEY | FCONTROL, 'P', ID_FILE_PRINT},
    {FVIRTKEY | FCONTROL, 'I', ID_INSTRUMENT_STATUS},
    {FVIRTKEY | FCONTROL, 'M', ID_TOGGLE_EXTRA_LIST},
    {FVIRTKEY | FCONTROL | FALT | FSHIFT, 'R', ID_HARDWARE_RESET_KEY},
    {FVIRTKEY | FCONTROL, 'C', ID_EDIT_COPY},
    {FVIRTKEY | FCONTROL, VK_INSERT, ID_EDIT_COPY},
    {FVIRTKEY | FCONTROL, 'X', ID_EDIT_CUT},
    {FVIRTKEY | FSHIFT, VK_DELETE, ID_EDIT_CUT},
    {FVIRTKEY | FCONTROL, 'V', ID_EDIT_PASTE},
    {FVIRTKEY | FSHIFT, VK_INSERT, ID_EDIT_PASTE},
};

// ---- pictures: velorin/shell/res, compiled into the library -------------------------------

constexpr UINT kToolBarItems[] = {ID_INSTRUMENT_STATUS, ID_SEPARATOR, ID_START_ACQUIRING, ID_STOP_ACQUIRING,
                                  ID_SEPARATOR,         ID_FILE_PRINT};

// The idle light swells and falls back: its second picture shows twice.
constexpr const char* kIdleFrames[] = {":/velorin/shell/idle-0.png", ":/velorin/shell/idle-1.png",
                                       ":/velorin/shell/idle-2.png", ":/velorin/shell/idle-1.png"};
constexpr const char* kAcquiringFrames[] = {
    ":/velorin/shell/acquiring-0.png", ":/velorin/shell/acquiring-1.png", ":/velorin/shell/acquiring-2.png",
    ":/velorin/shell/acquiring-3.png", ":/velorin/shell/acquiring-4.png", ":/velorin/shell/acquiring-5.png",
    ":/velorin/shell/acquiring-6.png", ":/velorin/shell/acquiring-7.png"};

// The prefix :/ names Qt resources built into the binary, so a renamed picture needs its new name
// here and in the resource list.
constexpr BitmapEntry kBitmaps[] = {
    {IDB_PANE_SEPARATOR, ":/velorin/shell/pane-separator.png"},
    {IDB_SEPARATOR_LINE, ":/velorin/shell/separator-line.png"},
    {IDB_HEADER_BACKGROUND, ":/velorin/shell/header-background.png"},
    {IDB_HEADER_LC, ":/velorin/shell/header-lc.png"},
    {IDB_HEADER_GC, ":/velorin/shell/header-gc.png"},
};

constexpr BitmapEntry kIcons[] = {{IDR_MAINFRAME, ":/velorin/shell/velorin.png"}};

}  // namespace

void RegisterFrameResources() {
    // The initialiser runs the registrations on the first call only, and C++ makes a second thread
    // wait until they are done. A throw would leave the static unset, and the next call would
    // start again from the strings.
    static const bool registered = [] {
        // The speed text has the shape that UpdateTransferSpeed writes later, six digits with
        // leading zeros: a rate of 1234 shows as 001234 bytes/sec.
        zx::registerStrings(kVelorinFrameResources, kStrings);
        // CMainFrame::OnInitMenu deletes and renames items by command id, not by position, so rows
        // can move but must keep their ids.
        registerMenu(kVelorinFrameResources, IDR_MAINFRAME, kMainMenu);
        registerMenu(kVelorinFrameResources, IDR_PEAK_LIST_MENU, kPeakListMenu);
        registerMenu(kVelorinFrameResources, IDR_PARAMETER_LIST_MENU, kParameterListMenu);
        registerMenu(kVelorinFrameResources, IDR_EXTRA_PARAMETER_LIST_MENU, kExtraParameterListMenu);
        registerAccelerators(kVelorinFrameResources, IDR_MAINFRAME, kShortcuts);
        // The status button stands at index 0 with a separator after it. When the tune view mode
        // is above 1, CMainFrame::Create deletes index 0, finds the separator moved to that index
        // and deletes it too, so the two must stay adjacent.
        registerToolBar(kVelorinFrameResources, IDR_MAINFRAME,
                        ToolBarResource{16, 15, ":/velorin/shell/toolbar.png", kToolBarItems});
        registerAnimation(kVelorinFrameResources, IDR_ANIM_IDLE, AnimationResource{kIdleFrames, 250});
        registerAnimation(kVelorinFrameResources, IDR_ANIM_ACQUIRING, AnimationResource{kAcquiringFrames, 100});
        registerBitmaps(kVelorinFrameResources, kBitmaps);
        registerIcons(kVelorinFrameResources, kIcons);
        return true;
    }();
    (void)registered;
}
