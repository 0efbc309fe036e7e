// The status display control: a group box titled with the instrument's
// product name around one line, the instrument server's status, read every
// 2000 ms. The read runs off the host's thread, so a slow or hung server
// never freezes the host's window; only one read is under way at a time.
#pragma once
#include <QWidget>
#include <memory>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/gui/window.h"

namespace statlamp {

class CStatusDlg : public zx::gui::Dialog {
public:
    enum : int { IDC_STATUS = 201, IDC_GROUP = 202 };
    static constexpr UINT kPollTimer = 100;
    static constexpr UINT kPollMs = 2000;
    static constexpr const char* kAwaiting = "Awaiting connection...";
    static constexpr const char* kUnavailable = "Unavailable";

    explicit CStatusDlg(QWidget* parent);
    ~CStatusDlg() override;

    // Starts a read of the server's status (the line changes when it ends).
    void UpdateStatus();
    std::string StatusLine() const;

    bool OnInitDialog() override;
    void OnTimer(UINT id) override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnDestroy() override;
    // A child of the control: Enter and Escape do not end it.
    void OnOK() override {}
    void OnCancel() override {}

private:
    struct Poll;
    void ShowStatus(const std::string& text);

    UINT m_nTimer = 0;
    std::shared_ptr<Poll> m_poll;
};

// Reads under way in this process (the module stays loaded while any runs).
int pollsInFlight();

// The control's window: hosts the status dialog at its own size.
class CStatlampCtrl : public QWidget {
public:
    explicit CStatlampCtrl(QWidget* parent = nullptr);
    // Builds the status dialog; -1 when that fails.
    int OnCreate();
    void OnResetState();
    // The about box "About Statlamp Control" (modal over parent).
    static void AboutBox(QWidget* parent);
    CStatusDlg* StatusDialog() const { return m_pStatusDlg; }

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    CStatusDlg* m_pStatusDlg = nullptr;  // a child: deleted with the control
};

// The control's component object: class "Velorin.StatusControl" with the
// dispatch interface _DStatlamp (AboutBox only); a host places its window
// through IWidgetControl. Its property page "Velorin.StatlampPropPage"
// exchanges no data.
inline constexpr CLSID CLSID_Statlamp = zx::com::guid("{26162FF2-5BC8-11D3-823B-0060978EEB9C}");
inline constexpr CLSID CLSID_StatlampPropPage = zx::com::guid("{26162FF3-5BC8-11D3-823B-0060978EEB9C}");
inline constexpr IID DIID__DStatlamp = zx::com::guid("{26162FF0-5BC8-11D3-823B-0060978EEB9C}");
inline constexpr IID DIID__DStatlampEvents = zx::com::guid("{26162FF1-5BC8-11D3-823B-0060978EEB9C}");
inline constexpr GUID LIBID_STATLAMPLib = zx::com::guid("{D2A822C2-5BC6-11D3-823B-0060978EEB9C}");
inline constexpr DISPID DISPID_ABOUTBOX = -552;

}  // namespace statlamp
