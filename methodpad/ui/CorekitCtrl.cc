/*
 * Answers the method editor page: it holds the method text, loads and saves method files, lists
 * templates and describes the instrument's parameters. Most parameter queries go through
 * valueCell, which builds the parameter list on first use and finds the value cell for an id; the
 * caller then casts the cell to the kinds it can read and falls back to a default. Negative ids
 * name fixed columns outside that list, with their own type and XML. Template names are shared
 * through a stored list that GetTemplateName(0) refreshes, so a listing has to begin at 0.
 */
#include "methodpad/ui/CorekitCtrl.h"

#include <QApplication>
#include <QFile>
#include <QWidget>
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <vector>
#include <cerrno>
#include <cstdio>

#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"
#include "widgetry/ui/Cell.h"
#include "widgetry/ui/ListEditor.h"
#include "widgetry/ui/ListManager.h"
#include "methodpad/ui/RampDlg.h"
#include "platform/base/paths.h"
#include "platform/gui/menu.h"
#include "platform/gui/prompts.h"
#include "platform/gui/window.h"
#include "platform/xml/xml.h"

CCorekitCtrl::CCorekitCtrl(CMethodpadApp& app) : m_app(app) {}
CCorekitCtrl::~CCorekitCtrl() = default;

// A window that is null or cannot take messages makes the cast give null, and the message is
// dropped.
void CCorekitCtrl::sendToEditor(UINT msg) {
    if (auto* target = dynamic_cast<zx::gui::MessageTarget*>(m_app.m_editorWindow))
        zx::gui::sendMessage(target, msg, 0, 0);
}

void CCorekitCtrl::SetMethodAsXML(const std::string& xml) {
    // Setting the same text again sends nothing, so the editor hears only of real changes. While
    // m_opening is set the text is stored but not reported as modified.
    if (xml != m_app.m_methodXml) {
        m_app.m_methodXml = xml;
        if (!m_opening) sendToEditor(UWM_XML_MODIFIED());
    }
}

std::string CCorekitCtrl::GetMethodStyle() const {
    const short id = GetInstrumentId();
    // Only ids 0 and 1 have a stylesheet; other ids, like a resource that cannot be opened, give
    // an empty string.
    if (id != 0 && id != 1) return {};
    QFile sheet(id == 0 ? ":/methodpad/method-style-0.xsl" : ":/methodpad/method-style-1.xsl");
    if (!sheet.open(QIODevice::ReadOnly)) return {};
    return sheet.readAll().toStdString();
}

short CCorekitCtrl::GetInstrumentId() const { return static_cast<short>(CMSStrings::GetInstrumentId()); }

std::string CCorekitCtrl::GetInstrumentNameFromId(int id) {
    std::string name;
    CMSStrings::GetInstrumentNameFromId(id, name);
    return name;
}

void CCorekitCtrl::PageTwoVisible() { sendToEditor(UWM_PAGE_TWO_VISIBLE()); }

// The stored ramp is replaced only after OK, so cancelling keeps the earlier one, and the result
// tells the caller which of the two happened.
bool CCorekitCtrl::ShowProbeRampDlg() {
    CRampDlg dlg;
    dlg.SetProbeType(m_probeType);
    dlg.ParseRampXML(m_probeRampXml);
    if (dlg.DoModal() != zx::gui::IDOK) return false;
    m_probeRampXml = dlg.GetRampXML();
    return true;
}

namespace {

// Groups errno values into the few messages the user sees; values not listed, 0 included, end in
// the unspecified text.
std::string fileErrorText(int error) {
    switch (error) {
    case ENOENT: return "The file could not be located";
    case ENOTDIR:
    case ENAMETOOLONG: return "All or part of the path is invalid";
    case EMFILE:
    case ENFILE: return "The permitted number of open files was exceeded";
    case EACCES:
    case EPERM:
    case EROFS: return "The file could not be accessed";
    case ENOSPC: return "The disk is full";
    case EIO: return "There was a hardware error";
    default: return "An unspecified error occurred";
    }
}

}  // namespace

// Returns true on every path, after a cancelled dialog or a failed save too; a failure reaches the
// user through the message box and not through the result.
bool CCorekitCtrl::ExportMethod(const std::string& method, const std::string& templateDir) {
    // Goes into the dialog as the starting folder and comes back as the chosen file.
    std::string path = zx::mapPath(templateDir);
    if (!zx::gui::fileSaveDialog(nullptr, "XML File (*.xml)|*.xml||", path, "Save As")) return true;
    // The search starts after the last slash, so a dot in a folder name does not count: /a.b/run
    // becomes /a.b/run.xml, while run.txt stays as it is. Without a slash, npos + 1 wraps to 0 and
    // the whole name is searched.
    if (path.find('.', path.find_last_of('/') + 1) == std::string::npos) path += ".xml";
    // The text is the page's own (UTF-8); written as it stands, so the file
    // says what its declaration promises.
    errno = 0;
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr;
    if (ok) {
        static const char kDeclaration[] = "<?xml version=\"1.0\"?>";
        // The size is taken less one to keep the terminating null out of the file. The method is
        // written only if the declaration went out in full.
        ok = std::fwrite(kDeclaration, 1, sizeof kDeclaration - 1, f) == sizeof kDeclaration - 1 &&
             std::fwrite(method.data(), 1, method.size(), f) == method.size();
        // fclose may change errno even when it succeeds, so the value left by the writes is put
        // back in that case. If fclose itself fails, for example when flushing to a full disk, its
        // own errno is the one to report.
        const int writeError = errno;
        if (std::fclose(f) != 0) ok = false;
        else errno = writeError;
    }
    if (!ok)
        zx::gui::messageBox(nullptr, "File not saved: " + fileErrorText(errno), "Save As",
                            zx::gui::MB_OK | zx::gui::MB_ICONERROR);
    return true;
}

namespace {

// Guards gTemplateNames, which all callers share; reading the directory happens outside the lock.
std::mutex gTemplateLock;
std::vector<std::string> gTemplateNames;  // as last read by GetTemplateName(0)

// Passing the error code keeps a missing folder from throwing: the loop then has nothing to visit
// and the list is empty. The extension is compared with case, so a.XML is left out. The order is
// whatever the directory gives, and callers that need a fixed one must sort.
std::vector<std::string> templateFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(zx::mapPath(CCorekitCtrl::GetTemplateDir()), ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".xml") == 0) names.push_back(name);
    }
    return names;
}

}  // namespace

std::string CCorekitCtrl::GetTemplateDir() {
    std::string install;
    CMSStrings::GetInstallPath(install);
    // Built with backslashes; callers in this class pass it through zx::mapPath before they touch
    // the file system.
    return install + "\\methods\\templates";
}

// Reads the directory afresh and leaves the stored names alone, so the count can differ from the
// list GetTemplateName serves if files change in between.
long CCorekitCtrl::GetTemplateCount() { return long(templateFiles().size()); }

// Index 0 replaces the stored list with a sorted one, and higher indices read from it, so the
// numbering stays stable while a caller walks through it even if files are added. Asking for index
// 1 before 0 was ever asked gives an empty string. The directory is still read on every call, and
// an empty folder gives an empty name whatever is stored.
std::string CCorekitCtrl::GetTemplateName(long n) {
    std::vector<std::string> found = templateFiles();
    if (found.empty()) return {};
    std::lock_guard<std::mutex> guard(gTemplateLock);
    if (n == 0) {
        gTemplateNames = std::move(found);
        std::sort(gTemplateNames.begin(), gTemplateNames.end());
    }
    if (n < 0 || size_t(n) >= gTemplateNames.size()) return {};
    std::string name = gTemplateNames[size_t(n)];
    // Cuts off .xml, so default.xml becomes default; a file called just .xml keeps its name rather
    // than becoming empty.
    if (name.size() > 4) name.resize(name.size() - 4);
    return name;
}

// Returns the text as written out by the parsed document, not the bytes of the file; a file that
// cannot be loaded gives an empty string.
std::string CCorekitCtrl::OpenXMLFile(const std::string& file) {
    zx::xml::Document doc;
    if (!doc.load(zx::mapPath(file))) return {};
    return doc.xml();
}

// Takes the first template in sorted order, and by asking for index 0 also refreshes the stored
// name list. On failure xml is left empty.
bool LoadDefaultMethod(std::string& xml) {
    xml.clear();
    if (CCorekitCtrl::GetTemplateCount() < 1) return false;
    const std::string name = CCorekitCtrl::GetTemplateName(0);
    // GetTemplateName has removed the extension, so it is added again here.
    xml = CCorekitCtrl::OpenXMLFile(CCorekitCtrl::GetTemplateDir() + "\\" + name + ".xml");
    return !xml.empty();
}

// ---------------------------------------------------------------- parameter list

void CCorekitCtrl::InitialiseDefaultList() {
    // The list object is set before it is filled. If CreateList fails, m_params is no longer null,
    // so later queries find an empty list instead of trying again and showing the message each
    // time.
    m_params = std::make_unique<CListEditor>();
    CListManager manager;
    if (!manager.CreateList(*m_params, "Instlink", 3000, true)) {
        zx::gui::messageBox(nullptr, "instlink.dll not found!", "Method Editor", zx::gui::MB_OK | zx::gui::MB_ICONWARNING);
        return;
    }
    // Gives each member its limits and decimal places from the control block; the member number
    // serves as the row id that valueCell searches for.
    for (int member = 0; member < CBMembers; ++member)
        m_params->SetLimitsForID(DWORD(member), CMSIOControlBlock::GetMin(member), CMSIOControlBlock::GetMax(member),
                                 int(CMSIOControlBlock::GetDPs(member)), CCell::s_nUnusedID);
}

int CCorekitCtrl::GetRows() {
    if (!m_params) InitialiseDefaultList();
    return m_params->GetRows();
}

// Column 2 holds the value and column 0 the name. The first row with the id wins, and an unknown
// id gives null, which the callers turn into their default.
CCell* CCorekitCtrl::valueCell(long id) {
    if (!m_params) InitialiseDefaultList();
    for (int row = 0; row < m_params->GetRows(); ++row)
        if (long(m_params->GetRowID(row)) == id) return m_params->GetCell(2, row);
    return nullptr;
}

namespace {

// A column that is not looked up in the parameter list: its id is negative, and xml is a format
// with one %s for a single value or two for the low and high end of a range.
struct FixedColumn {
    long id;
    short kind;
    const char* xml;
};
constexpr FixedColumn kFixedColumns[] = {
    {-10, 1, "<NAME>%s</NAME>"},
    {-11, 3, "<MASS_RANGE><SE_LO_MASS>%s</SE_LO_MASS><SE_HI_MASS>%s</SE_HI_MASS></MASS_RANGE>"},
    {-12, 6, "<TIME_RANGE><SE_LO_TIME>%s</SE_LO_TIME><SE_HI_TIME>%s</SE_HI_TIME></TIME_RANGE>"},
    {-13, 5, "<DMCENTREMASS>%s</DMCENTREMASS>"},
    {-14, 5, "<DMCENTRESPAN>%s</DMCENTRESPAN>"},
    {-15, 7, "<PEAKFORMAT>%s</PEAKFORMAT>"},
};

const FixedColumn* fixedColumn(long id) {
    for (const FixedColumn& c : kFixedColumns)
        if (c.id == id) return &c;
    return nullptr;
}

}  // namespace

short CCorekitCtrl::GetTypeFromID(long id) {
    // Fixed columns report their kind only once the list has rows, so -1 can also mean that the
    // parameters could not be loaded.
    if (const FixedColumn* c = fixedColumn(id)) return GetRows() > 0 ? c->kind : -1;
    CCell* cell = valueCell(id);
    return cell ? short(cell->Type()) : -1;
}

std::string CCorekitCtrl::GetNameFromID(long id) {
    // Besides rejecting unknown ids, this call makes sure that m_params exists before the loop
    // uses it.
    if (!valueCell(id)) return {};
    for (int row = 0; row < m_params->GetRows(); ++row)
        if (long(m_params->GetRowID(row)) == id)
            if (auto* t = dynamic_cast<CCellText*>(m_params->GetCell(0, row))) return t->GetText();
    return {};
}

std::string CCorekitCtrl::GetTextFromID(long id) {
    auto* t = dynamic_cast<CCellText*>(valueCell(id));
    return t ? t->GetText() : std::string();
}

std::string CCorekitCtrl::GetMultiChoiceFromID(long id) {
    auto* m = dynamic_cast<CCellMultiChoice*>(valueCell(id));
    if (!m) return {};
    std::string out;
    // The comma goes before every choice but the first: Low, Mid and High give Low,Mid,High.
    for (int i = 0; i < m->GetChoiceCount(); ++i) out += (i ? "," : "") + m->GetChoice(i);
    return out;
}

std::string CCorekitCtrl::GetOnStateTextFromID(long id) {
    std::string t;
    if (auto* b = dynamic_cast<CCellBoolWithText*>(valueCell(id))) b->GetTextOn(t);
    return t;
}

std::string CCorekitCtrl::GetOffStateTextFromID(long id) {
    std::string t;
    if (auto* b = dynamic_cast<CCellBoolWithText*>(valueCell(id))) b->GetTextOff(t);
    return t;
}

// A cell with its own texts counts as on for any label other than its off text, even an unknown
// one; a plain on/off cell is on only for exactly On. Other cells and unknown ids give false.
bool CCorekitCtrl::GetStateFromLabel(long id, const std::string& label) {
    CCell* cell = valueCell(id);
    if (auto* b = dynamic_cast<CCellBoolWithText*>(cell)) {
        std::string off;
        b->GetTextOff(off);
        return label != off;
    }
    if (cell && cell->Type() == CCell::CellBool) return label == "On";
    return false;
}

// Reads the limits of an integer or integer range cell; for any other cell or an unknown id the
// answer is 0.
short CCorekitCtrl::GetIntMinFromID(long id) {
    int lo = 0, hi = 9999;
    CCell* cell = valueCell(id);
    if (auto* i = dynamic_cast<CCellInt*>(cell)) i->GetLimits(lo, hi);
    else if (auto* r = dynamic_cast<CCellIntRange*>(cell)) r->GetLimits(lo, hi);
    else return 0;
    return short(lo);
}

// The counterpart of GetIntMinFromID, with 9999 as the answer for cells that are not integers.
short CCorekitCtrl::GetIntMaxFromID(long id) {
    int lo = 0, hi = 9999;
    CCell* cell = valueCell(id);
    if (auto* i = dynamic_cast<CCellInt*>(cell)) i->GetLimits(lo, hi);
    else if (auto* r = dynamic_cast<CCellIntRange*>(cell)) r->GetLimits(lo, hi);
    else return 9999;
    return short(hi);
}

// Handles real and real range cells; others give 0.0. The decimal places are fetched only because
// GetLimits returns them along with the limits.
double CCorekitCtrl::GetRealMinFromID(long id) {
    double lo = 0, hi = 0;
    int dp = 0;
    CCell* cell = valueCell(id);
    if (auto* r = dynamic_cast<CCellReal*>(cell)) r->GetLimits(lo, hi, dp);
    else if (auto* rr = dynamic_cast<CCellRealRange*>(cell)) rr->GetLimits(lo, hi, dp);
    else return 0.0;
    return lo;
}

// The fallback here is 9999.9, so a cell of another kind reports the wide range 0.0 to 9999.9.
double CCorekitCtrl::GetRealMaxFromID(long id) {
    double lo = 0, hi = 0;
    int dp = 0;
    CCell* cell = valueCell(id);
    if (auto* r = dynamic_cast<CCellReal*>(cell)) r->GetLimits(lo, hi, dp);
    else if (auto* rr = dynamic_cast<CCellRealRange*>(cell)) rr->GetLimits(lo, hi, dp);
    else return 9999.9;
    return hi;
}

// Joins the XML formats for a comma-separated list of ids. For example -10,,-13 gives the NAME
// format followed by the DMCENTREMASS one: the empty piece is skipped, as are ids that are neither
// fixed columns nor members.
std::string CCorekitCtrl::GetXMLTemplate(const std::string& cmd) {
    std::string out;
    size_t start = 0;
    while (start <= cmd.size()) {
        size_t end = cmd.find(',', start);
        if (end == std::string::npos) end = cmd.size();
        const std::string piece = cmd.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        char* stop = nullptr;
        // Text that is not a number converts to 0, which the range check below rejects, so it adds
        // nothing.
        const long id = std::strtol(piece.c_str(), &stop, 10);  // digits only: no locale involved
        if (const FixedColumn* c = fixedColumn(id)) {
            out += c->xml;
        } else if (id >= 1 && id < CBMembers) {
            const std::string element = CMSIOControlBlock::GetXMLElement(int(id));
            out += "<" + element + ">%s</" + element + ">";
        }
    }
    return out;
}

// Returns a script call naming the grid rows to delete: the positions in the list whose member has
// a source bit of the mask set. Only type 1 has a mask; for other types no position matches and
// the call gets an empty list.
std::string CCorekitCtrl::FilterGrid(const std::string& text, int type) {
    if (text.empty()) return {};
    const uint32_t mask = type == 1 ? 0x200 : 0;
    // (position in the list, member), for every number of the list.
    std::vector<std::pair<int32_t, int32_t>> positions;
    int32_t position = 0;
    // The position advances for pieces that are not numbers too, so it stays in step with the
    // list: in 5,x,7 the member 7 is at position 2.
    for (size_t start = 0; start <= text.size(); ++position) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        int32_t member = 0;
        const auto [stop, ec] = std::from_chars(text.data() + start, text.data() + end, member);
        // Requires the number to fill the whole piece, so 7a is ignored rather than read as 7.
        if (ec == std::errc() && stop == text.data() + end) positions.emplace_back(position, member);
        start = end + 1;
    }
    std::string list;
    for (const auto& [at, member] : positions)
        if (CMSIOControlBlock::GetSource(member) & mask) list += (list.empty() ? "" : ",") + std::to_string(at);
    return "DeleteRows(\"" + list + "\")";
}

bool CCorekitCtrl::SendMessageToApp(const std::string& app, long msg) {
    // The window is looked for once: a class that has no window here gets
    // nothing, and the caller does not wait for one to appear.
    const QString className = QString::fromStdString(app);
    // Windows are matched by their object name, and one that cannot take messages is passed over.
    // The first match ends the search, and the result is that of posting, not of handling the
    // command.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* target = dynamic_cast<zx::gui::MessageTarget*>(w);
        // Going through 32 bits keeps a negative msg from being sign-extended into the wider
        // parameter.
        if (target && w->objectName() == className)
            return zx::gui::postMessage(target, zx::gui::WM_COMMAND, WPARAM(static_cast<uint32_t>(msg)), 0);
    }
    return false;
}

// Reads the method built into the program's resources, whereas LoadDefaultMethod takes one from
// the template folder.
std::string CCorekitCtrl::GetDefaultMethod() {
    QFile file(":/methodpad/default.xml");
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

namespace {

// The ranges of a real, real range or double range cell: false for other kinds.
bool realRanges(CCell* cell, double& lo, double& hi, double& lo2, double& hi2) {
    int dp = 0, dp2 = 0;
    if (auto* r2 = dynamic_cast<CCellRealRange2*>(cell)) {
        r2->GetLimits(lo, hi, dp, lo2, hi2, dp2);
        return true;
    }
    if (auto* r = dynamic_cast<CCellRealRange*>(cell)) r->GetLimits(lo, hi, dp);
    else if (auto* v = dynamic_cast<CCellReal*>(cell)) v->GetLimits(lo, hi, dp);
    else return false;
    // A cell with a single range reports it as the second one too, so the callers need not tell
    // the kinds apart.
    lo2 = lo, hi2 = hi;
    return true;
}

}  // namespace

double CCorekitCtrl::GetRealMin2FromID(long id) {
    // Left unset on purpose of the call below: they are read only when realRanges returns true,
    // and it has then filled all four.
    double lo, hi, lo2, hi2;
    return realRanges(valueCell(id), lo, hi, lo2, hi2) ? lo2 : 0.0;
}

double CCorekitCtrl::GetRealMax2FromID(long id) {
    double lo, hi, lo2, hi2;
    return realRanges(valueCell(id), lo, hi, lo2, hi2) ? hi2 : 9999.9;
}

// Gives false both for a cell that is off and for an id without an on/off cell.
bool CCorekitCtrl::GetStateFromID(long id) {
    auto* b = dynamic_cast<CCellBool*>(valueCell(id));
    return b && b->GetState();
}

// Offers the choices of a cell as one comma-separated string; for a two-state cell the on text
// comes first, then the off text. Other cells give an empty string.
std::string CCorekitCtrl::GetOptionStringsFromID(long id) {
    CCell* cell = valueCell(id);
    if (dynamic_cast<CCellMultiChoice*>(cell)) return GetMultiChoiceFromID(id);
    if (dynamic_cast<CCellBoolWithText*>(cell)) return GetOnStateTextFromID(id) + "," + GetOffStateTextFromID(id);
    return {};
}
