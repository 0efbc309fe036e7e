// The receiver of the server's ITuneEvent calls. Advised on the server's
// tune object when the link connects, unadvised when it disconnects; the
// events arrive on the thread that advised (the user-interface thread).
//
// Rules:
//  - Seven events become registered messages posted to the program's main
//    window (the message target the link's owner sets, SetMainWindow):
//      LockDisplay             "WM_MSIO_LOCKDISPLAY"          wParam 1 lock, 0 unlock
//      UpdateCurrentScanEvent  "WM_MSIO_UPDATECURRENTSE"      0, 0
//      ReinitAndUpdateLists    "WM_MSIO_REINITANDUPDATELISTS" 0, 0
//      DisplayBaloonIcon       "WM_MSIO_TRAYBALLOONMSG"       wParam the balloon type, lParam the text
//      OnMethodChanged         "WM_MSIO_METHODCHANGED"        0, 0
//      UIMessageBox            "WM_MSIO_MSGBOX"               wParam the text
//      SetUITitle              "WM_MSIO_UITITLE"              wParam the text
//    UIMessageBox's text is also noted on the owner at once
//    (IMSIOHelper::NoteServerMessage), with or without a main window.
//    DisableSourceSaver calls the source-saver inhibit setter at once
//    (nothing is posted); PingUI does nothing.
//  - A text is a copy owned by its message: a std::u16string (its c_str()
//    is the zero-terminated UTF-16 text) that the handler takes over with
//    TakeEventText from the parameter named above, and so frees. The
//    message layer holds it as the message's payload (in lParam, which
//    for WM_MSIO_MSGBOX and WM_MSIO_UITITLE carries the same pointer as
//    wParam) and frees it when the message is dropped: no main window, the
//    window gone before the message is reached, the queue ended.
//  - Without a main window nothing is posted.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/msg/targets.h"

class IMSIOHelper;

// The names of the posted messages.
inline constexpr const char* kWM_MSIO_LOCKDISPLAY = "WM_MSIO_LOCKDISPLAY";
inline constexpr const char* kWM_MSIO_UPDATECURRENTSE = "WM_MSIO_UPDATECURRENTSE";
inline constexpr const char* kWM_MSIO_REINITANDUPDATELISTS = "WM_MSIO_REINITANDUPDATELISTS";
inline constexpr const char* kWM_MSIO_TRAYBALLOONMSG = "WM_MSIO_TRAYBALLOONMSG";
inline constexpr const char* kWM_MSIO_METHODCHANGED = "WM_MSIO_METHODCHANGED";
inline constexpr const char* kWM_MSIO_MSGBOX = "WM_MSIO_MSGBOX";
inline constexpr const char* kWM_MSIO_UITITLE = "WM_MSIO_UITITLE";

// Takes over the text a posted event message carries (the parameter that
// holds it, as an integer); null for 0.
std::unique_ptr<std::u16string> TakeEventText(uintptr_t param);

class CServerEventSink final : public IDispatch {
public:
    // owner: the link whose main window and inhibit setter the events use.
    explicit CServerEventSink(IMSIOHelper* owner);

    // Subscribes to the server object's ITuneEvent connection point; true
    // when the last step taken answered S_OK. A point found is kept even
    // when the advise fails, so Unadvise still lets it go.
    bool Advise(IUnknown* server);
    // Ends the subscription (errors are ignored) and lets the point go.
    void Unadvise();
    bool IsAdvised() const;
    // The owner goes: events that still arrive do nothing.
    void Detach();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return ++m_nRefs; }
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                   UINT* argErr) override;

private:
    ~CServerEventSink() = default;
    void post(const char* name, WPARAM wParam);
    void postText(const char* name, WPARAM type, const VARIANT* text, bool inLParam);

    std::atomic<ULONG> m_nRefs{1};
    mutable std::mutex m_Lock;  // the owner, the point and the cookie
    IMSIOHelper* m_pOwner;
    IConnectionPoint* m_pConnectionPoint = nullptr;
    DWORD m_dwCookie = 0;
};
