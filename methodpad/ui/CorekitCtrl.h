// The scripting control: the pages' only way out of the browser. It holds
// the method text for the pages (in the module object), the probe ramp
// being edited, and answers the pages' questions about templates, styles
// and the instrument.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "methodpad/ui/MethodpadApp.h"

class CListEditor;
class CCell;

class CCorekitCtrl {
public:
    explicit CCorekitCtrl(CMethodpadApp& app);
    ~CCorekitCtrl();

    // The page stores the whole method after every change. A changed text
    // marks the host's method modified (unless a host-opened method is
    // being loaded into the page).
    const std::string& GetMethodAsXML() const { return m_app.m_methodXml; }
    void SetMethodAsXML(const std::string& xml);

    // The preview's style sheet for the instrument; empty for other ids.
    std::string GetMethodStyle() const;
    short GetInstrumentId() const;
    // The instrument's product name for an instrument id; empty for an id
    // the system does not know.
    static std::string GetInstrumentNameFromId(int id);
    bool IsInPrintMode() const { return m_app.m_previewMode; }
    void OnOpenFile(bool inProgress) { m_opening = inProgress; }
    void PageTwoVisible();

    std::string m_gcInletConfig;
    int16_t m_probeType = 0;
    std::string m_probeRampXml;
    // Runs the probe ramp dialog on the ramp; true (and the new ramp) when
    // it was changed.
    bool ShowProbeRampDlg();

    // The method templates: install path + "\methods\templates", the
    // number of "*.xml" files there, and the name (without ".xml") of the
    // n-th in case-sensitive order; 0 reads the folder again, later numbers
    // use the list as last read (one list per process).
    static std::string GetTemplateDir();
    static long GetTemplateCount();
    static std::string GetTemplateName(long n);
    // The document's XML text; empty when the file does not load.
    static std::string OpenXMLFile(const std::string& file);

    // Save As of the method as an XML file (UTF-8); always true.
    bool ExportMethod(const std::string& method, const std::string& templateDir);

    // The control-block parameters the page's grids show, from the
    // instrument's parameter table: a row per member (row id = member
    // number), its title in the first column and its value cell in the
    // third. Built on first use and again by InitialiseDefaultList; every
    // lookup of a member without a row answers the neutral value.
    void InitialiseDefaultList();
    int GetRows();
    short GetTypeFromID(long id);
    std::string GetNameFromID(long id);
    std::string GetTextFromID(long id);
    std::string GetMultiChoiceFromID(long id);
    std::string GetOnStateTextFromID(long id);
    std::string GetOffStateTextFromID(long id);
    bool GetStateFromLabel(long id, const std::string& label);
    short GetIntMinFromID(long id);
    short GetIntMaxFromID(long id);
    double GetRealMinFromID(long id);
    double GetRealMaxFromID(long id);
    // The second range of a double range cell; a real or real range cell's
    // only range.
    double GetRealMin2FromID(long id);
    double GetRealMax2FromID(long id);
    bool GetStateFromID(long id);
    std::string GetOptionStringsFromID(long id);
    // The element templates of the members in cmd ("id,id,..."): the fixed
    // scan columns (-10 to -15) and "<ELEMENT>%s</ELEMENT>" of members 1 and
    // above, in the order given.
    static std::string GetXMLTemplate(const std::string& cmd);
    // The built-in default method document.
    static std::string GetDefaultMethod();

    // The rows of a grid to drop, as the call the editor page is asked to
    // run: text lists the grid's members by position ("id,id,..."); with
    // type 1 the positions of members whose value source carries 0x200 go
    // to DeleteRows as one quoted list ("1,3"; "" when none qualifies), with
    // any other type none does. Empty (nothing to run) for an empty text.
    static std::string FilterGrid(const std::string& text, int type);
    // Posts WM_COMMAND (wParam msg, lParam 0) to the top-level window of
    // this process whose class (its object name) is app; false, at once,
    // when there is none.
    static bool SendMessageToApp(const std::string& app, long msg);

private:
    void sendToEditor(UINT msg);
    CCell* valueCell(long id);
    std::unique_ptr<CListEditor> m_params;

    CMethodpadApp& m_app;
    bool m_opening = false;
};

// The first template as the default method: true with xml set; false with
// xml empty when there is no template or it does not load.
bool LoadDefaultMethod(std::string& xml);
