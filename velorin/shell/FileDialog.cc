#include "velorin/shell/FileDialog.h"

#include "instlink/ui/MSConfigDlg.h"
#include "platform/gui/prompts.h"

bool ShowFileDialog(std::string& target, bool open, const std::string& defaultExt, const std::string& defaultName,
                    UINT flags, const std::string& filter, QWidget* owner, const std::string& initialFolder,
                    const std::string& title) {
    std::string path = initialFolder;
    if (!defaultName.empty()) path = path.empty() ? defaultName : path + "/" + defaultName;
    if (!zx::gui::fileDialog(open, owner, filter, path, title, flags, defaultExt)) return false;
    target = path;
    return true;
}

void ShowTuneHelp(QWidget* owner, UINT command, UINT data) {
    std::string file;
    if (command != 1 || !CMSConfigDlg::GetHelpFileName(file)) return;
    zx::gui::openHelp(owner, file, data);
}
