// The host's plain interfaces of the editor component: virtual-function
// tables that begin with the three IUnknown slots (not dual, no type
// library). A window handle is the window itself; the image list is the
// list of pictures.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/gui/dc.h"
#include "platform/storage/storage.h"

// Only pointers to QWidget and MSG cross these tables, so the forward declarations are enough and
// no full definition is needed here.
class QWidget;
using HWND = QWidget*;
using HIMAGELIST = const std::vector<zx::gui::Bitmap>*;

struct MSG;

// The declaration order is the binary contract. IUnknown takes slots 0 to 2, so CreateEditor is
// slot 3 and the trailing numbers count on from there. Adding, dropping or reordering a method
// shifts every slot after it, so the Reserved entries have to keep their places and signatures
// too.
struct IComponentInterface2 : IUnknown {
    static constexpr IID iid = zx::com::guid("{1CDECF91-4CA8-11D2-9F4E-00001C600BCF}");
    virtual HWND CreateEditor(HWND parent) = 0;                                                  // 3
    // CInterface answers with a pointer to its own vector, so the list is borrowed and lasts no
    // longer than the component.
    virtual HIMAGELIST GetImageList() = 0;                                                        // 4
    virtual LONG Reserved5() = 0;                                                                 // 5
    virtual LONG Reserved6(LONG) = 0;                                                             // 6
    virtual LONG Reserved7(LONG) = 0;                                                             // 7
    virtual void Reserved8(LONG) = 0;                                                             // 8
    virtual LONG NewMethod() = 0;                                                                 // 9
    // CInterface answers E_FAIL to LoadMethod and SaveMethod until CreateEditor has been called.
    virtual HRESULT LoadMethod(zx::IStorage* storage) = 0;                                        // 10
    virtual HRESULT SaveMethod(zx::IStorage* storage) = 0;                                        // 11
    virtual LONG IsModified() = 0;                                                                // 12
    virtual LONG Reserved13() = 0;                                                                // 13
    virtual LONG ForwardMessage(MSG* msg) = 0;                                                    // 14
    virtual LONG PrintPage(zx::gui::DC* dc, const zx::gui::Rect* page, LONG pageNumber) = 0;      // 15
    virtual LONG GetPageCount() = 0;                                                              // 16
    virtual LONG Reserved17() = 0;                                                                // 17
};

struct IComponentConfigInterface : IUnknown {
    static constexpr IID iid = zx::com::guid("{D634CBE0-57BD-11D1-B4E0-00AA003D3CB3}");
    virtual LONG ShowConfigDialog(HWND owner) = 0;  // 3
    virtual HIMAGELIST GetImageList() = 0;          // 4
};

struct SAFEARRAY;

struct ICFR21Part11_E : IUnknown {
    static constexpr IID iid = zx::com::guid("{5319914A-A6A3-48B7-BE25-B80EFD8E97FE}");
    virtual HRESULT ResetAuditBaseline() = 0;                            // 3
    // A nonzero rebase makes the current text the new baseline after the comparison. S_OK means
    // the comparison answered 1; other results give S_FALSE, which the SUCCEEDED macro also
    // accepts.
    virtual HRESULT GetAuditTrail(SAFEARRAY** entries, int16_t rebase) = 0;  // 4
};

inline constexpr CLSID CLSID_Interface = zx::com::guid("{561A3361-604D-11D3-8241-0060978EEB9C}");
// This id differs from the class id above only in the last digit of the first group (3360 against
// 3361), so a mix-up is easily overlooked.
inline constexpr IID IID_InterfaceDispatch = zx::com::guid("{561A3360-604D-11D3-8241-0060978EEB9C}");
