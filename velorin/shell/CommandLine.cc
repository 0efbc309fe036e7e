/*
 * Turns the program's arguments into fields of a command line object. ParseCommandLine strips a
 * leading '-' or '/' and passes each argument to the virtual ParseParam. The derived class looks
 * flags up in kSwitches and hands the rest to the base class, which keeps the first file name and
 * drops unknown flags.
 */
#include "velorin/shell/CommandLine.h"

#include "platform/base/text.h"

void CCommandLineInfo::ParseParam(std::string_view param, bool flag, bool last) {
    (void)last;
    if (flag || !m_strFileName.empty()) return;
    m_strFileName = std::string(param);
    m_nShellCommand = FileOpen;
}

namespace {
using C = CNewCommandLineInfo;
const C::Switch kSwitches[] = {
    {"Advanced", {&C::m_bAdvanced}},
    {"Engineer", {&C::m_bAdvanced, &C::m_bEngineer}},
    {"Developer", {&C::m_bAdvanced, &C::m_bEngineer, &C::m_bDeveloper}},
    {"ShowTune", {&C::m_bShowTune}},
    {"Client", {&C::m_bClient}},
    {"Device", {&C::m_bDevice}},
    {"SingleStepMode", {&C::m_bSingleStepMode}},
    {"SelfRegister", {&C::m_bSelfRegister}},
    {"SelfUnRegister", {&C::m_bSelfUnRegister}},
};
}  // namespace

std::span<const CNewCommandLineInfo::Switch> CNewCommandLineInfo::Switches() { return kSwitches; }

void CNewCommandLineInfo::ParseParam(std::string_view param, bool flag, bool last) {
    if (flag)
        for (const Switch& s : kSwitches)
            if (zx::equalsNoCase(param, s.name)) {
                // Rows with fewer than three flags end in null members, which are skipped.
                // "-engineer" sets m_bAdvanced and m_bEngineer and leaves m_bDeveloper alone.
                for (auto member : s.flags)
                    if (member) this->*member = 1;
                return;
            }
    CCommandLineInfo::ParseParam(param, flag, last);
}

void ParseCommandLine(CCommandLineInfo& info, const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool flag = !a.empty() && (a[0] == '-' || a[0] == '/');
        info.ParseParam(flag ? std::string_view(a).substr(1) : std::string_view(a), flag, i + 1 == args.size());
    }
}
