// The program around the windows: the Qt application object, the program's
// main window, the program's profile (its own settings file), resource
// modules (string tables, bitmaps and icons by numeric id) and the screen.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "platform/gui/dc.h"

class QWidget;

namespace zx::gui {

// Creates the QApplication when there is none (with the display of
// QT_QPA_PLATFORM; "offscreen" needs no X server). Call on the main thread.
void ensureApplication(std::string_view programName = "zorvex");

// The program's name (its profile file's name) and title (print job names).
void setProgramName(std::string_view name);
std::string programName();
void setApplicationTitle(std::string_view title);
std::string applicationTitle();

// ---- the main window -------------------------------------------------------------------
// The program's main window (its frame), once it has one; null before and
// after. Modeless windows try its keyboard shortcuts first (accel.h).
void setMainWindow(QWidget* window);
QWidget* mainWindow();

// ---- the program profile: <root>/profiles/<program>.ini ----------------------------
std::string profilePath();
int profileInt(std::string_view section, std::string_view key, int def);
bool writeProfileInt(std::string_view section, std::string_view key, int value);
std::string profileString(std::string_view section, std::string_view key, std::string_view def);
bool writeProfileString(std::string_view section, std::string_view key, std::string_view value);

// ---- resource modules ---------------------------------------------------------------
// A module is named by a string (its library's name). The current resource
// module is where texts and bitmaps are looked up when no module is named;
// the application module is the program's own.
void setResourceModule(std::string_view module);
std::string resourceModule();
void setAppModule(std::string_view module);
std::string appModule();

// Sets the current resource module for a scope and puts the previous back.
class ResourceModuleScope {
public:
    explicit ResourceModuleScope(std::string_view module);
    ~ResourceModuleScope();
    ResourceModuleScope(const ResourceModuleScope&) = delete;
    ResourceModuleScope& operator=(const ResourceModuleScope&) = delete;

private:
    std::string previous_;
};

// A picture of a module: its id and its file, a Qt resource compiled into
// the module's library (":/folder/name.png"; the text must outlive the
// process).
struct BitmapEntry {
    uint32_t id;
    const char* file;
};
// Registers (or replaces) a module's bitmaps.
void registerBitmaps(std::string_view module, std::span<const BitmapEntry> table);
// The bitmap of an id in a module; a null bitmap when unknown.
Bitmap loadBitmap(std::string_view module, uint32_t id);

// Icons: pictures of their own numbering beside the bitmaps (an icon and a
// bitmap may share an id), kept and registered the same way.
void registerIcons(std::string_view module, std::span<const BitmapEntry> table);
// The icon of an id in a module, scaled to cx x cy pixels when both are
// above 0 (else at its own size); a null bitmap when unknown.
Bitmap loadIcon(std::string_view module, uint32_t id, int cx = 0, int cy = 0);

// ---- the screen ----------------------------------------------------------------------
// The client area of a full-screen window on the primary screen (the screen
// less its panels), in pixels.
Size fullScreenSize();

}  // namespace zx::gui
