// The in-memory method (the instrument settings that the server applies:
// scan events, control blocks, the identity they were made for, nine default
// control blocks and three lists of member ids) and the binary tune
// parameter file that keeps it in a compound file.
//
// Tune parameter file: sub-storage "Pathmere Zorvex" with stream "Data"
// (version 2 of the binary form, all numbers little-endian):
//   i32 2, i32 default set, u32 scan events S, u32 control blocks C,
//   u32 SIM scans, u32 system, u32 source, u32 detector,
//   master settings (u32 k, k x i32), system settings (u32 k, k x i32),
//   value sources (u32 129, 129 x (u32 member, u32 low byte of its source)),
//   S scan-event blocks, the global default control-block block,
//   C control-block blocks.
// Scan-event block: f64 number, string name, u32 27, 27 x (u32 id, f64).
// Control-block block: i32 2, string name, u32 129, 129 x (u32 id, f64).
// A string is a u32 count of UTF-16 units and the units. Stream "Text" is
// empty. The default tune file also holds the streams "CBDefaultGlobal",
// "CBDefaultManualTune0".."3" and "CBDefaultAutoTune0".."3", one
// control-block block each.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink/MSIdentity.h"

class CStorageEnh;
class CByteReader;
class CByteWriter;

// A tune parameter file as the disk gave it, to be taken in memory: whether
// it opened, its "Data" stream (when it has one) and the streams of its
// default control blocks (the default tune file's). Reading it is the only
// disk work of taking a tune file: a caller that must not wait for the disk
// under its locks reads it first (Read, on a thread of its own) and takes
// it under them (CMSMethodFile::ReadImage, UseDefaults).
struct CTuneFileImage {
    bool opened = false;
    std::optional<std::vector<uint8_t>> data;
    std::optional<std::vector<uint8_t>> global;
    std::array<std::optional<std::vector<uint8_t>>, 4> manual, autotune;

    static CTuneFileImage Read(const std::string& path);
};

// Which default set a method uses.
enum MethodDefault : int32_t {
    MSIO_DEFAULT_GLOBAL = 1,
    MSIO_DEFAULT_MANUALTUNE = 2,
    MSIO_DEFAULT_AUTOTUNE = 4,
};

enum eMSIO_SourceMode : int32_t {
    MSIO_SOURCEMODE_ESI_EI = 0,
    MSIO_SOURCEMODE_APCI_CI = 1,
};
constexpr int MSIO_SOURCEMODES = 2;

class CMSMethod {
  public:
    CMSMethod();
    virtual ~CMSMethod();

    // Empties the method; re-initialises the nine defaults when the
    // identity differs from the one held.
    virtual bool Initialise(const CMSIdentity& identity);
    virtual bool AddSE(unsigned long& index);
    virtual bool AddCB(unsigned long& index);
    // Removes a scan event and renumbers the rest by their index.
    virtual bool DeleteSE(unsigned long index);
    // Removes a control block; scan events that used a later one follow it
    // down, scan events that used this one move to control block 0.
    virtual bool DeleteCB(unsigned long index);
    virtual void UnlockSE(unsigned long, bool) {}
    virtual void UnlockCB(unsigned long, bool) {}
    virtual void UnlockDefaultCB(MethodDefault, eMSIO_SourceMode, bool, bool) {}

    // The object at index, or null.
    CMSIOScanEvent* LockSE(unsigned long index);
    CMSIOControlBlock* LockCB(unsigned long index);
    // 1 global, 2 manual tune [2 x mode + negative], 4 autotune [same];
    // null for any other set or a source mode outside 0..1.
    CMSIOControlBlock* LockDefaultCB(MethodDefault which, eMSIO_SourceMode mode, bool negative);

    unsigned long GetSECount() const { return static_cast<unsigned long>(m_ScanEvents.size()); }
    unsigned long GetCBCount() const { return static_cast<unsigned long>(m_ControlBlocks.size()); }
    int32_t GetDefault() const { return m_nMethodDefault; }
    void SetDefault(int32_t which) { m_nMethodDefault = which; }
    uint32_t GetSimScans() const { return m_dwSimScans; }
    void SetSimScans(uint32_t n) { m_dwSimScans = n; }
    CMSIdentity GetIdentity() const { return m_Identity; }
    const std::vector<int32_t>& GetMasterSettings() const { return m_MasterSettings; }
    const std::vector<int32_t>& GetSystemSettings() const { return m_SystemSettings; }
    const std::vector<int32_t>& GetPerScanSettings() const { return m_PerScanSettings; }
    void SetMasterSettings(const std::vector<int32_t>& list) { m_MasterSettings = list; }
    void SetSystemSettings(const std::vector<int32_t>& list) { m_SystemSettings = list; }
    // The latest end of any scan event's time window, minutes.
    double GetTotalRuntime() const;
    // Exchanges everything the two methods hold: scan events, control
    // blocks, identity, default control blocks, settings lists and counts.
    void Swap(CMSMethod& other);

  protected:
    virtual void Release();

    std::vector<std::unique_ptr<CMSIOScanEvent>> m_ScanEvents;
    std::vector<std::unique_ptr<CMSIOControlBlock>> m_ControlBlocks;
    CMSIdentity m_Identity{MSIO_ID_LCPROTOTYPE, MSIO_ID_NONE, MSIO_ID_POSONLY};
    std::unique_ptr<CMSIOControlBlock> m_pGlobalDefault;
    static constexpr uint32_t m_nDefaults = 4;
    std::array<CMSIOControlBlock, m_nDefaults> m_ManualTuneDefaults;
    std::array<CMSIOControlBlock, m_nDefaults> m_AutoTuneDefaults;
    int32_t m_nMethodDefault = 0;
    std::vector<int32_t> m_MasterSettings;
    std::vector<int32_t> m_SystemSettings;
    std::vector<int32_t> m_PerScanSettings;
    uint32_t m_dwSimScans = 0;

  private:
    CMSMethod(const CMSMethod&) = delete;
    CMSMethod& operator=(const CMSMethod&) = delete;
    bool operator==(const CMSMethod&) const = delete;
};

class CMSMethodFile : public CMSMethod {
  public:
    CMSMethodFile();
    ~CMSMethodFile() override;

    // Empties the method, initialises it and reads the defaults from the
    // default tune file.
    bool Initialise(const CMSIdentity& identity) override;
    // Reads stream "Data" of the storage's sub-storage. A stream that cannot
    // be opened, is not version 2, ends early or holds a count or member id
    // that does not fit is refused: false, the method unchanged, the reason
    // in GetLastError().
    bool Read(CStorageEnh& storage);
    // The same from the bytes of a "Data" stream (no disk work while the
    // defaults come from UseDefaults).
    bool ReadImage(const std::vector<uint8_t>& image);
    // The "Data" stream that Write writes, as bytes.
    void WriteImage(std::vector<uint8_t>& image) const;
    // Writes a tune file of those bytes (and commits it): false with the
    // reason when it cannot be written whole.
    // text: with an empty "Text" stream beside it, as Write(storage, true).
    // into: the change is kept in that file instead (CStorageEnh::OpenInto),
    // the file at path only read; the caller puts into in path's place.
    static bool WriteImageFile(const std::string& path, const std::vector<uint8_t>& image, std::string& error,
                               bool text = false, const std::string& into = {});
    const std::shared_ptr<const CTuneFileImage>& GetDefaults() const { return m_pDefaults; }
    // While set, Initialise takes the default control blocks from these
    // streams (the ones missing stay as initialised) and never reads the
    // default tune file.
    void UseDefaults(std::shared_ptr<const CTuneFileImage> defaults) { m_pDefaults = std::move(defaults); }
    // Takes default control blocks from those streams (bits as ReadDefaultCB).
    bool ApplyDefaults(const CTuneFileImage& defaults, unsigned long which);
    // Reads stream "Data" of the storage's sub-storage only to judge it, as
    // Read would, with the identity it was made for; nothing of it is
    // applied (not even the value sources the processes share). False with
    // the reason in error when Read would refuse it. Read and Check also
    // refuse a value that is not a number or lies far outside its member's
    // limits (more than a thousand times their width beyond either end).
    static bool Check(CStorageEnh& storage, CMSIdentity& identity, std::string& error);
    // The same for the bytes of a "Data" stream read before.
    static bool CheckImage(const std::vector<uint8_t>& image, CMSIdentity& identity, std::string& error);
    // An exact edit of the storage's stream "Data": every control block it
    // stores and its global default block take each member's value (a block
    // whose list lacks the member gets it at the end of its list), and a
    // member that shares its place in the device's records with one of them
    // (the GC name of an LC member's field) follows it where the block lists
    // it, as a save of a block holding the values would store it; every
    // other byte of the stream stays as it is, and nothing of the file is
    // applied (not even its value sources). The stream is judged as Read
    // judges it, and a value must be one Read would take: otherwise false
    // with the reason in error and nothing changed. The edit is committed
    // (the storage writes the file whole beside the old one and renames it
    // over it): a file that cannot be saved stays on disk as it was, false
    // with the reason.
    static bool SetControlBlockValues(CStorageEnh& storage, const std::vector<std::pair<int, double>>& values,
                                      std::string& error);
    // Writes stream "Data" (and an empty "Text" when text is true) and
    // commits the file; true only when all of it was written.
    bool Write(CStorageEnh& storage, bool text);
    // Writes one default control block into the default tune file; true
    // only when its stream was written and the file saved.
    bool WriteDefaultCB(MethodDefault which, eMSIO_SourceMode mode, bool negative);
    const std::string& GetLastError() const { return m_strError; }

  protected:
    void Release() override;
    // Bit 0 the global, bit 1 the four manual-tune, bit 2 the four autotune
    // defaults, from the default tune file.
    bool ReadDefaultCB(unsigned long which);
    bool ReadBinary(CStorageEnh& storage);
    bool WriteBinary(CStorageEnh& storage);
    bool ReadCBBinary(CStorageEnh& storage, CMSIOControlBlock& cb);
    bool WriteCBBinary(CStorageEnh& storage, const CMSIOControlBlock& cb);
    bool ReadCBValueSourceBinary(CByteReader& in, std::vector<std::pair<uint32_t, uint32_t>>& sources);
    void WriteCBValueSourceBinary(CByteWriter& out) const;
    bool WriteText(CStorageEnh&) { return true; }

  private:
    bool fail(std::string reason);
    bool readCBImage(const std::vector<uint8_t>& image, CMSIOControlBlock& cb);
    std::string m_strError;
    std::shared_ptr<const CTuneFileImage> m_pDefaults;
};
