// The control module: its class table (five controls and their property
// pages), registration with the control keys and component categories, and
// the exported category functions.
#pragma once
#include "platform/com/categories.h"
#include "platform/com/server.h"

namespace widgetry {

// The same id is used to register the library and, in ControlBase.cc, to load it again for type
// information, so both sides must keep using this constant.
inline constexpr GUID LIBID_WIDGETRYLib = zx::com::guid("{EBDEBBDD-E586-445F-A9CF-B39A44FAC280}");

inline constexpr CLSID CLSID_AnimateBitmapCtrl = zx::com::guid("{2511250C-9A20-4032-8B92-F332463E1DFF}");
inline constexpr CLSID CLSID_AnimateBitmapCtrlPropPage = zx::com::guid("{FF6E8788-1DE8-4973-A08F-2D518533A672}");
inline constexpr CLSID CLSID_AxisCtrl = zx::com::guid("{8325B1BA-C2B9-485A-AD30-9CF9C5FE2B3D}");
inline constexpr CLSID CLSID_AxisCtrlPropPage = zx::com::guid("{4D708032-05F4-43BA-ABE6-EB0CD1BF71AE}");
inline constexpr CLSID CLSID_FileBox = zx::com::guid("{EAE8733B-848D-43B2-923B-81A92DB97AB6}");
inline constexpr CLSID CLSID_FileBoxPropPage = zx::com::guid("{A39A91AE-EA36-45F4-9CB7-18BA43F79FDB}");
inline constexpr CLSID CLSID_ListEditorCtrl = zx::com::guid("{2C7AA81F-EE0D-40C1-980C-0E716C7684D8}");
inline constexpr CLSID CLSID_ListEditorCtrlPropPage = zx::com::guid("{AD76FA86-F327-4A8E-8C73-FEF5ACA47E85}");
inline constexpr CLSID CLSID_NavBar = zx::com::guid("{C004AAA0-3824-49CE-9A40-871B4511BC96}");
inline constexpr CLSID CLSID_NavBarPropPage = zx::com::guid("{43B18A54-FD6C-444D-BD8F-AA56C00AD31C}");

// Interface ids come in pairs, one for dispatch and one for events. CControlBase takes such a
// pair: it answers queries for the dispatch id with its IDispatch and looks up that id in the type
// library, so the value must match the library's.
inline constexpr IID DIID__DAnimateBitmapCtrl = zx::com::guid("{8368AE3C-1DF3-4B20-9C03-A166F146B575}");
inline constexpr IID DIID__DAnimateBitmapCtrlEvents = zx::com::guid("{E1FAAA9F-D949-41D4-B202-F69C666C9665}");
inline constexpr IID DIID__DAxisCtrl = zx::com::guid("{3C345DF5-A58F-4AF4-B553-977EE98B4F5B}");
inline constexpr IID DIID__DAxisCtrlEvents = zx::com::guid("{8723384D-F4C9-41DB-AE37-C35E57154B2F}");
inline constexpr IID DIID__DFileBox = zx::com::guid("{1C537C83-7B5B-454F-931E-5053CAD6C269}");
inline constexpr IID DIID__DFileBoxEvents = zx::com::guid("{AC692A37-74EE-41B0-8EBC-AA7D1EC6045A}");
inline constexpr IID DIID__DListEditorCtrl = zx::com::guid("{11284AB3-EB25-4DCB-8A9E-3268F720A3B5}");
inline constexpr IID DIID__DListEditorCtrlEvents = zx::com::guid("{BF5C4539-34F8-43EA-A045-E87604CBE70A}");
inline constexpr IID DIID__DNavBar = zx::com::guid("{B88446FF-C3EC-4A13-9A1C-212F063B0099}");
inline constexpr IID DIID__DNavBarEvents = zx::com::guid("{C2077396-87C7-4A72-9341-D160C323A5A4}");

// Returns the same object on each call; it belongs to the module and must not be deleted.
zx::com::ServerModule& module();

}  // namespace widgetry

extern "C" {
// C linkage keeps the exported names unmangled, so they can be looked up by plain name.
HRESULT CreateComponentCategory(CATID catid, const OLECHAR* description);
HRESULT RegisterCLSIDInCategory(REFCLSID clsid, CATID catid);
HRESULT UnRegisterCLSIDInCategory(REFCLSID clsid, CATID catid);
}
