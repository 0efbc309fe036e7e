/*
 * Moves the instrument's settings between the engine (m_MSIO), one working method (m_pMethod) and
 * tune parameter files or their images in memory. Settings go out by being copied from the engine
 * into the method and written from there; they come in by being loaded into the method, and reach
 * the engine only when ApplyToMSIO runs. Copies and loads overwrite the same m_pMethod, so a copy
 * must be written out before the next load. Around a run the tune is kept as an image and put back
 * afterwards. For imports and exports split around their disk work, the Prepare method fills a
 * CTuneCallFiles, its Do and Place work on the disk, and the Take method uses the result.
 */
#include "acqhost/engine/VelorinMethod.h"

#include <cmath>
#include <filesystem>

#include "acqhost/engine/MSIO.h"
#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "instlink/MethodTarget.h"
#include "platform/base/debug.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"

namespace {

// A flag above the low byte of a member's source value. The low byte (mask 0xFF) says which block
// supplies the member, so both can be tested on the same number.
constexpr uint32_t kNotInMethod = 0x200;

struct ErrorText {
    int number;
    const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {kErrSourceMismatch, "Method's source ID does not match the current configuration."},
    {kErrOpenForWrite, "Failed to open the method stream for the current instrument."},
    {kErrWrite, "Failed while writing to the instrument method stream."},
    {kErrOpenForRead, "Failed to read the method stream for the current instrument."},
    {kErrRead,
     "Failed while reading from the tune parameter file. The tune \nparameter file may be "
     "incompatible with "
     "this version of the \ninstrument control software."},
};

constexpr int kBalloonError = 3;

// Callers mask the result with 0xFF before comparing it with an MSIO_SOURCE_ constant, since flags
// such as kNotInMethod share the value.
uint32_t sourceOf(int member) { return CMSIOControlBlock::GetSource(member); }

std::string storageName() {
    std::string name;
    CMSStrings::GetStorageName(name);
    return name;
}

}  // namespace

CVelorinMethod::CVelorinMethod(CMSIO& msio)
    : m_MSIO(msio),
      m_pMethod(std::make_unique<CMSMethodFile>()),
      m_pDocument(std::make_unique<CMSME_MethodFile>()) {}

CVelorinMethod::~CVelorinMethod() = default;

// A number that is not in the table gives an empty string, so a new error number needs its row in
// kErrorTexts to be shown with a text.
std::string CVelorinMethod::GetErrorText(int number) {
    for (const ErrorText& e : kErrorTexts)
        if (e.number == number) return e.text;
    return {};
}

std::string CVelorinMethod::defaultTuneFile() const {
    std::string path;
    CMSStrings::GetDefaultStorage(path);
    return path;
}

bool CVelorinMethod::Initialise() {
    if (!m_MSIO.MayChange()) return false;
    m_pMethod->Initialise(CMSConfig().GetIdentity());
    return true;
}

// ---- engine to method ------------------------------------------------------------

bool CVelorinMethod::CopyFromMSIO(bool readDefaults) {
    // readDefaults chooses between the method file's own Initialise and, by the qualified call,
    // that of its base class CMSMethod, which leaves the default tune file's blocks out. Either
    // way the method starts afresh before the engine's events and blocks are added.
    if (!m_MSIO.MayChange()) return false;
    if (readDefaults)
        Initialise();
    else
        m_pMethod->CMSMethod::Initialise(CMSConfig().GetIdentity());
    // AddSE and AddCB give back in index the place of the entry they made, and the Lock call after
    // them fills that entry.
    unsigned long index = 0;
    uint32_t simScans = 0;
    CMSIOScanEvent se;
    for (unsigned n = 0; m_MSIO.GetScanEvent(n, se); ++n) {
        m_pMethod->AddSE(index);
        *m_pMethod->LockSE(index) = se;
        // The scan event holds the number of its control block as a double, so it is truncated to
        // an index: 2.0 looks up block 2. An event whose block the engine does not have is copied
        // but not counted.
        CMSIOControlBlock cb;
        if (m_MSIO.GetControlBlock(static_cast<unsigned>(std::trunc(se.GetSEControl())), cb) &&
            cb.GetCBPeakFormat() == double(MSIO_PEAK_SIM))
            ++simScans;
    }
    // The count is of scan events, not of blocks: two events that run on the same SIM block count
    // as two.
    m_pMethod->SetSimScans(simScans);
    CMSIOControlBlock cb;
    for (unsigned n = 0; m_MSIO.GetControlBlock(n, cb); ++n) {
        m_pMethod->AddCB(index);
        *m_pMethod->LockCB(index) = withoutRunState(cb);
    }
    // Block 0 also fills the global default block, the very slot GetSourcedBlock reads for members
    // of global source. Without this copy those members would not carry the engine's values when
    // the method is written or applied.
    if (m_MSIO.GetControlBlock(0, cb))
        *m_pMethod->LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false) =
            withoutRunState(cb);
    return true;
}

// A tune file keeps every member of a block, the control state among them;
// but the state of the run going on when the settings were copied is no
// setting: the copy holds the state a new block starts in, so that no file
// made from it would start a download or a run when it is loaded.
CMSIOControlBlock CVelorinMethod::withoutRunState(CMSIOControlBlock cb) {
    // cb is passed by value, so only this copy loses its state; the block the caller read stays as
    // it was.
    cb.SetValue(MCBAcquControl, MSIO_VI_INITIALIZING);
    return cb;
}

// ---- method to engine ---------------------------------------------------------------

bool CVelorinMethod::ApplyToMSIO() {
    if (!m_MSIO.MayChange()) return false;
    // TakeBackTuneForRun reads this flag to tell whether the engine's settings were changed after
    // the tune was kept.
    m_bAppliedSinceKept = true;
    ApplyScanEventsToMSIO();
    ApplyControlBlocksToMSIO();
    // The control state is set last, on block 0, when the scan events and control blocks have
    // already been handed over; set earlier, it would ask for a download of settings that are only
    // partly in place.
    m_MSIO.SetValue(0, MCBAcquControl, MSIO_VI_DOWNLOADING);
    return true;
}

void CVelorinMethod::ApplyScanEventsToMSIO() {
    const unsigned long count = m_pMethod->GetSECount();
    for (unsigned q = 0; q < count; ++q) {
        const CMSIOScanEvent& se = *m_pMethod->LockSE(q);
        m_MSIO.SetScanEventValue(MaxScanEvents, SEControl, se.GetSEControl());
        m_MSIO.SetScanEventName(q, se.GetName());
        m_MSIO.SetScanEventValue(q, DMCentreMass, se.GetDMCentreMass());
        for (int m = 0; m < SEMembers; ++m) m_MSIO.SetScanEventValue(q, m, se.GetValue(m));
    }
}

void CVelorinMethod::ApplyControlBlocksToMSIO() {
    const CMSIdentity id = CMSConfig().GetIdentity();
    const unsigned count = m_pMethod->GetCBCount();
    double value = 0;
    std::string name;

    // The peak format first: the scan-event names follow it.
    if ((sourceOf(CBPeakFormat) & 0xFF) == MSIO_SOURCE_LOCAL)
        for (unsigned n = 0; n < count; ++n)
            if (GetSourcedValue(n, CBPeakFormat, value)) m_MSIO.SetValue(n, CBPeakFormat, value);

    // The default-constructed block serves only to ask which members exist for this system, source
    // and detector. Members that are not available, or are flagged as not in the method, are left
    // as the engine has them.
    static const CMSIOControlBlock probe;
    for (int m = 0; m < CBMembers; ++m) {
        const uint32_t source = sourceOf(m);
        if (!probe.IsAvailable(m, id.GetSystemID(), id.GetSourceID(), id.GetDetectorID()) ||
            (source & kNotInMethod))
            continue;
        switch (source & 0xFF) {
            case MSIO_SOURCE_LOCAL:
            case MSIO_SOURCE_GLOBAL: {
                // A local member is written to each block, a global one to block 0 alone. With
                // four blocks that is four writes against one; a method without blocks writes
                // neither.
                const unsigned blocks =
                    (source & 0xFF) == MSIO_SOURCE_LOCAL ? count : std::min(count, 1u);
                for (unsigned n = 0; n < blocks; ++n) {
                    // The name is text and has no numeric value to fetch, so it takes its own
                    // getter and setter here and in the core case below.
                    if (m == DMCBName) {
                        if (GetSourcedName(n, m, name)) m_MSIO.SetControlBlockName(n, name);
                    } else if (GetSourcedValue(n, m, value)) {
                        m_MSIO.SetValue(n, m, value);
                    }
                }
                break;
            }
            case MSIO_SOURCE_CORE:
                // Each block takes its own value from the default block that
                // supplies it. The member's value source stays Core: the
                // engine stores the value on that block alone.
                for (unsigned n = 0; n < count; ++n) {
                    if (m == DMCBName) {
                        if (GetCoreName(n, m, name)) m_MSIO.SetControlBlockName(n, name);
                    } else if (GetCoreValue(n, m, value)) {
                        m_MSIO.setValue(n, m, value, true);
                    }
                }
                break;
            // A member of another source is not written, and the engine keeps its value.
            default:
                break;
        }
    }
}

// For a global member n is ignored: the same default block answers for each n. A core member gives
// null here, since its block depends on the source mode and polarity of block n; GetCoreBlock
// resolves it.
CMSIOControlBlock* CVelorinMethod::GetSourcedBlock(unsigned n, int member) {
    switch (sourceOf(member) & 0xFF) {
        case MSIO_SOURCE_LOCAL:
            return m_pMethod->LockCB(n);
        case MSIO_SOURCE_GLOBAL:
            return m_pMethod->LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false);
        default:
            return nullptr;
    }
}

// On false value is left untouched, so a caller must test the result before using it.
bool CVelorinMethod::GetSourcedValue(unsigned n, int member, double& value) {
    const CMSIOControlBlock* cb = GetSourcedBlock(n, member);
    if (!cb) return false;
    value = cb->GetValue(member);
    return true;
}

bool CVelorinMethod::GetSourcedName(unsigned n, int member, std::string& name) {
    const CMSIOControlBlock* cb = member == DMCBName ? GetSourcedBlock(n, member) : nullptr;
    if (!cb) return false;
    name = cb->GetName();
    return true;
}

// Finds the default block that supplies the core members of block n, chosen by that block's source
// mode and polarity. These two must be of local or global source themselves, because
// GetSourcedValue resolves them; if either is not, there is no core block and the result is null.
CMSIOControlBlock* CVelorinMethod::GetCoreBlock(unsigned n) {
    double mode = 0, negative = 0;
    if (!GetSourcedValue(n, CBLCSourceMode, mode) || !GetSourcedValue(n, CBNegative, negative))
        return nullptr;
    // With 0 the method names no default set and block n supplies its own core values. Any other
    // number must be one of the three known sets, as it is cast to MethodDefault below.
    const int which = m_pMethod->GetDefault();
    if (which == 0) return m_pMethod->LockCB(n);
    if (which != MSIO_DEFAULT_GLOBAL && which != MSIO_DEFAULT_MANUALTUNE &&
        which != MSIO_DEFAULT_AUTOTUNE)
        return nullptr;
    // Written as !(mode >= 0) so that NaN is refused along with negative numbers. The check has to
    // come before the cast: converting such a value to unsigned is undefined. A stored 1.0 passes
    // as mode 1 if that is below MSIO_SOURCEMODES.
    if (!(mode >= 0) || mode >= MSIO_SOURCEMODES) return nullptr;
    return m_pMethod->LockDefaultCB(static_cast<MethodDefault>(which),
                                    static_cast<eMSIO_SourceMode>(static_cast<unsigned>(mode)),
                                    negative != 0);
}

bool CVelorinMethod::GetCoreValue(unsigned n, int member, double& value) {
    const CMSIOControlBlock* cb = GetCoreBlock(n);
    if (!cb) return false;
    value = cb->GetValue(member);
    return true;
}

bool CVelorinMethod::GetCoreName(unsigned n, int member, std::string& name) {
    if (member != DMCBName) return false;
    const CMSIOControlBlock* cb = GetCoreBlock(n);
    if (!cb) return false;
    name = cb->GetName();
    return true;
}

// ---- tune parameter files ------------------------------------------------------------

bool CVelorinMethod::CheckSourceIdentity() {
    // Only the source ID is compared; a method whose system or detector differs still passes.
    if (CMSConfig().GetIdentity().GetSourceID() == m_pMethod->GetIdentity().GetSourceID())
        return true;
    m_nLastError = kErrSourceMismatch;
    return false;
}

// Writes whatever m_pMethod holds at the moment; a caller that wants the instrument's settings
// calls CopyFromMSIO first.
bool CVelorinMethod::WriteTuneFile(const std::string& path, bool withText) {
    if (!m_MSIO.MayChange()) return false;
    CStorageEnh storage;
    if (!storage.Open(path, storageName(), true, false)) {
        m_nLastError = kErrOpenForWrite;
        return false;
    }
    bool ok = m_pMethod->Write(storage, withText);
    // The storage is closed before its last result is asked for, so that an error that shows only
    // on closing also fails the write.
    storage.Close();
    if (ok && FAILED(storage.GetLastResult())) ok = false;
    if (!ok) m_nLastError = kErrWrite;
    return ok;
}

bool CVelorinMethod::ReadTuneFile(const std::string& path) {
    if (!m_MSIO.MayChange()) return false;
    // The target loads into m_pMethod and remembers why a load failed. The load runs as an
    // argument of tuneTaken, so it is finished before tuneTaken's body asks the target for the
    // failure. The engine's settings do not change here.
    CMethodTarget target(*m_pMethod, CMSConfig().GetIdentity());
    return tuneTaken(path, target, target.LoadTuneFile(path));
}

bool CVelorinMethod::ReadTuneImage(const std::string& path, const CTuneFileImage& file) {
    if (!m_MSIO.MayChange()) return false;
    CMethodTarget target(*m_pMethod, CMSConfig().GetIdentity());
    // Never the disk: a run whose preparation read no default tune file
    // takes the blocks as initialised.
    return tuneTaken(path, target,
                     target.LoadTuneImage(file, m_pRunDefaults ? m_pRunDefaults : std::make_shared<const CTuneFileImage>()));
}

bool CVelorinMethod::ReadTuneImage(const std::string& path, const CTuneFileImage& file,
                                   std::shared_ptr<const CTuneFileImage> defaults) {
    // Unlike the overload above, this one takes the default blocks from the caller's image and not
    // from the run's. A null pointer is replaced by an empty image, so the loader is handed one in
    // either case.
    if (!m_MSIO.MayChange()) return false;
    CMethodTarget target(*m_pMethod, CMSConfig().GetIdentity());
    return tuneTaken(path, target,
                     target.LoadTuneImage(file, defaults ? std::move(defaults) : std::make_shared<const CTuneFileImage>()));
}

// A check beforehand: it leaves m_pMethod and the last error alone and posts no message. The image
// must have been opened, hold data, pass the method file's own check and carry the current source
// ID.
bool CVelorinMethod::CheckTuneImage(const CTuneFileImage& file) {
    if (!file.opened || !file.data) return false;
    CMSIdentity identity;
    std::string error;
    return CMSMethodFile::CheckImage(*file.data, identity, error) &&
           identity.GetSourceID() == CMSConfig().GetIdentity().GetSourceID();
}

// Turns the outcome of a load into the last error and the messages for the user interface. A file
// that could not be opened returns early with kErrOpenForRead still set, so the caller can report
// it. After any other failed load the messages have reported it and the last error is back at 0.
bool CVelorinMethod::tuneTaken(const std::string& path, const CMethodTarget& target, bool ok) {
    switch (target.GetTuneFileFailure()) {
        case CMethodTarget::TuneFileFailure::Unopened:
            m_nLastError = kErrOpenForRead;
            return false;  // nothing is posted
        case CMethodTarget::TuneFileFailure::Unreadable:
            m_nLastError = kErrRead;
            break;
        case CMethodTarget::TuneFileFailure::OtherSource:
            m_nLastError = kErrSourceMismatch;
            break;
        case CMethodTarget::TuneFileFailure::None:
            break;
    }
    m_MSIO.PostAppThreadMessage(kMsgOnMethodChanged);
    if (!ok) {
        m_MSIO.PostAppThreadMessage(
            kMsgUIMessageBox, 0,
            zx::cformat("Tune parameter file %s cannot be opened. The file version is not "
                        "\ncompatible with with this release of software.",
                        path.c_str()));
        // The balloon's text is looked up from the last error, so the number may be cleared only
        // after this post.
        m_MSIO.PostAppThreadMessage(kMsgDisplayBaloonIcon, kBalloonError, GetErrorText(m_nLastError));
        m_nLastError = 0;
    }
    return ok;
}

bool CVelorinMethod::SaveCurrentTune() {
    if (!m_MSIO.MayChange()) return false;
    // The copy replaces what m_pMethod held, so a method loaded but not yet applied is lost here.
    CopyFromMSIO();
    return WriteTuneFile(defaultTuneFile(), false);
}

bool CVelorinMethod::RestoreDefaultMethod() {
    if (!m_MSIO.MayChange()) return false;
    // If the default file cannot be read, the engine is not touched and keeps its settings.
    if (!ReadTuneFile(defaultTuneFile())) return false;
    ApplyToMSIO();
    return true;
}

std::string CVelorinMethod::KeptTuneFileIn(const std::string& installPath) {
    return installPath + "\\system\\temp\\RunTune.tune";
}

std::string CVelorinMethod::keptTuneFile() const { return KeptTuneFileIn(m_MSIO.GetInstallPath()); }

// Keeps the instrument's tune as an image in memory, with a copy on disk, for RestoreTuneAfterRun.
// The tune kept until now is remembered first, so that TakeBackTuneForRun can undo this call.
void CVelorinMethod::KeepTuneForRun(bool runHoldsInstrument) {
    if (!m_MSIO.MayChange()) return;
    m_KeptBefore = {m_pKeptTune, m_bKeptModified};
    // A tune already kept stays while a run holds the instrument: a copy made now would replace it
    // with the settings the engine has at this moment.
    if (runHoldsInstrument && m_pKeptTune) return;
    m_bAppliedSinceKept = false;
    // The settings as the engine holds them, without the default tune
    // file's blocks (they are no part of a tune file's "Data" stream).
    CopyFromMSIO(false);
    auto image = std::make_shared<std::vector<uint8_t>>();
    m_pMethod->WriteImage(*image);
    m_pKeptTune = image;
    m_bKeptModified = m_MSIO.GetModifiedFlag();
    writeKeptTuneFile(image);
}

// A null image removes the file. The work captures the path and a share of the image by value, so
// the bytes stay alive until it has run, even if the kept tune is dropped meanwhile. A failed
// write is only logged, because the restore uses the image in memory and not this file.
void CVelorinMethod::writeKeptTuneFile(std::shared_ptr<const std::vector<uint8_t>> image) {
    const std::string path = zx::mapPath(keptTuneFile());
    m_MSIO.QueueFileWork([path, image] {
        std::error_code ec;
        if (!image) {
            std::filesystem::remove(path, ec);
            return;
        }
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        std::string error;
        if (!CMSMethodFile::WriteImageFile(path, *image, error))
            CMSStrings::WriteLog(0,
                                 "The tune the instrument holds could not be written to %s: %s; the run's end "
                                 "brings it back all the same.",
                                 path.c_str(), error.c_str());
    });
}

bool CVelorinMethod::RestoreTuneAfterRun() {
    if (!m_MSIO.MayChange()) return false;
    if (m_pKeptTune) {
        // Kept until the operator chooses a tune: the run's end may restore
        // more than once (the run's last state, then the host's mode change).
        CTuneFileImage kept;
        // The image is put together by hand, so it has to be marked as opened. The path passed
        // with it only names the tune in messages; nothing is read from that file.
        kept.opened = true;
        kept.data = *m_pKeptTune;
        if (ReadTuneImage(keptTuneFile(), kept)) {
            ApplyToMSIO();
            // Set after the settings are applied, so that the flag ends as it was when the tune
            // was kept, whatever applying them did to it.
            m_MSIO.SetModifiedFlag(m_bKeptModified);
            return true;
        }
        m_nLastError = 0;
        CMSStrings::WriteLog(0, "The tune kept for the run could not be taken back; the instrument takes the saved "
                                "tune file %s",
                             defaultTuneFile().c_str());
        // With the unusable image gone, a later restore goes straight to the default tune file's
        // image.
        dropKeptTune();
    }
    // The default tune file as the run's preparation read it.
    if (!m_pRunDefaults) {
        zx::debugOutput("The run's files were never read: the instrument keeps the settings it has.\n");
        return false;
    }
    // The same image serves twice: as the tune to load and, through m_pRunDefaults in this
    // overload, as the source of the default blocks.
    if (!ReadTuneImage(defaultTuneFile(), *m_pRunDefaults)) return false;
    ApplyToMSIO();
    return true;
}

// Undoes the last KeepTuneForRun. The result says whether settings had been applied since the tune
// was kept, not whether putting them back succeeded.
bool CVelorinMethod::TakeBackTuneForRun() {
    if (!m_MSIO.MayChange()) return false;
    // Read before the restore, which sets the flag again through ApplyToMSIO. The restore in turn
    // must come before the older tune is put back below, as it needs the one kept for this run.
    const bool changed = m_bAppliedSinceKept;
    if (changed) RestoreTuneAfterRun();
    // The tune kept before (an earlier run's, or none), and its file.
    if (m_pKeptTune != m_KeptBefore.tune) writeKeptTuneFile(m_KeptBefore.tune);
    m_pKeptTune = m_KeptBefore.tune;
    m_bKeptModified = m_KeptBefore.modified;
    m_KeptBefore = {};
    return changed;
}

// Once the kept tune is dropped, a run's end falls back to the default tune file. With nothing
// kept no file work is queued.
void CVelorinMethod::dropKeptTune() {
    if (!m_MSIO.MayChange()) return;
    if (!m_pKeptTune) return;
    m_pKeptTune.reset();
    writeKeptTuneFile(nullptr);
}

bool CVelorinMethod::ImportTuneFile(const std::string& path, bool saveCurrentFirst) {
    if (!m_MSIO.MayChange()) return false;
    // A failed save ends the import before the kept tune is dropped or anything is loaded.
    if (saveCurrentFirst && !SaveCurrentTune()) return false;
    dropKeptTune();
    if (ReadTuneFile(path)) {
        ApplyToMSIO();
        return true;
    }
    // The default method replaces a tune that could not be read. If the current tune was saved
    // first, the default file now holds it, so the instrument gets its own settings back. The
    // import still answers false.
    RestoreDefaultMethod();
    return false;
}

// For as long as this object lives, the holder's method takes its default blocks from the given
// image. It must not outlive the holder, whose method it works on.
CVelorinMethod::DefaultsFrom::DefaultsFrom(CVelorinMethod& holder, std::shared_ptr<const CTuneFileImage> defaults)
    : m_Method(*holder.m_pMethod) {
    // A default tune file that could not be read gives the blocks as
    // initialised, as a read of it from the disk would.
    m_Method.UseDefaults(defaults ? std::move(defaults) : std::make_shared<const CTuneFileImage>());
}

// Ends the use of the image on whichever path the scope is left.
CVelorinMethod::DefaultsFrom::~DefaultsFrom() { m_Method.UseDefaults(nullptr); }

// Collects what the import needs from the disk and changes nothing in the engine. When saving, the
// instrument's settings are turned into bytes here, so Do needs neither the method nor the engine.
bool CVelorinMethod::PrepareImport(CTuneCallFiles& files, const std::string& path, bool saveCurrentFirst) {
    if (!m_MSIO.MayChange()) return false;
    files.defaultTuneFile = defaultTuneFile();
    files.readFile = path;
    if (saveCurrentFirst) {
        // The instrument's tune goes into the default tune file first. Its
        // "Data" stream holds no block of the default tune file, so the
        // settings are taken as they are (no disk work).
        CopyFromMSIO(false);
        m_pMethod->WriteImage(files.writeImage);
        files.writeFile = files.defaultTuneFile;
        files.saving = true;
    }
    return true;
}

bool CVelorinMethod::TakeImport(const CTuneCallFiles& files) {
    if (!m_MSIO.MayChange()) return false;
    // The instrument's tune that the operator asked to keep first could not
    // be saved: nothing of the import is taken, and the instrument keeps
    // that tune (the call says why).
    if (files.saving && files.WriteRefused()) {
        m_nLastError = kErrOpenForWrite;
        return false;
    }
    // Dropped only once the import is sure to go on; after a refused save the kept tune is still
    // there for the run's end.
    dropKeptTune();
    // A save that was neither refused nor completed does not stop the import. If the load then
    // succeeds, this number remains as the last error although the result is true.
    if (files.saving && !files.written) m_nLastError = kErrOpenForWrite;
    // Must stay in scope until the return, so that it covers the load, the applying and the way
    // back to the default method.
    DefaultsFrom defaults(*this, files.defaults);
    if (ReadTuneImage(files.readFile, files.read, files.defaults)) {
        ApplyToMSIO();
        return true;
    }
    // An import that was to save the instrument's tune first saves nothing
    // when its file cannot be taken, and the instrument keeps the tune it
    // has (the one the save would have made the default method); another
    // goes back to the default method.
    if (!files.saving) RestoreDefaultImage(files);
    return false;
}

bool CVelorinMethod::PrepareExport(CTuneCallFiles& files, const std::string& path) {
    if (!m_MSIO.MayChange()) return false;
    // The settings as the engine holds them: the "Data" stream holds no
    // block of the default tune file (no disk work).
    dropKeptTune();
    CopyFromMSIO(false);
    m_pMethod->WriteImage(files.writeImage);
    files.writeFile = path;
    // No file to read is named here, so with a fresh CTuneCallFiles Do only writes.
    files.writeText = true;
    return true;
}

bool CVelorinMethod::TakeExport(const CTuneCallFiles& files) {
    // written is set by Place, not by Do, so this gives a true answer only after Place has run.
    if (!files.written) m_nLastError = kErrWrite;
    return files.written;
}

bool CVelorinMethod::RestoreDefaultImage(const CTuneCallFiles& files) {
    if (!m_MSIO.MayChange()) return false;
    // Without an image of the default file nothing is touched. Otherwise that image is both the
    // tune loaded and the source of its default blocks.
    if (!files.defaults || !ReadTuneImage(files.defaultTuneFile, *files.defaults, files.defaults)) return false;
    ApplyToMSIO();
    return true;
}

// This text and the two like it also serve At, which records them before the step begins; if the
// step never ends, the sentence already says what failed.
std::string CTuneCallFiles::WriteText() const {
    return (saving ? "The default tune file " : "The tune parameter file ") + writeFile + " could not be written";
}

std::string CTuneCallFiles::WriteFailure() const {
    // The substitute text keeps why from being empty, which back() on the next line requires. An
    // error "disk full" ends as "could not be written: disk full."
    std::string why = writeError.empty() ? std::string("the disk did not take it") : writeError;
    if (why.back() != '.') why += '.';
    return WriteText() + ": " + why;
}

std::string CTuneCallFiles::ReadText() const { return "The tune parameter file " + readFile + " could not be read"; }

std::string CTuneCallFiles::DefaultsText() const {
    return "The default tune file " + defaultTuneFile + " could not be read";
}

// The lock guards m_strDoing alone, so that Doing can be asked from another thread while Do works.
void CTuneCallFiles::At(std::string doing) {
    std::lock_guard lock(m_DoingLock);
    m_strDoing = std::move(doing);
}

std::string CTuneCallFiles::Doing() const {
    {
        std::lock_guard lock(m_DoingLock);
        if (!m_strDoing.empty()) return m_strDoing;
    }
    // Not begun yet: the first file it does.
    if (!writeFile.empty()) return WriteText();
    return readFile.empty() ? DefaultsText() : ReadText();
}

// The write comes first, to a file beside the target, which Place later puts in position. A failed
// write does not stop the reads: they go on with the files as they are on the disk.
void CTuneCallFiles::Do() {
    std::string error;
    if (!writeFile.empty()) {
        At(WriteText());
        beside.Aim(writeFile);
        writtenBeside = CMSMethodFile::WriteImageFile(writeFile, writeImage, error, writeText, beside.Beside());
        if (!writtenBeside) writeError = error;
    }
    // What is read of the file written is read as written (the file it
    // will be once the call is done).
    auto from = [&](const std::string& file) { return writtenBeside && file == writeFile ? beside.Beside() : file; };
    if (!readFile.empty()) {
        At(ReadText());
        read = CTuneFileImage::Read(from(readFile));
    }
    if (!defaultTuneFile.empty()) {
        // When the file to read is the default tune file itself, the image already read is copied,
        // which spares a second read and keeps the two identical.
        if (readFile == defaultTuneFile) {
            defaults = std::make_shared<const CTuneFileImage>(read);
        } else {
            At(DefaultsText());
            defaults = std::make_shared<const CTuneFileImage>(CTuneFileImage::Read(from(defaultTuneFile)));
        }
    }
}

// Expects that Do has written the file beside the target; it does not check this itself. A failure
// here replaces the error text that Do may have left.
void CTuneCallFiles::Place() {
    At(WriteText());
    placeTried = true;
    std::string error;
    written = beside.Place(error);
    if (!written) writeError = error;
}

void CTuneCallFiles::Keep() {
    // Do aims beside only when there is a file to write, so without one there is nothing to keep,
    // nor to take back below.
    if (!writeFile.empty()) beside.Keep();
}

void CTuneCallFiles::TakeBack() {
    if (!writeFile.empty()) beside.TakeBack();
}

// Does the whole export, disk work included, within the call, where PrepareExport and TakeExport
// leave the writing to CTuneCallFiles.
bool CVelorinMethod::ExportTuneFile(const std::string& path) {
    if (!m_MSIO.MayChange()) return false;
    dropKeptTune();
    CopyFromMSIO();
    return WriteTuneFile(path, true);
}
