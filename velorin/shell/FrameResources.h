// The resources of the tune program's main window and view: the main menu,
// the grids' context menus, the shortcuts, the tool bar, the activity animations, the view's
// background bitmaps and their texts. They are readable tables in
// FrameResources.cc (the pictures are files in res/, compiled into the
// library as Qt resources), registered under their own module name by
// RegisterFrameResources (idempotent).
#pragma once
#include "velorin/shell/Resource.h"

inline constexpr const char* kVelorinFrameResources = "VelorinFrame";

void RegisterFrameResources();

// ---- strings ----------------------------------------------------------------------
constexpr UINT IDS_OLE_INIT_FAILED = 100;       // "/"
constexpr UINT IDR_MAINFRAME = 128;               // the document string, menu, tool bar, shortcuts, icon
constexpr UINT IDS_IDLE_MESSAGE = 57345;          // "Ready"
constexpr UINT ID_INDICATOR_SPEED = 59376;        // "000000 bytes/sec"
constexpr UINT IDS_WIZARD_TITLE = 61458;          // "Instrument Tuning and Calibration"
constexpr UINT IDS_NO_DEFAULT_PRINTER = 61510;
constexpr UINT IDS_PRINTER_ERROR = 61511;

// ---- the grids' context menus: a grid shows the menu of its control id -------------------
constexpr UINT IDR_PEAK_LIST_MENU = IDC_PEAK_LIST;                        // 155
constexpr UINT IDR_PARAMETER_LIST_MENU = 156;
constexpr UINT IDR_EXTRA_PARAMETER_LIST_MENU = IDC_EXTRA_PARAMETER_LIST;  // 157

// ---- animations and bitmaps -----------------------------------------------------------
constexpr UINT IDR_ANIM_IDLE = 139;
constexpr UINT IDR_ANIM_ACQUIRING = 141;
constexpr UINT IDB_PANE_SEPARATOR = 169;  // its height separates the upper panes from the peak list
constexpr UINT IDB_SEPARATOR_LINE = 170;
constexpr UINT IDB_HEADER_BACKGROUND = 171;
constexpr UINT IDB_HEADER_LC = 172;
constexpr UINT IDB_HEADER_GC = 182;

// ---- commands ---------------------------------------------------------------------------
constexpr UINT ID_SINGLE_STEP = 32777;
constexpr UINT ID_UPLOAD_NEXT = 32778;
constexpr UINT ID_DOWNLOAD_NEXT = 32779;
constexpr UINT ID_FILE_OPEN_TUNE = 32780;
constexpr UINT ID_FILE_SAVE_AS_TUNE = 32781;
constexpr UINT ID_OPTIONS = 32775;
constexpr UINT ID_START_ACQUIRING = 32789;
constexpr UINT ID_STOP_ACQUIRING = 32790;
constexpr UINT ID_FILE_SAVE_TUNE = 32793;
constexpr UINT ID_TOGGLE_EXTRA_LIST = 32794;
constexpr UINT ID_EDIT_CELL = 32796;
constexpr UINT ID_PER_METHOD = 32799;
constexpr UINT ID_PER_SCAN = 32800;
constexpr UINT ID_HELP_TUNE_WINDOW = 32806;
constexpr UINT ID_HELP_CONTENTS = 32807;
constexpr UINT ID_PLATFORM_HELP = 32808;
constexpr UINT ID_PLATFORM_GLOSSARY = 32809;
constexpr UINT ID_PLATFORM_HTMLHELP = 32810;
constexpr UINT ID_TRACE = 32813;
constexpr UINT ID_HARDWARE_RESET_KEY = 32823;
constexpr UINT ID_OPTIONS_HIDDEN = 32824;
constexpr UINT ID_MENU_ENGINEER_ITEM = 32825;
constexpr UINT ID_PRINT_REPORT = 32828;
constexpr UINT ID_FILE_PRINT_SETUP = 57606;
constexpr UINT ID_FILE_PRINT = 57607;
constexpr UINT ID_FILE_PRINT_DIRECT = 57608;
constexpr UINT ID_FILE_PRINT_PREVIEW = 57609;
constexpr UINT ID_EDIT_COPY = 57634;
constexpr UINT ID_EDIT_CUT = 57635;
constexpr UINT ID_EDIT_PASTE = 57637;
constexpr UINT ID_APP_ABOUT = 57664;
constexpr UINT ID_APP_EXIT = 57665;
constexpr UINT ID_VIEW_TOOLBAR = 59392;
constexpr UINT ID_VIEW_STATUS_BAR = 59393;

// ---- control ids ------------------------------------------------------------------------
constexpr UINT IDC_NAVBAR = 1033;
constexpr UINT IDC_ANIMATION = 59393;  // the framework's status bar id, as the animation is made
