// The platform's help files: the host system's help, the HTML help of the
// install folder and the platform's glossary. (The tune window's own help,
// the host system's device help file, is ShowTuneHelp of FileDialog.h.)
#pragma once
#include <string>

#include "platform/base/wintypes.h"

class QWidget;

// Whether the platform is installed (its "Version" value can be read); a
// true answer is remembered for the process's life.
bool IsPlatformInstalled();
// The platform's folder while it is installed, else the host program's
// folder + "\system\programs"; each folder is read once and remembered.
// False when the folder is not known.
bool GetPlatformPath(std::string& path);
// Command 1: the host system's help file (data 0: its default topic, else
// that context); 4: install folder + "\System\Programs\htmlhelp.chm"; 11:
// platform folder + "\morvelglossary.chm". Other commands do nothing; a
// file name that cannot be found gives the viewer an empty name.
void ShowPlatformHelp(QWidget* owner, UINT command, UINT data);
