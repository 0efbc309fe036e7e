// The boxes whose cause is that the instrument server does not answer: the
// link's notice of a long silence and the box of a window's command that
// failed for it. What they say holds only until the server answers again,
// so each is marked as such when it is shown, whatever its text, and the
// link closes every one still open once the server answers
// (IMSIOHelper::SilenceBoxes).
#pragma once
#include <string>

#include "platform/base/wintypes.h"

class IMSIOHelper;
class QWidget;

// Shows one such box, modal, with an OK button and the icon given
// (MB_ICON...; 0 none), owned by owner; the answer hook answers it first,
// as it does every box of the program.
void ServerSilenceBox(QWidget* owner, const std::string& text, const char* caption, UINT icon);
// Closes every such box still open, as if answered OK; answers how many.
int CloseServerSilenceBoxes();
// Has the link show its notice and close them through these (the main
// window does, for the link it speaks through).
void InstallServerSilenceBoxes(IMSIOHelper& link);
