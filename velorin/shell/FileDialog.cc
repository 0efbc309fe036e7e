#include "velorin/shell/FileDialog.h"

#include "instlink/ui/MSConfigDlg.h"
#include "platform/base/paths.h"
#include "platform/gui/prompts.h"

bool ShowFileDialog(std::string& target, bool open, const std::string& defaultExt, const std::string& defaultName,
                    UINT flags, const std::string& filter, QWidget* owner, const std::string& initialFolder,
                    const std::string& title) {
    // The dialog starts where this machine names the folder (a Windows-style
    // path would be taken for a file name in the folder above).
    std::string path = initialFolder.empty() ? initialFolder : zx::mapPath(initialFolder);
    if (!defaultName.empty()) path = path.empty() ? defaultName : path + "/" + defaultName;
    if (!zx::gui::fileDialog(open, owner, filter, path, title, flags, defaultExt)) return false;
    target = path;
    return true;
}

void ShowTuneHelp(QWidget* owner, UINT command, UINT data) {
    if (command != 1) return;
    // Asked for help, the operator always hears back: one box when there is
    // none to show.
    std::string file;
    if (!CMSConfigDlg::GetHelpFileName(file) || file.empty()) {
        zx::gui::messageBox(owner, "The help for the tune window is not installed.", "Velorin",
                            zx::gui::MB_OK | zx::gui::MB_ICONINFORMATION);
        return;
    }
    file = zx::mapPath(file);
    if (!zx::gui::openHelp(owner, file, data))
        zx::gui::messageBox(owner, "The help file " + file + " is not installed or cannot be shown.", "Velorin",
                            zx::gui::MB_OK | zx::gui::MB_ICONINFORMATION);
}
