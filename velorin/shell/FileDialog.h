// The tune program's file chooser and its help: what the view's file
// commands, the wizard pages and the options dialog share.
#pragma once
#include <string>

#include "platform/base/wintypes.h"

class QWidget;

// Shows an open (open true) or save file dialog titled title with the
// filter ("Name (*.ext)|*.ext||"), the system's flags (OFN_FILEMUSTEXIST,
// OFN_HIDEREADONLY of platform/gui/prompts.h) and the default extension,
// starting in initialFolder (or at it, when it names a file) with the
// default name. True only when the operator chose a file with OK: its full
// path is then in target, which is otherwise left as it was.
bool ShowFileDialog(std::string& target, bool open, const std::string& defaultExt, const std::string& defaultName,
                    UINT flags, const std::string& filter, QWidget* owner, const std::string& initialFolder,
                    const std::string& title);

// The tune window's help: the host system's device help file (registry
// value "HlpFName"); command 1 opens it at its default topic (data 0) or at
// the help context data, and says so in one box when no help file is set
// or it cannot be shown. Other commands do nothing.
void ShowTuneHelp(QWidget* owner, UINT command, UINT data);
