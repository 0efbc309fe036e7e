/*
 * Turns a parsed method plan into calls on an IMethodDocumentTarget. The text overload parses
 * first and hands its plan to the other overload, which sets the run options, then the global
 * control block, then the scan events one by one. Both kinds of control block are filled through
 * ApplyControlBlockLeaf, whose false result sends a scan leaf on to the scan event's own members.
 * StoreProbeRamp stands apart: it writes ramp stages to the registry and is not part of that
 * sequence.
 */
#include "instlink/MethodApply.h"

#include <algorithm>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/cnum.h"

bool ApplyControlBlockLeaf(CMSIOControlBlock& cb, const CMSIdentity& identity, const std::string& element,
                           const std::string& text) {
    int member = CMSIOControlBlock::GetMSIOCBDataMember(element);
    if (member < 0 || member >= CBMembers) return false;
    // An unavailable member is skipped yet still reported as true: its name is known, so the
    // caller must not try it as a scan-event member.
    if (cb.IsAvailable(member, identity.GetSystemID(), identity.GetSourceID(), identity.GetDetectorID()))
        cb.SetValue(member, CMSIOControlBlock::GetValueFromText(member, text));
    return true;
}

bool ApplyMethodDocument(std::string_view xml, IMethodDocumentTarget& target, std::string& error) {
    CMethodDocumentPlan plan;
    if (!ReadMethodDocument(xml, plan, error)) return false;
    return ApplyMethodDocument(plan, target, error);
}

bool ApplyMethodDocument(const CMethodDocumentPlan& plan, IMethodDocumentTarget& target, std::string& error) {
    // The tune file comes first: it replaces the scan events and control
    // blocks that the rest of the document then adjusts.
    if (std::string tune = TuneFileToLoad(plan, target.GetDefaultTuneFile()); !tune.empty()) {
        if (!target.LoadTuneFile(tune)) {
            error = kMethodTuneFileFailure;
            return false;
        }
    }
    if (plan.analysisTime) target.SetAnalysisTime(*plan.analysisTime);
    if (plan.gcInletConfig) {
        // An empty or unknown text gives 0, "GC".
        target.SetGCInletConfig(CMSIOControlBlock::GetValueFromText(GCInletConfig, *plan.gcInletConfig));
    }
    if (plan.stopAfterInstr) target.SetStopAfterInstr(*plan.stopAfterInstr);

    // The probe ramp serves the GC inlets DCI and DIP only.
    int inlet = static_cast<int>(target.GetGCInletConfig());
    // The inlet was read back after SetGCInletConfig, so a document that changes it from GC to DCI
    // gets its ramp applied to DCI. With inlet 0 or instrument id 0 the ramp is dropped.
    if (plan.probeRamp && target.GetInstrumentId() != 0 && (inlet == 1 || inlet == 2))
        target.SetProbeRamp(inlet, *plan.probeRamp);

    const CMSIdentity identity = target.GetIdentity();
    if (plan.systemValues) {
        CMSIOControlBlock& global = target.DefaultControlBlock();
        for (const auto& [name, text] : *plan.systemValues) ApplyControlBlockLeaf(global, identity, name, text);
    }

    const unsigned count = static_cast<unsigned>(plan.scans.size());
    // The count must be set before the loop, because the calls below use indexes up to count - 1.
    target.SetScanEventCount(count);
    for (unsigned i = 0; i < count; ++i) {
        const CMethodScanPlan& scan = plan.scans[i];
        CMSIOControlBlock& cb = target.ControlBlock(i);
        if (scan.sim) cb.SetCBPeakFormat(MSIO_PEAK_SIM);
        if (scan.name) target.SetScanEventName(i, *scan.name);
        for (const auto& [name, text] : scan.leaves) {
            if (ApplyControlBlockLeaf(cb, identity, name, text)) continue;
            target.SetScanEventValue(i, name, zx::cstrtod(text.c_str()));  // unknown names are ignored
        }
        CMethodScanPlacement placement;
        placement.control = i;
        placement.group = scan.group;
        placement.groupFlag = scan.groupFlag;
        placement.groupMembers = scan.groupMembers;
        placement.scan = true;
        target.SetScanEventPlacement(i, placement);
    }
    return true;
}

bool StoreProbeRamp(int inletConfig, const std::vector<CProbeRampStage>& stages) {
    std::string base;
    CMSStrings::GetRegistryKey(base);
    CRegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE,
                 base + "\\Probe Control\\" + CMSStrings::GetGCInletConfigString(static_cast<DWORD>(inletConfig)),
                 true) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    // The write stands before "&& ok", so one failed value does not stop the later writes and ok
    // still ends up false.
    auto put = [&](const std::string& name, double v) { ok = key.Write(name, v) == ERROR_SUCCESS && ok; };
    // Every stage is zeroed first: storing two stages over an earlier five leaves stages 2 to 4 at
    // 0 instead of their old values.
    for (unsigned i = 0; i < kMaxProbeRampStages; ++i) {
        put(zx::cformat("Value%u", i), 0.0);
        put(zx::cformat("Time%u", i), 0.0);
        put(zx::cformat("Rate%u", i), 0.0);
    }
    const size_t n = std::min<size_t>(stages.size(), kMaxProbeRampStages);
    ok = key.Write("NumStages", static_cast<int>(n)) == ERROR_SUCCESS && ok;
    for (size_t i = 0; i < n; ++i) {
        put(zx::cformat("Value%zu", i), stages[i].value);
        put(zx::cformat("Time%zu", i), stages[i].time);
        put(zx::cformat("Rate%zu", i), stages[i].rate);
    }
    return ok;
}
