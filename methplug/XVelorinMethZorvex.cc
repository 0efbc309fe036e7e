/*
 * Lets automation clients read and edit a method file's scans through one current scan. Open reads
 * the XML from the instrument's storage into m_Document; the properties look up elements by tag
 * name and index and change that tree in memory, and Close writes it back and has the host save
 * its part. m_nCurrentScan numbers full scans first and SIM scans after them, so it has a meaning
 * only together with the counts that CountScans derives from the tree. AddScan and RemoveScan
 * therefore recount before they move it.
 */
#include "methplug/XVelorinMethZorvex.h"

#include <algorithm>
#include <climits>

#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "instlink/MSME_Method.h"
#include "instlink/MethodDocument.h"
#include "methplug/HostHeader.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/prompt.h"
#include "platform/base/text.h"

using zx::xml::Document;
using zx::xml::Node;

namespace {

constexpr const char* kFullScan = "FULL_SCAN";
constexpr const char* kSIMScan = "SIM_SCAN";
constexpr const char* kSingleScan = "SINGLE_SCAN";
constexpr const char* kGroup = "GROUP";
constexpr const char* kGroupMembers = "GROUP_MEMBERS";

// Caps a count at 32767 because the interface reports 16-bit numbers; a plain cast would turn
// 40000 into -25536.
int16_t clampShort(size_t n) { return static_cast<int16_t>(std::min<size_t>(n, INT16_MAX)); }

// Numbers are stored with two decimals, so 5 becomes "5.00" and finer digits are lost on the way
// into the document.
std::string number(double value) { return zx::cformat("%.2f", value); }

std::vector<Node> elementChildren(const Node& parent, std::string_view name) { return parent.childElements(name); }

bool hasOtherElements(const Node& wrapper, const Node& scan) {
    // Only elements count: whitespace or comments around the scan do not keep a wrapper alive when
    // RemoveScan asks.
    for (Node c = wrapper.firstChild(); c; c = c.nextSibling())
        if (c.isElement() && !(c == scan)) return true;
    return false;
}

// Keeps a group's member count in step with its SIM scans.
void recountGroup(const Node& group) {
    // A group without a GROUP_MEMBERS element is left as it is; none is created.
    std::vector<Node> count = elementChildren(group, kGroupMembers);
    if (!count.empty()) count.front().setText(std::to_string(elementChildren(group, kSIMScan).size()));
}

}  // namespace

HRESULT CError::HResultFromCode(int16_t code) {
    // Zero is success. Any other code is sign-extended and given the failure bit, so 5 becomes
    // 0x80000005 and -1 stays 0xFFFFFFFF, and FAILED holds for both.
    if (code == 0) return S_OK;
    return static_cast<HRESULT>(static_cast<uint32_t>(static_cast<int32_t>(code)) | 0x80000000u);
}

CXVelorinMethZorvex::CXVelorinMethZorvex(IUnknown* outer, zx::com::ModuleLock* module)
    : ComObjectBase(outer, module), m_pMethodFile(std::make_unique<CMSME_MethodFile>()) {
    CMSStrings::GetInstallPath(m_strInstallPath);
}

CXVelorinMethZorvex::~CXVelorinMethZorvex() = default;

void* CXVelorinMethZorvex::findInterface(REFIID riid) {
    // The dual interface derives from IDispatch, so one pointer serves both ids.
    if (riid == IXVelorinMethZorvex::iid || riid == IDispatch::iid) return static_cast<IXVelorinMethZorvex*>(this);
    return nullptr;
}

// ------------------------------------------------------------ file access

HRESULT CXVelorinMethZorvex::Open(BSTR Filename) {
    // Reset first, since an index chosen in the previous method says nothing about the scans of
    // the next one.
    m_nCurrentScan = 0;
    const std::string path = zx::com::bstrToUtf8(Filename);
    std::string storageName;
    CMSStrings::GetStorageName(storageName);
    CStorageEnh storage;
    if (!storage.Open(path, storageName, false, true) || !m_pMethodFile->Read(storage))
        return CError::HResultFromCode(CError::OpenFailed);
    // Kept because Close opens the same file again by this name.
    m_strFileName = path;
    m_strXMLMethod = m_pMethodFile->GetXMLMethod();
    storage.Close();

    // Written before the text is parsed, so LastMethod.xml also receives text that turns out not
    // to be usable XML.
    zx::writeCrLfFile(m_strInstallPath + "\\methods\\LastMethod.xml", m_strXMLMethod);

    Document document;
    if (!document.loadXML(m_strXMLMethod) || !document.documentElement()) {
        // Nothing usable: the members answer E_FAIL and Close leaves the
        // stored method alone.
        m_Document.reset();
        m_nFullScans = m_nSIMScans = 0;
        m_nScanCount = 0;
        return S_OK;
    }
    // CountScans reads m_Document, so the new tree has to be in place before the count.
    m_Document = std::move(document);
    CountScans();
    return S_OK;
}

HRESULT CXVelorinMethZorvex::Close(LONG SaveChanges) {
    // With no document there is nothing to write, and the file is not even opened.
    if (!m_Document) return S_OK;
    m_strXMLMethod = m_Document->xml();

    std::string storageName;
    CMSStrings::GetStorageName(storageName);
    CStorageEnh storage;
    if (!storage.OpenRootStorage(m_strFileName, storageName, false))
        return CError::HResultFromCode(CError::SaveFailed);

    CHostHeader header;
    // A missing host object is only reported to the user. The method is still written: Attach then
    // returns false and the final header.Save answers S_OK.
    if (!header.Create()) zx::prompt::messageBox("Can't create InstMeth object.", "Methplug", zx::prompt::MB_OK);
    // Needs the root storage opened above and comes before the sub-storage is opened. The result
    // can be ignored because the header remembers whether it is attached.
    header.Attach(storage.GetStorageRoot());

    m_pMethodFile->SetXMLMethod(m_strXMLMethod);
    // SaveChanges does not decide whether Write is called; it is only passed on to it.
    if (!storage.OpenSubStorage(storageName, false) || !m_pMethodFile->Write(storage, SaveChanges != 0))
        return CError::HResultFromCode(CError::SaveFailed);

    // Reached only after a successful Write, so EndMethod.xml is left alone when the streams could
    // not be written.
    zx::writeCrLfFile(m_strInstallPath + "\\methods\\EndMethod.xml", m_strXMLMethod);

    // The own streams are written and the storage released before the
    // header object saves the file. A file that could not be written is a
    // failure, not a success.
    storage.Close();
    if (FAILED(storage.GetLastResult())) return CError::HResultFromCode(CError::SaveFailed);
    return header.Save();
}

// ------------------------------------------------------------ elements

Node CXVelorinMethZorvex::Element(const char* name, long index) const {
    // Finds the index-th element of that name anywhere below the root. A missing document, a
    // negative index and one past the end all give an empty Node, which the callers turn into
    // E_FAIL; they need no range check of their own.
    if (!m_Document || index < 0) return Node();
    Node root = m_Document->documentElement();
    if (!root) return Node();
    std::vector<Node> all = root.getElementsByTagName(name);
    return static_cast<size_t>(index) < all.size() ? all[static_cast<size_t>(index)] : Node();
}

HRESULT CXVelorinMethZorvex::GetText(const char* name, long index, std::string& text) const {
    Node n = Element(name, index);
    if (!n) return E_FAIL;
    text = n.text();
    return S_OK;
}

HRESULT CXVelorinMethZorvex::PutText(const char* name, long index, const std::string& text) {
    // Only existing elements are changed; a missing one is an error and is not created.
    Node n = Element(name, index);
    if (!n) return E_FAIL;
    n.setText(text);
    return S_OK;
}

HRESULT CXVelorinMethZorvex::GetNumber(const char* name, long index, double* pVal) const {
    // The caller's variable is written only on success, so it keeps its old value when the element
    // is missing.
    if (!pVal) return E_POINTER;
    std::string text;
    if (FAILED(GetText(name, index, text))) return E_FAIL;
    *pVal = zx::cstrtod(text.c_str());
    return S_OK;
}

HRESULT CXVelorinMethZorvex::PutNumber(const char* name, long index, double value) {
    return PutText(name, index, number(value));
}

long CXVelorinMethZorvex::ScanElementIndex(const char* name) const {
    // DMCENTREMASS is indexed among the SIM scans alone, so the full scans are subtracted: with 2
    // full scans, current scan 3 uses index 1. A full scan gives a negative index, which Element
    // answers with an empty Node. Other names use the overall index.
    if (std::string_view(name) == "DMCENTREMASS") return long{m_nCurrentScan} - m_nFullScans;
    return m_nCurrentScan;
}

void CXVelorinMethZorvex::CountScans() {
    // Zeroed first, so that a missing document or root leaves no counts from an earlier tree.
    m_nFullScans = m_nSIMScans = 0;
    m_nScanCount = 0;
    if (!m_Document || !m_Document->documentElement()) return;
    Node root = m_Document->documentElement();
    std::vector<Node> full = root.getElementsByTagName(kFullScan);
    std::vector<Node> sim = root.getElementsByTagName(kSIMScan);
    // An element without child nodes is counted in its kind but not in m_nScanCount. Two filled
    // full scans and one empty SIM_SCAN give 2, 1 and a scan count of 2.
    auto withContent = [](const std::vector<Node>& v) {
        return static_cast<size_t>(std::count_if(v.begin(), v.end(), [](const Node& n) { return n.hasChildNodes(); }));
    };
    m_nFullScans = clampShort(full.size());
    m_nSIMScans = clampShort(sim.size());
    m_nScanCount = clampShort(withContent(full) + withContent(sim));
}

double CXVelorinMethZorvex::LatestEndTime() const {
    // Starting at 0 means that a method without end times, or with negative ones, yields 0.
    double latest = 0.0;
    if (!m_Document || !m_Document->documentElement()) return latest;
    std::vector<Node> ends = m_Document->documentElement().getElementsByTagName("SE_HI_TIME");
    // Looks at no more end times than there are counted scans: with a count of 2, the times 5.00,
    // 12.50 and 20.00 give 12.5. The lower bound of 0 keeps a negative count from becoming a huge
    // size_t.
    const size_t n = std::min(ends.size(), static_cast<size_t>(std::max<int16_t>(m_nScanCount, 0)));
    for (size_t i = 0; i < n; ++i) latest = std::max(latest, zx::cstrtod(ends[i].text().c_str()));
    return latest;
}

// The result is dropped on purpose of the callers' contract: a method without ANALYSIS_TIME does
// not make the property that triggered the update fail.
void CXVelorinMethZorvex::UpdateAnalysisTime() { PutNumber("ANALYSIS_TIME", 0, LatestEndTime()); }

// ------------------------------------------------------------ properties

HRESULT CXVelorinMethZorvex::get_AcquisitionTime(double* pVal) {
    if (!pVal) return E_POINTER;
    if (!m_Document) return E_FAIL;
    *pVal = LatestEndTime();
    return S_OK;
}

HRESULT CXVelorinMethZorvex::get_AcquisitionType(LONG* pVal) {
    if (!pVal) return E_POINTER;
    if (!m_Document || !m_Document->documentElement()) return E_FAIL;
    // Without full scans the answer is 2, the same value get_ScanType gives for a SIM scan.
    if (m_nFullScans == 0) {
        *pVal = 2;
        return S_OK;
    }
    std::vector<Node> formats = m_Document->documentElement().getElementsByTagName("PEAKFORMAT");
    const size_t n = static_cast<size_t>(m_nFullScans);
    // The loop below indexes the first n formats, so fewer than n must be refused here.
    if (formats.size() < n) return E_FAIL;  // a full scan without its peak format
    std::optional<int> common;
    bool mixed = false;
    for (size_t i = 0; i < n; ++i) {
        std::optional<int> c = PluginPeakFormatFromText(formats[i].text());
        if (!c) return E_FAIL;
        if (!common) common = c;
        else if (*common != *c) mixed = true;
    }
    // At least one full scan was read by now, so common holds a value. Equal formats give their
    // own code, differing ones give 4.
    LONG type = mixed ? 4 : *common;
    // More counted scans than full scans means that SIM scans are present too: 2 full scans and 1
    // SIM scan give 3 > 2, hence 4 even when the peak formats agree.
    if (m_nScanCount > m_nFullScans) type = 4;
    *pVal = type;
    return S_OK;
}

HRESULT CXVelorinMethZorvex::get_StartMass(double* pVal) {
    // A SIM scan has no mass range here: its start and end mass both read the one centre mass.
    return CurrentIsFullScan() ? GetNumber("SE_LO_MASS", m_nCurrentScan, pVal)
                               : GetNumber("DMCENTREMASS", ScanElementIndex("DMCENTREMASS"), pVal);
}

HRESULT CXVelorinMethZorvex::put_StartMass(double newVal) {
    return CurrentIsFullScan() ? PutNumber("SE_LO_MASS", m_nCurrentScan, newVal)
                               : PutNumber("DMCENTREMASS", ScanElementIndex("DMCENTREMASS"), newVal);
}

HRESULT CXVelorinMethZorvex::get_EndMass(double* pVal) {
    return CurrentIsFullScan() ? GetNumber("SE_HI_MASS", m_nCurrentScan, pVal)
                               : GetNumber("DMCENTREMASS", ScanElementIndex("DMCENTREMASS"), pVal);
}

HRESULT CXVelorinMethZorvex::put_EndMass(double newVal) {
    // On a SIM scan this writes the same element as put_StartMass, so the later of the two calls
    // decides both values.
    return CurrentIsFullScan() ? PutNumber("SE_HI_MASS", m_nCurrentScan, newVal)
                               : PutNumber("DMCENTREMASS", ScanElementIndex("DMCENTREMASS"), newVal);
}

HRESULT CXVelorinMethZorvex::get_StartVoltage(double* pVal) { return GetNumber("DMLCLOCONE", m_nCurrentScan, pVal); }
HRESULT CXVelorinMethZorvex::put_StartVoltage(double newVal) { return PutNumber("DMLCLOCONE", m_nCurrentScan, newVal); }

// The cone has one voltage per scan: the end voltage reads 0 and takes no
// value.
HRESULT CXVelorinMethZorvex::get_EndVoltage(double* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = 0.0;
    return S_OK;
}
HRESULT CXVelorinMethZorvex::put_EndVoltage(double) { return S_OK; }

HRESULT CXVelorinMethZorvex::get_IonMode(LONG* pVal) {
    if (!pVal) return E_POINTER;
    std::string text;
    // Index 0, not the current scan: the ion mode is read from the first such element and applies
    // whatever scan is selected.
    if (FAILED(GetText("LCSOURCEMODE", 0, text))) return E_FAIL;
    // The comparison is exact, including case; any other text is E_FAIL and leaves the caller's
    // variable untouched.
    if (text == "ESI") *pVal = 0;
    else if (text == "APCI") *pVal = 1;
    else return E_FAIL;
    return S_OK;
}

HRESULT CXVelorinMethZorvex::put_IonMode(LONG newVal) {
    // Checked before the document is touched, so a bad value gives this code even when no method
    // is open.
    if (newVal != 0 && newVal != 1) return CError::HResultFromCode(CError::BadIonMode);
    return PutText("LCSOURCEMODE", 0, newVal == 0 ? "ESI" : "APCI");
}

HRESULT CXVelorinMethZorvex::get_IsNegativePolarity(LONG* pVal) {
    if (!pVal) return E_POINTER;
    std::string text;
    // Unlike the ion mode, the polarity belongs to the current scan.
    if (FAILED(GetText("NEGATIVE", m_nCurrentScan, text))) return E_FAIL;
    if (text == "+ve") *pVal = 0;
    else if (text == "-ve") *pVal = 1;
    else return E_FAIL;
    return S_OK;
}

HRESULT CXVelorinMethZorvex::put_IsNegativePolarity(LONG newVal) {
    // Only 1 selects "-ve"; other values write "+ve" and are not refused, unlike in put_IonMode.
    return PutText("NEGATIVE", m_nCurrentScan, newVal == 1 ? "-ve" : "+ve");
}

HRESULT CXVelorinMethZorvex::get_CurrentScanEventIndex(int16_t* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = m_nCurrentScan;
    return S_OK;
}

HRESULT CXVelorinMethZorvex::put_CurrentScanEventIndex(int16_t newVal) {
    // Valid values run from 0 to m_nScanCount - 1. With no usable method the count is 0 and every
    // index is refused.
    if (newVal < 0 || newVal >= m_nScanCount) return CError::HResultFromCode(CError::BadScanIndex);
    m_nCurrentScan = newVal;
    return S_OK;
}

HRESULT CXVelorinMethZorvex::get_MaxScanEventIndex(int16_t* pVal) {
    if (!pVal) return E_POINTER;
    if (!m_Document) return E_FAIL;
    // Recounted from the tree, which also refreshes the limit that put_CurrentScanEventIndex
    // checks against.
    CountScans();
    *pVal = m_nScanCount;
    return S_OK;
}

HRESULT CXVelorinMethZorvex::get_ScanTime(double* pVal) { return GetNumber("SCANTIME", m_nCurrentScan, pVal); }
HRESULT CXVelorinMethZorvex::put_ScanTime(double newVal) { return PutNumber("SCANTIME", m_nCurrentScan, newVal); }

HRESULT CXVelorinMethZorvex::get_ScanType(LONG* pVal) {
    if (!pVal) return E_POINTER;
    if (!m_Document) return E_FAIL;
    // A SIM scan is type 2 by its kind and its peak format is not consulted; for a full scan the
    // stored format text is translated to a code.
    if (!CurrentIsFullScan()) {
        *pVal = 2;
        return S_OK;
    }
    std::string text;
    if (FAILED(GetText("PEAKFORMAT", m_nCurrentScan, text))) return E_FAIL;
    std::optional<int> c = PluginPeakFormatFromText(text);
    if (!c) return E_FAIL;
    *pVal = *c;
    return S_OK;
}

HRESULT CXVelorinMethZorvex::put_ScanType(LONG newVal) {
    if (!m_Document) return E_FAIL;
    // The type of a SIM scan is fixed, so the value is accepted without any change.
    if (!CurrentIsFullScan()) return S_OK;
    // Type 2 means a SIM scan, and writing a format cannot turn a full scan into one; it gets its
    // own error code, apart from unknown types.
    if (newVal == 2) return CError::HResultFromCode(CError::SIMForFullScan);
    std::optional<std::string> text = PluginPeakFormatText(static_cast<int>(newVal));
    if (!text) return CError::HResultFromCode(CError::BadScanType);
    return PutText("PEAKFORMAT", m_nCurrentScan, *text);
}

HRESULT CXVelorinMethZorvex::get_StartRetentionTime(double* pVal) {
    return GetNumber("SE_LO_TIME", m_nCurrentScan, pVal);
}
HRESULT CXVelorinMethZorvex::put_StartRetentionTime(double newVal) {
    return PutNumber("SE_LO_TIME", m_nCurrentScan, newVal);
}

HRESULT CXVelorinMethZorvex::get_EndRetentionTime(double* pVal) {
    return GetNumber("SE_HI_TIME", m_nCurrentScan, pVal);
}

HRESULT CXVelorinMethZorvex::put_EndRetentionTime(double newVal) {
    // The new time must be in the document before UpdateAnalysisTime looks for the latest one.
    HRESULT hr = PutNumber("SE_HI_TIME", m_nCurrentScan, newVal);
    if (FAILED(hr)) return hr;
    std::string stop;
    // The analysis time follows the scans only while STOP_AFTER_INSTR is "Yes". If scans end at
    // 5.00 and 8.00 and the first is moved to 9.00, it becomes "9.00". A missing element just
    // means no update.
    if (SUCCEEDED(GetText("STOP_AFTER_INSTR", 0, stop)) && stop == "Yes") UpdateAnalysisTime();
    return S_OK;
}

HRESULT CXVelorinMethZorvex::get_Analysis(double* pVal) { return GetNumber("ANALYSIS_TIME", 0, pVal); }
HRESULT CXVelorinMethZorvex::put_Analysis(double newVal) { return PutNumber("ANALYSIS_TIME", 0, newVal); }

HRESULT CXVelorinMethZorvex::get_StopAtLC(LONG* pVal) {
    if (!pVal) return E_POINTER;
    std::string text;
    if (FAILED(GetText("STOP_AFTER_INSTR", 0, text))) return E_FAIL;
    // Text that is neither yes nor no gives no value and is reported as a failure, not read as no.
    std::optional<bool> yes = PluginYesNo(text);
    if (!yes) return E_FAIL;
    *pVal = *yes ? 1 : 0;
    return S_OK;
}

HRESULT CXVelorinMethZorvex::put_StopAtLC(LONG newVal) {
    HRESULT hr = PutText("STOP_AFTER_INSTR", 0, newVal == 1 ? "Yes" : "No");
    // Switching on replaces the analysis time with the latest end time; switching off keeps the
    // number that is there.
    if (SUCCEEDED(hr) && newVal == 1) UpdateAnalysisTime();
    return hr;
}

// ------------------------------------------------------------ scans

HRESULT CXVelorinMethZorvex::put_NewFullScan(int16_t newVal) { return newVal ? AddScan(true) : S_OK; }
// Like its three neighbours, this acts as a command: any nonzero value triggers it and zero is a
// successful no-op.
HRESULT CXVelorinMethZorvex::put_NewSIMScan(int16_t newVal) { return newVal ? AddScan(false) : S_OK; }
HRESULT CXVelorinMethZorvex::put_RemoveFullScan(int16_t newVal) { return newVal ? RemoveScan(true) : S_OK; }
HRESULT CXVelorinMethZorvex::put_RemoveSIM(int16_t newVal) { return newVal ? RemoveScan(false) : S_OK; }

// A new scan is a copy of the current scan of its kind (else of the last
// one) and goes after the last scan of its kind, in a wrapper of its own: a
// SINGLE_SCAN beside the last one's, or a new member of the group that
// holds the last one while the group has room. The scans are counted again.
HRESULT CXVelorinMethZorvex::AddScan(bool full) {
    if (!m_Document || !m_Document->documentElement()) return E_FAIL;
    Node root = m_Document->documentElement();
    std::vector<Node> scans = root.getElementsByTagName(full ? kFullScan : kSIMScan);
    // With no scan of this kind there is no pattern to copy; the call succeeds and adds nothing.
    if (scans.empty()) return S_OK;

    Node source = scans.back();
    // The overall index serves directly for full scans because they are numbered first. If the
    // current scan is of the other kind, the last scan stays the source.
    if (full && CurrentIsFullScan() && static_cast<size_t>(m_nCurrentScan) < scans.size()) {
        source = scans[static_cast<size_t>(m_nCurrentScan)];
    } else if (!full && !CurrentIsFullScan()) {
        // Position among the SIM scans: current scan 4 with 3 full scans is SIM scan 1. The range
        // check keeps the last scan as source when the position does not exist.
        const long sim = long{m_nCurrentScan} - m_nFullScans;
        if (sim >= 0 && static_cast<size_t>(sim) < scans.size()) source = scans[static_cast<size_t>(sim)];
    }
    Document copy;
    // The scan is copied by writing it out and parsing it as a document of its own, so later edits
    // to the copy do not reach the source. The import then makes it a node of m_Document, as
    // placing it in that tree requires.
    if (!copy.loadXML(source.xml()) || !copy.documentElement()) return CError::HResultFromCode(CError::CopyFailed);
    Node scan = m_Document->importNode(copy.documentElement(), true);
    if (!scan) return CError::HResultFromCode(CError::CopyFailed);

    // The place comes from the last scan, not from the source, so the copy ends up behind all
    // scans of its kind even when an earlier one was copied.
    Node last = scans.back();
    Node holder = last.parent();
    const bool inGroup = !full && holder.name() == kGroup;
    bool placed = false;
    // Only SIM scans join a group, and the member count is rewritten right after the append so
    // that it matches.
    if (inGroup && elementChildren(holder, kSIMScan).size() < kMaxGroupMembers) {
        placed = static_cast<bool>(holder.appendChild(scan));
        if (placed) recountGroup(holder);
    } else if (holder.name() == kSingleScan || inGroup) {
        // Also taken when the group is full: the new scan then gets a SINGLE_SCAN in the element
        // that holds the group.
        Node wrapper = m_Document->createElement(kSingleScan);
        Node container = holder.parent();
        // The chain stops at the first step that fails, so a wrapper that could not take the scan
        // is not put into the document.
        placed = wrapper && container && wrapper.appendChild(scan) && container.appendChild(wrapper);
    } else {
        placed = static_cast<bool>(holder.appendChild(scan));  // scans that stand unwrapped
    }
    if (!placed) return E_FAIL;

    CountScans();
    // Selects the new scan, which is the last of its kind, using the fresh counts. Starting from 2
    // full and 3 SIM scans, a new full scan gets index 3 - 1 = 2 and a new SIM scan 2 + 4 - 1 = 5.
    m_nCurrentScan = clampShort(static_cast<size_t>(full ? m_nFullScans - 1 : m_nFullScans + m_nSIMScans - 1));
    return S_OK;
}

// Removes the current scan with its own wrapper: a SINGLE_SCAN that holds
// nothing else goes with it, a group loses a member (and goes when that was
// its last one). The scans are counted again.
HRESULT CXVelorinMethZorvex::RemoveScan(bool full) {
    if (!m_Document || !m_Document->documentElement()) return E_FAIL;
    // The command must match the kind of the current scan; otherwise a scan the caller did not
    // select would be removed.
    if (full != CurrentIsFullScan()) return CError::HResultFromCode(CError::WrongScanKind);
    Node scan = full ? Element(kFullScan, m_nCurrentScan) : Element(kSIMScan, long{m_nCurrentScan} - m_nFullScans);
    if (!scan) return E_FAIL;

    Node holder = scan.parent();
    bool removed = false;
    // Taking the wrapper out removes the scan with it, which is why it must hold no other element.
    // It also needs a parent to be removed from.
    if (holder.name() == kSingleScan && !hasOtherElements(holder, scan) && holder.parent()) {
        removed = static_cast<bool>(holder.parent().removeChild(holder));
    } else if (holder.name() == kGroup) {
        removed = static_cast<bool>(holder.removeChild(scan));
        // Checked after the removal, so an empty group is seen as such and dropped, while a group
        // with members left gets its count rewritten.
        if (removed && elementChildren(holder, kSIMScan).empty() && holder.parent())
            holder.parent().removeChild(holder);
        else if (removed)
            recountGroup(holder);
    } else {
        // Covers unwrapped scans and a SINGLE_SCAN with other content, whose remaining elements
        // stay in place.
        removed = static_cast<bool>(holder.removeChild(scan));
    }
    if (!removed) return E_FAIL;

    CountScans();
    // Steps back to the preceding scan: removing scan 3 selects 2. At 0 the index stays and refers
    // to the scan that moved up, if there is one.
    if (m_nCurrentScan > 0) --m_nCurrentScan;
    return S_OK;
}

// ------------------------------------------------------------ dispatch

std::span<const zx::com::DispMember> IXVelorinMethZorvex::dispatchMembers() {
    using I = IXVelorinMethZorvex;
    using zx::com::dispGet;
    using zx::com::dispMethod;
    using zx::com::dispPut;
    // Maps DISPIDs to methods for late-bound callers. A getter and its putter share number and
    // name, and 17 to 20 have putters only. The numbers repeat those in MethplugLib.h and must
    // change together with them. The table is static because the returned span only points into
    // it.
    static const zx::com::DispMember table[] = {
        dispMethod<&I::Open>(1, "Open"),
        dispGet<&I::get_AcquisitionTime>(2, "AcquisitionTime"),
        dispGet<&I::get_AcquisitionType>(3, "AcquisitionType"),
        dispMethod<&I::Close>(4, "Close"),
        dispGet<&I::get_StartMass>(5, "StartMass"),
        dispPut<&I::put_StartMass>(5, "StartMass"),
        dispGet<&I::get_EndMass>(6, "EndMass"),
        dispPut<&I::put_EndMass>(6, "EndMass"),
        dispGet<&I::get_StartVoltage>(7, "StartVoltage"),
        dispPut<&I::put_StartVoltage>(7, "StartVoltage"),
        dispGet<&I::get_EndVoltage>(8, "EndVoltage"),
        dispPut<&I::put_EndVoltage>(8, "EndVoltage"),
        dispGet<&I::get_IonMode>(9, "IonMode"),
        dispPut<&I::put_IonMode>(9, "IonMode"),
        dispGet<&I::get_IsNegativePolarity>(10, "IsNegativePolarity"),
        dispPut<&I::put_IsNegativePolarity>(10, "IsNegativePolarity"),
        dispGet<&I::get_CurrentScanEventIndex>(11, "CurrentScanEventIndex"),
        dispPut<&I::put_CurrentScanEventIndex>(11, "CurrentScanEventIndex"),
        dispGet<&I::get_MaxScanEventIndex>(12, "MaxScanEventIndex"),
        dispGet<&I::get_ScanTime>(13, "ScanTime"),
        dispPut<&I::put_ScanTime>(13, "ScanTime"),
        dispGet<&I::get_ScanType>(14, "ScanType"),
        dispPut<&I::put_ScanType>(14, "ScanType"),
        dispGet<&I::get_StartRetentionTime>(15, "StartRetentionTime"),
        dispPut<&I::put_StartRetentionTime>(15, "StartRetentionTime"),
        dispGet<&I::get_EndRetentionTime>(16, "EndRetentionTime"),
        dispPut<&I::put_EndRetentionTime>(16, "EndRetentionTime"),
        dispPut<&I::put_NewFullScan>(17, "NewFullScan"),
        dispPut<&I::put_NewSIMScan>(18, "NewSIMScan"),
        dispPut<&I::put_RemoveFullScan>(19, "RemoveFullScan"),
        dispPut<&I::put_RemoveSIM>(20, "RemoveSIM"),
        dispGet<&I::get_Analysis>(21, "Analysis"),
        dispPut<&I::put_Analysis>(21, "Analysis"),
        dispGet<&I::get_StopAtLC>(22, "StopAtLC"),
        dispPut<&I::put_StopAtLC>(22, "StopAtLC"),
    };
    return table;
}
