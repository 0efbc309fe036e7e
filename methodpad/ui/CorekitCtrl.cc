#include "methodpad/ui/CorekitCtrl.h"

#include <QFile>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>
#include <cerrno>
#include <cstdio>

#include "corekit/MSStrings.h"
#include "methodpad/ui/RampDlg.h"
#include "platform/base/paths.h"
#include "platform/gui/prompts.h"
#include "platform/gui/window.h"
#include "platform/xml/xml.h"

void CCorekitCtrl::sendToEditor(UINT msg) {
    if (auto* target = dynamic_cast<zx::gui::MessageTarget*>(m_app.m_editorWindow))
        zx::gui::sendMessage(target, msg, 0, 0);
}

void CCorekitCtrl::SetMethodAsXML(const std::string& xml) {
    if (xml != m_app.m_methodXml) {
        m_app.m_methodXml = xml;
        if (!m_opening) sendToEditor(UWM_XML_MODIFIED());
    }
}

std::string CCorekitCtrl::GetMethodStyle() const {
    const short id = GetInstrumentId();
    if (id != 0 && id != 1) return {};
    QFile sheet(id == 0 ? ":/methodpad/method-style-0.xsl" : ":/methodpad/method-style-1.xsl");
    if (!sheet.open(QIODevice::ReadOnly)) return {};
    return sheet.readAll().toStdString();
}

short CCorekitCtrl::GetInstrumentId() const { return static_cast<short>(CMSStrings::GetInstrumentId()); }

void CCorekitCtrl::PageTwoVisible() { sendToEditor(UWM_PAGE_TWO_VISIBLE()); }

bool CCorekitCtrl::ShowProbeRampDlg() {
    CRampDlg dlg;
    dlg.SetProbeType(m_probeType);
    dlg.ParseRampXML(m_probeRampXml);
    if (dlg.DoModal() != zx::gui::IDOK) return false;
    m_probeRampXml = dlg.GetRampXML();
    return true;
}

namespace {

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

bool CCorekitCtrl::ExportMethod(const std::string& method, const std::string& templateDir) {
    std::string path = zx::mapPath(templateDir);
    if (!zx::gui::fileSaveDialog(nullptr, "XML File (*.xml)|*.xml||", path, "Save As")) return true;
    if (path.find('.', path.find_last_of('/') + 1) == std::string::npos) path += ".xml";
    // The text is the page's own (UTF-8); written as it stands, so the file
    // says what its declaration promises.
    errno = 0;
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr;
    if (ok) {
        static const char kDeclaration[] = "<?xml version=\"1.0\"?>";
        ok = std::fwrite(kDeclaration, 1, sizeof kDeclaration - 1, f) == sizeof kDeclaration - 1 &&
             std::fwrite(method.data(), 1, method.size(), f) == method.size();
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

std::mutex gTemplateLock;
std::vector<std::string> gTemplateNames;  // as last read by GetTemplateName(0)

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
    return install + "\\methods\\templates";
}

long CCorekitCtrl::GetTemplateCount() { return long(templateFiles().size()); }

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
    if (name.size() > 4) name.resize(name.size() - 4);
    return name;
}

std::string CCorekitCtrl::OpenXMLFile(const std::string& file) {
    zx::xml::Document doc;
    if (!doc.load(zx::mapPath(file))) return {};
    return doc.xml();
}

bool LoadDefaultMethod(std::string& xml) {
    xml.clear();
    if (CCorekitCtrl::GetTemplateCount() < 1) return false;
    const std::string name = CCorekitCtrl::GetTemplateName(0);
    xml = CCorekitCtrl::OpenXMLFile(CCorekitCtrl::GetTemplateDir() + "\\" + name + ".xml");
    return !xml.empty();
}
