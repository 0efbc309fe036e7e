// The edit field of the probe ramp dialog: tells its parent window when it
// gains or loses the focus and when Enter is pressed in it, by posting
// messages (wParam and lParam 0), so the parent's handling runs outside the
// field's own event processing.
#pragma once
#include <QLineEdit>

#include "platform/base/wintypes.h"

// Registered names; each ends with one blank, which belongs to the name.
inline constexpr const char* kPrEditGetFocusName = "WM_PR_EDIT_GET_FOCUS ";
inline constexpr const char* kPrEditKillFocusName = "WM_PR_EDIT_KILL_FOCUS ";
UINT WM_PR_EDIT_GET_FOCUS();
UINT WM_PR_EDIT_KILL_FOCUS();
// Enter in a field: a fixed message number, posted instead of the key.
constexpr UINT WM_PR_EDIT_ENTER = 6200;

class CPR_Edit : public QLineEdit {
public:
    explicit CPR_Edit(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    void postToParent(UINT msg);
};
