// Applying an instrument-method document to the method in force: the one
// set of rules that the server follows at a run and that the method plug-in
// uses as well.
//
// The document is read completely first (ReadMethodDocument); only a
// document that could be read is applied, and then in full: the tune file
// it names, its run options, the GC probe ramp, its system values into the
// global default control block, and one scan event with its own control
// block per scan element. Elements the document lacks are left out; the
// values they would set stay as they were.
#pragma once
#include <string>
#include <string_view>

#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIdentity.h"
#include "instlink/MethodDocument.h"

// Where a scan event stands in the method.
struct CMethodScanPlacement {
    unsigned control = 0;       // SEControl: the scan event's control block
    unsigned group = 0;         // SEGroup
    unsigned groupFlag = 0;     // SEGroupFlag: 0 none, 1 first, 2 middle, 3 last
    unsigned groupMembers = 0;  // SEGroupMembers
    bool scan = true;           // SEScan
};

// The method a document is applied to, as the server or the plug-in holds
// it. Every call but LoadTuneFile must succeed for indexes below the count
// last set.
class IMethodDocumentTarget {
public:
    virtual ~IMethodDocumentTarget() = default;

    // Makes the tune parameter file at path the current tune (the method's
    // scan events and control blocks come from it). False when it cannot be
    // read; the method must then be as it was.
    virtual bool LoadTuneFile(const std::string& path) = 0;
    virtual std::string GetDefaultTuneFile() const = 0;
    virtual CMSIdentity GetIdentity() const = 0;
    virtual int GetInstrumentId() const = 0;

    virtual void SetAnalysisTime(double minutes) = 0;
    virtual void SetStopAfterInstr(bool on) = 0;
    // GCInletConfig as its enumeration value (0 GC, 1 DCI, 2 DIP).
    virtual void SetGCInletConfig(double value) = 0;
    virtual double GetGCInletConfig() const = 0;
    // The probe ramp of the inlet configuration (1 DCI, 2 DIP): at most five
    // stages; none switches the ramp off.
    virtual void SetProbeRamp(int inletConfig, const std::vector<CProbeRampStage>& stages) = 0;

    // The global default control block.
    virtual CMSIOControlBlock& DefaultControlBlock() = 0;
    // Adds or removes scan events and control blocks at the end so that the
    // method holds count of each.
    virtual void SetScanEventCount(unsigned count) = 0;
    virtual CMSIOControlBlock& ControlBlock(unsigned index) = 0;
    virtual void SetScanEventName(unsigned index, const std::string& name) = 0;
    virtual void SetScanEventPlacement(unsigned index, const CMethodScanPlacement& placement) = 0;
    // Sets the scan-event member whose XML element name is element; false
    // when no scan-event member has that name.
    virtual bool SetScanEventValue(unsigned index, std::string_view element, double value) = 0;
};

// Applies a document that has been read. False (with the reason) only when
// the tune file it names cannot be loaded; nothing is changed then.
bool ApplyMethodDocument(const CMethodDocumentPlan& plan, IMethodDocumentTarget& target, std::string& error);

// Reads and applies a document text. False with the parser's reason for a
// document that does not parse (nothing is changed).
bool ApplyMethodDocument(std::string_view xml, IMethodDocumentTarget& target, std::string& error);

// Sets one control-block leaf (by its XML element name) in a control block
// when the member is available for the identity. False when the name is no
// control-block element name.
bool ApplyControlBlockLeaf(CMSIOControlBlock& cb, const CMSIdentity& identity, const std::string& element,
                           const std::string& text);

// Stores a probe ramp where the probe-ramp sequence reads it: the registry
// key "Probe Control" of the inlet configuration (1 DCI, 2 DIP), its five
// stages first reset to 0, then "NumStages" and the stages' "Value%d",
// "Time%d" and "Rate%d" (at most five stages are stored). False when the
// key cannot be opened or written.
bool StoreProbeRamp(int inletConfig, const std::vector<CProbeRampStage>& stages);
