// The control module registered into a fresh machine root: class and
// control keys, component categories, each control created by ProgID, and
// the scripting-safety answers.
#include <gtest/gtest.h>

#include <QLabel>
#include <map>

#include "platform/base/registry.h"
#include "platform/base/text.h"
#include "platform/com/categories.h"
#include "platform/com/persist.h"
#include "platform/com/typeinfo.h"
#include "platform/testkit/testkit.h"
#include "widgetry/module/Module.h"
#include "widgetry/module/tests/ControlHost.h"

using namespace ctltest;

namespace {

constexpr const char* kNavBar = "{C004AAA0-3824-49CE-9A40-871B4511BC96}";
constexpr const char* kAxis = "{8325B1BA-C2B9-485A-AD30-9CF9C5FE2B3D}";
constexpr const char* kFileBox = "{EAE8733B-848D-43B2-923B-81A92DB97AB6}";
constexpr const char* kListEditor = "{2C7AA81F-EE0D-40C1-980C-0E716C7684D8}";
constexpr const char* kAnim = "{2511250C-9A20-4032-8B92-F332463E1DFF}";
// The two component categories a control is registered under when it declares itself scriptable
// and initializable; the table's safe column says which controls carry them.
constexpr const char* kScript = "{7DD95801-9882-11CF-9FA9-00AA006C42C4}";
constexpr const char* kInit = "{7DD95802-9882-11CF-9FA9-00AA006C42C4}";

bool keyExists(const std::string& path) {
    HKEY k = nullptr;
    if (zx::reg::openKey(HKEY_CLASSES_ROOT, path, &k) != ERROR_SUCCESS) return false;
    zx::reg::closeKey(k);
    return true;
}

std::string value(const std::string& path, const std::string& name = "") {
    HKEY k = nullptr;
    std::string s;
    if (zx::reg::openKey(HKEY_CLASSES_ROOT, path, &k) != ERROR_SUCCESS) return "<none>";
    zx::reg::getString(k, name, &s);
    zx::reg::closeKey(k);
    return s;
}

class Registration : public ::testing::Test {
protected:
    // The member root exists before SetUp runs, so the keys go into this test's own root and not
    // into that of another test; the module itself is loaded once for the process.
    void SetUp() override { ASSERT_EQ(registerControls(), S_OK); }
    zx::test::TempRoot root;
};

TEST_F(Registration, ControlsAreCreatedByProgIdWithTheirKeys) {
    struct Case {
        const char* progId;
        const char* clsid;
        bool insertable;
        // Expected of three things at once: both category keys and the IObjectSafety interface
        // have to agree with it.
        bool safe;
        // The end of the toolbox entry, a module path followed by a resource number; the path
        // depends on the machine, so just this part is looked for.
        const char* bitmap;
    };
    const Case cases[] = {
        {"WIDGETRY.NavBarCtrl.1", kNavBar, false, true, ", 138"},
        {"WIDGETRY.AxisCtrlCtrl.1", kAxis, true, true, ", 2"},
        {"WIDGETRY.FileBoxCtrl.1", kFileBox, false, true, ", 137"},
        {"WIDGETRY.ListEditorCtrlCtrl.1", kListEditor, true, true, ", 3"},
        {"WIDGETRY.AnimateBitmapCtrlCtrl.1", kAnim, true, false, ", 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progId);
        const std::string key = std::string("CLSID\\") + c.clsid;
        EXPECT_EQ(value(std::string(c.progId) + "\\CLSID"), c.clsid);
        EXPECT_EQ(value(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
        EXPECT_TRUE(keyExists(key + "\\Control"));
        // Compares two bools, so the key's absence is checked as strictly as its presence: NavBar
        // and FileBox must not have it.
        EXPECT_EQ(keyExists(key + "\\Insertable"), c.insertable);
        // Stored as decimal text: 131072 + 256 + 128 + 16 + 1 = 131473.
        EXPECT_EQ(value(key + "\\MiscStatus\\1"), "131473");  // 0x20191
        EXPECT_NE(value(key + "\\ToolboxBitmap32").find(c.bitmap), std::string::npos);
        EXPECT_EQ(keyExists(key + "\\Implemented Categories\\" + kScript), c.safe);
        EXPECT_EQ(keyExists(key + "\\Implemented Categories\\" + kInit), c.safe);
        Control ctl(c.progId);
        ASSERT_TRUE(ctl);
        EXPECT_EQ(bool(ctl.as<IObjectSafety>()), c.safe);
        EXPECT_TRUE(ctl.as<IWidgetControl>());
    }
    // The value name is the language id in hexadecimal, 409 for US English, under which a category
    // keeps its description.
    EXPECT_EQ(value(std::string("Component Categories\\") + kScript, "409"), "Controls that are safely scriptable");
    EXPECT_EQ(value(std::string("Component Categories\\") + kInit, "409"),
              "Controls safely initializable from persistent data");
    EXPECT_TRUE(keyExists("TypeLib\\{EBDEBBDD-E586-445F-A9CF-B39A44FAC280}\\1.0"));
}

// Each control lists its one connection point: its event interface.
TEST_F(Registration, EachControlEnumeratesItsEventPoint) {
    const struct {
        const char* progId;
        IID events;
    } cases[] = {
        {"WIDGETRY.NavBarCtrl.1", widgetry::DIID__DNavBarEvents},
        {"WIDGETRY.AxisCtrlCtrl.1", widgetry::DIID__DAxisCtrlEvents},
        {"WIDGETRY.FileBoxCtrl.1", widgetry::DIID__DFileBoxEvents},
        {"WIDGETRY.ListEditorCtrlCtrl.1", widgetry::DIID__DListEditorCtrlEvents},
        {"WIDGETRY.AnimateBitmapCtrlCtrl.1", widgetry::DIID__DAnimateBitmapCtrlEvents},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progId);
        Control ctl(c.progId);
        ComPtr<IConnectionPointContainer> cpc;
        ASSERT_EQ(ctl.get()->QueryInterface(IConnectionPointContainer::iid, cpc.putVoid()), S_OK);
        ComPtr<IEnumConnectionPoints> e;
        ASSERT_EQ(cpc->EnumConnectionPoints(e.put()), S_OK);
        IConnectionPoint* points[2] = {};
        ULONG n = 0;
        // Asks for two although one is expected: S_FALSE with n at 1 shows that the list ends
        // after the first, where a request for one would return S_OK and leave a second point
        // unnoticed.
        EXPECT_EQ(e->Next(2, points, &n), S_FALSE);
        ASSERT_EQ(n, 1u);
        IID iid{};
        EXPECT_EQ(points[0]->GetConnectionInterface(&iid), S_OK);
        EXPECT_EQ(iid, c.events);
        // Next returns referenced pointers in a raw array, so the test gives the reference back
        // itself.
        points[0]->Release();
    }
}

TEST_F(Registration, CategoryDescriptionIsCutTo127Characters) {
    auto create = moduleExport<HRESULT (*)(CATID, const OLECHAR*)>("CreateComponentCategory");
    ASSERT_TRUE(create);
    const CATID cat = zx::com::guid("{11111111-2222-3333-4444-555555555555}");
    // The description field of a category holds 128 characters with its terminating null, so 200
    // characters come back as 127 and the call still succeeds.
    const std::u16string longText(200, u'x');
    ASSERT_EQ(create(cat, longText.c_str()), S_OK);
    EXPECT_EQ(value("Component Categories\\{11111111-2222-3333-4444-555555555555}", "409"), std::string(127, 'x'));
}

TEST_F(Registration, UnregisteringRemovesTheClassesAndTheirCategories) {
    auto unreg = moduleExport<HRESULT (*)()>("DllUnregisterServer");
    ASSERT_TRUE(unreg);
    // Made before the unregistration, because afterwards the ProgID no longer resolves and no
    // control could be created by it.
    Control made("WIDGETRY.NavBarCtrl.1");
    EXPECT_EQ(unreg(), S_OK);
    // The library is gone with the registration: a control still alive has
    // no type information to give.
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(made.get()->GetTypeInfo(0, 0x409, info.put()), TYPE_E_LIBNOTREGISTERED);
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(LoadRegTypeLib(widgetry::LIBID_WIDGETRYLib, 1, 0, 0x409, lib.put()), TYPE_E_LIBNOTREGISTERED);
    EXPECT_FALSE(keyExists(std::string("CLSID\\") + kAxis));
    EXPECT_FALSE(keyExists(std::string("CLSID\\") + kListEditor));
    EXPECT_FALSE(keyExists("WIDGETRY.NavBarCtrl.1"));
    ComPtr<IDispatch> d;
    EXPECT_NE(zx::com::createInstance("WIDGETRY.NavBarCtrl.1", nullptr, CLSCTX_ALL, IDispatch::iid, d.putVoid()), S_OK);
}

TEST_F(Registration, SafetyOptionsPerInterface) {
    Control ctl("WIDGETRY.NavBarCtrl.1");
    auto safety = ctl.as<IObjectSafety>();
    ASSERT_TRUE(safety);
    const IID other = zx::com::guid("{00000000-1111-2222-3333-444444444444}");
    struct Case {
        const char* what;
        IID iid;
        HRESULT getHr;
        DWORD enabled;
    };
    // Each offered interface here has one option of its own, bit 1 for IDispatch and bit 2 for the
    // property bag, out of the supported 1 + 2 = 3. An interface that the control does not offer
    // has none.
    const Case gets[] = {
        {"dispatch", IDispatch::iid, S_OK, 1},
        {"property bag", IPersistPropertyBag::iid, S_OK, 2},
        {"stream (not offered)", IID_IPersistStreamInit, E_NOINTERFACE, 0},
        {"unknown interface", other, E_NOINTERFACE, 0},
    };
    for (const Case& c : gets) {
        SCOPED_TRACE(c.what);
        // 99 is no valid answer, so the cases that expect 0 prove that the failing call also
        // clears it; supported is filled in with 3 even then.
        DWORD supported = 0, enabled = 99;
        EXPECT_EQ(safety->GetInterfaceSafetyOptions(c.iid, &supported, &enabled), c.getHr);
        EXPECT_EQ(supported, 3u);
        EXPECT_EQ(enabled, c.enabled);
    }
    DWORD s = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IDispatch::iid, &s, nullptr), E_POINTER);

    struct SetCase {
        IID iid;
        DWORD mask, enabled;
        HRESULT hr;
    };
    // The mask decides: with mask 0 nothing is asked for and even an unknown interface succeeds.
    // Otherwise the bit has to be the one that the interface reported above, so 2 fails for
    // IDispatch and 1 for the property bag.
    const SetCase sets[] = {
        {other, 0, 0, S_OK},
        {IDispatch::iid, 1, 1, S_OK},
        {IDispatch::iid, 2, 2, E_FAIL},
        {IPersistPropertyBag::iid, 2, 2, S_OK},
        {IPersistPropertyBag::iid, 1, 1, E_FAIL},
        {IID_IPersistStreamInit, 1, 1, E_FAIL},
        {other, 1, 1, E_FAIL},
    };
    for (const SetCase& c : sets)
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(c.iid, c.mask, c.enabled), c.hr)
            << zx::com::formatGuid(c.iid) << " " << c.mask;
}

TEST_F(Registration, PersistedPropertiesRoundTripThroughABag) {
    Control a("WIDGETRY.AxisCtrlCtrl.1");
    auto pa = a.as<IPersistPropertyBag>();
    ASSERT_TRUE(pa);
    // Starts the control from its defaults, which the next two checks pin, so the later values can
    // come just from the bag.
    ASSERT_EQ(pa->InitNew(), S_OK);
    EXPECT_EQ(a.get("PreviewBarHeight")->num(), 3);
    EXPECT_EQ(a.get("AxesFont")->text(), "Verdana");
    zx::com::MemoryPropertyBag bag;
    Variant h = v(int16_t(9));
    bag.Write(u"PreviewBarHeight", &h);
    Variant f = v("Arial");
    // The stored name differs from the property's: the bag says AxisFont, IDispatch says AxesFont.
    // Stored data and callers each depend on their own name, so neither can be changed to match
    // the other.
    bag.Write(u"AxisFont", &f);
    ASSERT_EQ(pa->Load(&bag, nullptr), S_OK);
    EXPECT_EQ(a.get("PreviewBarHeight")->num(), 9);
    EXPECT_EQ(a.get("AxesFont")->text(), "Arial");

    zx::com::MemoryPropertyBag saved;
    // The flags ask to clear the dirty state and to save all properties, defaults included. That
    // is why the two names below are expected though the test never set them.
    ASSERT_EQ(pa->Save(&saved, TRUE, TRUE), S_OK);
    EXPECT_TRUE(saved.values().count(u"HeaderFontColour"));
    EXPECT_TRUE(saved.values().count(u"BackColor"));
    EXPECT_FALSE(saved.values().count(u"XLabel"));  // not persisted
}

TEST_F(Registration, EachControlNamesItsPropertyPageWhichAHostCanShow) {
    struct Case {
        const char* control;
        const char* page;
        const char* text;
    };
    const Case cases[] = {
        {"WIDGETRY.AxisCtrlCtrl.1", "{4D708032-05F4-43BA-ABE6-EB0CD1BF71AE}", "AxisCtrl Control"},
        {"WIDGETRY.NavBarCtrl.1", "{43B18A54-FD6C-444D-BD8F-AA56C00AD31C}", "NavBar Control"},
        {"WIDGETRY.FileBoxCtrl.1", "{A39A91AE-EA36-45F4-9CB7-18BA43F79FDB}", "FileBox Control"},
        {"WIDGETRY.AnimateBitmapCtrlCtrl.1", "{FF6E8788-1DE8-4973-A08F-2D518533A672}", "AnimateBitmapCtrl Control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        Control ctl(c.control);
        auto specify = ctl.as<ISpecifyPropertyPages>();
        ASSERT_TRUE(specify);
        CAUUID pages{};
        ASSERT_EQ(specify->GetPages(&pages), S_OK);
        ASSERT_EQ(pages.cElems, 1u);
        EXPECT_EQ(zx::com::formatGuid(pages.pElems[0]), c.page);
        ComPtr<IPropertyPage> page;
        ASSERT_EQ(CoCreateInstance(pages.pElems[0], nullptr, CLSCTX_INPROC_SERVER, IPropertyPage::iid, page.putVoid()),
                  S_OK);
        // pElems is an array that GetPages allocated; the test owns it and frees it after the last
        // use of the class id in CoCreateInstance.
        CoTaskMemFree(pages.pElems);

        PROPPAGEINFO info{};
        ASSERT_EQ(page->GetPageInfo(&info), S_OK);
        EXPECT_EQ(zx::toUtf8(info.pszTitle), "General");
        CoTaskMemFree(info.pszTitle);
        IUnknown* objects[] = {ctl.get()};
        // Runs the page in the order a host follows: objects first, then Activate with a parent,
        // Apply, and Deactivate at the end.
        EXPECT_EQ(page->SetObjects(1, objects), S_OK);
        QWidget host;
        QWidget* shown = nullptr;
        ASSERT_EQ(page->Activate(&host, &shown), S_OK);
        ASSERT_TRUE(shown);
        // The page has to be a child of the host's widget; a top-level window would open beside
        // the property dialog.
        EXPECT_EQ(shown->parentWidget(), &host);
        const auto labels = shown->findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 1);
        // A substring check, so the label may hold more than the control's name; the count of 1
        // above keeps out further labels.
        EXPECT_NE(labels[0]->text().toStdString().find(c.text), std::string::npos);
        // Nothing is bound, so nothing waits to be applied.
        EXPECT_EQ(page->IsPageDirty(), S_FALSE);
        EXPECT_EQ(page->Apply(), S_OK);
        EXPECT_EQ(page->Deactivate(), S_OK);
        // Deactivate must remove the page's widgets at once, not leave them to the destruction of
        // host.
        EXPECT_TRUE(host.findChildren<QLabel*>().isEmpty());
    }
}

// A host binds to a control's events by name: from the control's class to
// its event interface, then the event's DISPID and parameter types.
TEST_F(Registration, TypeInformationNamesEachControlsInterfacesAndEvents) {
    struct Case {
        const char* control;
        const char* clsid;
        const char* dispatch;
        const char* event;  // looked up without case
        DISPID id;
        std::vector<VARTYPE> params;
        // Null when the event has no parameters, which skips the check of the last name.
        const char* lastParamName;
    };
    const Case cases[] = {
        {"WIDGETRY.AxisCtrlCtrl.1", kAxis, "{3C345DF5-A58F-4AF4-B553-977EE98B4F5B}", "scaneventchanged", 1,
         {VT_R8, VT_R8}, "end"},
        {"WIDGETRY.AxisCtrlCtrl.1", kAxis, "{3C345DF5-A58F-4AF4-B553-977EE98B4F5B}", "ContactErased", 6, {}, nullptr},
        {"WIDGETRY.NavBarCtrl.1", kNavBar, "{B88446FF-C3EC-4A13-9A1C-212F063B0099}", "ChangedState", 1, {VT_I2},
         "State"},
        {"WIDGETRY.FileBoxCtrl.1", kFileBox, "{1C537C83-7B5B-454F-931E-5053CAD6C269}", "ItemSelected", 1,
         {VT_I2, VT_BSTR}, "Text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " " + c.event);
        Control ctl(c.control);
        UINT count = 0;
        ASSERT_EQ(ctl.get()->GetTypeInfoCount(&count), S_OK);
        EXPECT_EQ(count, 1u);
        ComPtr<ITypeInfo> disp;
        ASSERT_EQ(ctl.get()->GetTypeInfo(0, 0x409, disp.put()), S_OK);
        TYPEATTR attr{};
        ASSERT_EQ(disp->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(zx::com::formatGuid(attr.guid), c.dispatch);
        EXPECT_EQ(attr.typekind, TKIND_DISPATCH);
        // The members are those the control answers by name.
        for (UINT i = 0; i < attr.cFuncs; ++i) {
            // Goes from the type information to the control and back: the DISPID of entry i gives
            // a name, and the control has to answer that name with the same DISPID. If the two
            // disagreed, a host bound by type information would call the wrong member.
            FUNCDESC f{};
            ASSERT_EQ(disp->GetFuncDesc(i, &f), S_OK);
            BSTR name = nullptr;
            UINT got = 0;
            ASSERT_EQ(disp->GetNames(f.memid, &name, 1, &got), S_OK);
            EXPECT_EQ(ctl.id(zx::com::bstrToUtf8(name).c_str()), f.memid);
            SysFreeString(name);
        }

        auto provide = ctl.as<IProvideClassInfo>();
        ASSERT_TRUE(provide);
        ComPtr<ITypeInfo> cls;
        ASSERT_EQ(provide->GetClassInfo(cls.put()), S_OK);
        ASSERT_EQ(cls->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(zx::com::formatGuid(attr.guid), c.clsid);
        EXPECT_EQ(attr.typekind, TKIND_COCLASS);
        ASSERT_EQ(attr.cImplTypes, 2);
        INT flags = 0;
        // Index 1 is the event interface; FSOURCE is the flag by which a host tells it from the
        // dispatch interface at index 0.
        ASSERT_EQ(cls->GetImplTypeFlags(1, &flags), S_OK);
        EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
        HREFTYPE ref = 0;
        ASSERT_EQ(cls->GetRefTypeOfImplType(1, &ref), S_OK);
        ComPtr<ITypeInfo> events;
        // The ref has a meaning just for the type info that gave it, so it goes back to cls.
        ASSERT_EQ(cls->GetRefTypeInfo(ref, events.put()), S_OK);

        Bstr name{std::string_view(c.event)};
        LPOLESTR names[] = {name.get()};
        MEMBERID id = 0;
        ASSERT_EQ(events->GetIDsOfNames(names, 1, &id), S_OK);
        EXPECT_EQ(id, c.id);
        FUNCDESC f{};
        // Advances until the DISPID matches or the index runs out. A call past the end leaves f as
        // it was, so the assert below catches an event that is not listed.
        for (UINT i = 0; events->GetFuncDesc(i, &f) == S_OK && f.memid != id; ++i) {}
        ASSERT_EQ(f.memid, id);
        ASSERT_EQ(f.cParams, SHORT(c.params.size()));
        EXPECT_EQ(std::vector<VARTYPE>(f.params, f.params + f.cParams), c.params);
        // Room for an event's name and three parameter names, the largest number that an event has
        // in the library.
        BSTR got[4] = {};
        UINT n = 0;
        ASSERT_EQ(events->GetNames(id, got, 4, &n), S_OK);
        // One more than the parameters, for the event's own name: scaneventchanged has two and
        // gives n = 3, with "end" in got[2].
        ASSERT_EQ(n, c.params.size() + 1);
        if (c.lastParamName) {
            EXPECT_EQ(zx::com::bstrToUtf8(got[n - 1]), c.lastParamName);
        }
        for (UINT i = 0; i < n; ++i) SysFreeString(got[i]);
        Bstr unknown{std::string_view("NoSuchEvent")};
        names[0] = unknown.get();
        EXPECT_EQ(events->GetIDsOfNames(names, 1, &id), DISP_E_UNKNOWNNAME);
    }
}

// The controls' library as it is registered: its id, version 1.0.
void expectTheControlsLibrary(ITypeLib* lib) {
    GUID libid{};
    // minor starts at 9 so that the expected 0 proves the call wrote it.
    WORD major = 0, minor = 9;
    // Returns from this function alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
    // well.
    ASSERT_EQ(lib->GetLibAttr(&libid, &major, &minor), S_OK);
    EXPECT_EQ(zx::com::formatGuid(libid), "{EBDEBBDD-E586-445F-A9CF-B39A44FAC280}");
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
}

// The library a control's type comes from: WIDGETRYLib 1.0 with every
// control's types and the enumerations.
TEST_F(Registration, TypeLibraryHoldsTheControlsAndTheEnumerations) {
    Control axis("WIDGETRY.AxisCtrlCtrl.1");
    ComPtr<ITypeInfo> disp;
    ASSERT_EQ(axis.get()->GetTypeInfo(0, 0x409, disp.put()), S_OK);
    ComPtr<ITypeLib> lib;
    UINT index = 0;
    ASSERT_EQ(disp->GetContainingTypeLib(lib.put(), &index), S_OK);
    ASSERT_NO_FATAL_FAILURE(expectTheControlsLibrary(lib.get()));
    // The control's dispatch interface is the library's type at that index.
    ComPtr<ITypeInfo> again;
    // Goes back through the index just given; AxisCtrl is the second control, so its dispatch
    // interface is 1 * 3 + 1 = 4.
    ASSERT_EQ(lib->GetTypeInfo(index, again.put()), S_OK);
    TYPEATTR attr{};
    ASSERT_EQ(again->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(zx::com::formatGuid(attr.guid), "{3C345DF5-A58F-4AF4-B553-977EE98B4F5B}");

    // Another control's class, found by its id, leads to its members.
    ComPtr<ITypeInfo> navClass;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(zx::com::guid(kNavBar), navClass.put()), S_OK);
    HREFTYPE ref = 0;
    ASSERT_EQ(navClass->GetRefTypeOfImplType(0, &ref), S_OK);
    ComPtr<ITypeInfo> navDisp;
    ASSERT_EQ(navClass->GetRefTypeInfo(ref, navDisp.put()), S_OK);
    // In lower case, while the member is ToggleState, so the lookup has to ignore case.
    Bstr toggle{std::string_view("togglestate")};
    LPOLESTR names[] = {toggle.get()};
    MEMBERID id = 0;
    ASSERT_EQ(navDisp->GetIDsOfNames(names, 1, &id), S_OK);
    EXPECT_EQ(id, 4);

    // The enumerations, by name.
    std::map<std::string, std::map<std::string, LONG>> enums;
    // Walks the whole index range, so it also creates a control for each class and dispatch type
    // on the way.
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        ComPtr<ITypeInfo> t;
        if (FAILED(lib->GetTypeInfo(i, t.put()))) continue;  // a control this module does not hold
        if (FAILED(t->GetTypeAttr(&attr)) || attr.typekind != TKIND_ENUM) continue;
        BSTR name = nullptr;
        ASSERT_EQ(t->GetDocumentation(MEMBERID_NIL, &name), S_OK);
        auto& constants = enums[zx::com::bstrToUtf8(name)];
        SysFreeString(name);
        for (UINT v = 0; v < attr.cVars; ++v) {
            BSTR c = nullptr;
            // -1 is the value of no constant, so a constant of 0 has to be written to be seen.
            LONG value = -1;
            ASSERT_EQ(t->GetVarDesc(v, &c, &value), S_OK);
            constants[zx::com::bstrToUtf8(c)] = value;
            SysFreeString(c);
        }
    }
    // Has to come before the lookups below: operator[] of a map inserts a missing name, and a
    // misspelt one would raise the count.
    EXPECT_EQ(enums.size(), 5u);
    EXPECT_EQ(enums["PreviewTypes"]["Custom"], 99);
    EXPECT_EQ(enums["FileDisplayMode"]["FB_MRUFILES"], 1);
    EXPECT_EQ(enums["DisplayModeTypes"]["ShowChro"], 1);
    EXPECT_EQ(enums["CellType"].size(), 12u);
    EXPECT_EQ(enums["CellAttrib"]["DisablePopup"], 32);
}

}  // namespace

namespace {

// What a host reads of a type: its id and kind, its members (DISPID, kind,
// name) and a class's interfaces with their flags, each as its id.
std::string describe(ITypeInfo* t) {
    TYPEATTR attr{};
    // Failures become text in the result and not assertions, so they show up in the comparison
    // with the expected description.
    if (t->GetTypeAttr(&attr) != S_OK) return "<no attributes>";
    std::string out = zx::com::formatGuid(attr.guid) + " kind " + std::to_string(attr.typekind) + "\n";
    for (UINT i = 0; i < attr.cFuncs; ++i) {
        FUNCDESC f{};
        BSTR name = nullptr;
        UINT got = 0;
        if (t->GetFuncDesc(i, &f) != S_OK || t->GetNames(f.memid, &name, 1, &got) != S_OK) return out + "<bad member>";
        // One line for each member, such as "4 1 ToggleState" with INVOKE_FUNC as 1; the test
        // below searches for whole lines of this form.
        out += std::to_string(f.memid) + " " + std::to_string(f.invkind) + " " + zx::com::bstrToUtf8(name) + "\n";
        SysFreeString(name);
    }
    for (UINT i = 0; i < attr.cImplTypes; ++i) {
        HREFTYPE ref = 0;
        INT flags = 0;
        ComPtr<ITypeInfo> impl;
        TYPEATTR implAttr{};
        if (t->GetRefTypeOfImplType(i, &ref) != S_OK || t->GetImplTypeFlags(i, &flags) != S_OK ||
            t->GetRefTypeInfo(ref, impl.put()) != S_OK || impl->GetTypeAttr(&implAttr) != S_OK)
            return out + "<bad interface>";
        out += "implements " + zx::com::formatGuid(implAttr.guid) + " flags " + std::to_string(flags) + "\n";
    }
    return out;
}

}  // namespace

// A host loads the library by the id and version it is registered under,
// through the component layer, as the controls do for their own type
// information: for each control it describes what the control gives.
TEST_F(Registration, TypeLibraryLoadsByItsRegisteredIdAndDescribesWhatTheControlsGive) {
    ComPtr<ITypeLib> lib;
    // Asks in another language, 0x407, than the 0x409 of the tests above; the library has to be
    // found all the same.
    ASSERT_EQ(LoadRegTypeLib(widgetry::LIBID_WIDGETRYLib, 1, 0, 0x407, lib.put()), S_OK);
    ASSERT_NO_FATAL_FAILURE(expectTheControlsLibrary(lib.get()));
    BSTR name = nullptr;
    ASSERT_EQ(lib->GetDocumentation(-1, &name), S_OK);
    EXPECT_EQ(zx::com::bstrToUtf8(name), "WIDGETRYLib");
    SysFreeString(name);

    struct Case {
        const char* progId;
        const char* clsid;
        const char* dispatch;
        const char* member;  // one the control answers by name
        INVOKEKIND kind;
    };
    const Case cases[] = {
        {"WIDGETRY.AnimateBitmapCtrlCtrl.1", kAnim, "{8368AE3C-1DF3-4B20-9C03-A166F146B575}", "AboutBox",
         INVOKE_FUNC},
        {"WIDGETRY.AxisCtrlCtrl.1", kAxis, "{3C345DF5-A58F-4AF4-B553-977EE98B4F5B}", "XLabel", INVOKE_PROPERTYGET},
        {"WIDGETRY.FileBoxCtrl.1", kFileBox, "{1C537C83-7B5B-454F-931E-5053CAD6C269}", "TemplateDir",
         INVOKE_PROPERTYPUT},
        {"WIDGETRY.ListEditorCtrlCtrl.1", kListEditor, "{11284AB3-EB25-4DCB-8A9E-3268F720A3B5}", "GetXML",
         INVOKE_FUNC},
        {"WIDGETRY.NavBarCtrl.1", kNavBar, "{B88446FF-C3EC-4A13-9A1C-212F063B0099}", "ToggleState", INVOKE_FUNC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progId);
        Control ctl(c.progId);
        ComPtr<ITypeInfo> fromControl, fromLibrary;
        ASSERT_EQ(ctl.get()->GetTypeInfo(0, 0x407, fromControl.put()), S_OK);
        ASSERT_EQ(lib->GetTypeInfoOfGuid(*zx::com::parseGuid(c.dispatch), fromLibrary.put()), S_OK);
        const std::string described = describe(fromLibrary.get());
        // Compares whole descriptions, so a member, kind or DISPID that differs on one side fails
        // and both texts are printed.
        EXPECT_EQ(describe(fromControl.get()), described);
        // rfind from position 0 is a starts-with test: the first line has to hold the id and the
        // kind.
        EXPECT_EQ(described.rfind(std::string(c.dispatch) + " kind " + std::to_string(TKIND_DISPATCH), 0), 0u)
            << described;
        // The line breaks on both sides make it match a whole line, so DISPID 4 is not found
        // inside 14, nor a name inside a longer one.
        const std::string line =
            "\n" + std::to_string(ctl.id(c.member)) + " " + std::to_string(c.kind) + " " + c.member + "\n";
        EXPECT_NE(described.find(line), std::string::npos) << described;

        ComPtr<ITypeInfo> classFromControl, classFromLibrary;
        ASSERT_EQ(ctl.as<IProvideClassInfo>()->GetClassInfo(classFromControl.put()), S_OK);
        ASSERT_EQ(lib->GetTypeInfoOfGuid(*zx::com::parseGuid(c.clsid), classFromLibrary.put()), S_OK);
        EXPECT_EQ(describe(classFromControl.get()), describe(classFromLibrary.get()));
        // Flags 1 is FDEFAULT without FSOURCE, the mark of the interface that the control itself
        // implements.
        EXPECT_NE(describe(classFromLibrary.get()).find("implements " + std::string(c.dispatch) + " flags 1\n"),
                  std::string::npos);
    }
}

