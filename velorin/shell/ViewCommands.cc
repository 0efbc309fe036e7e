// The tune view's commands: the tune files, acquiring, options, the
// instrument commands of the tray menu, the panes' toggles, the edit
// commands of the grids, help and the about box.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPrinter>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "acqhost/objects/TuneProxyTypes.h"
#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIdentity.h"
#include "instlink/MSMethod.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/com/comerror.h"
#include "platform/gui/prompts.h"
#include "velorin/autotune/Holder.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/DiskWait.h"
#include "velorin/shell/FileDialog.h"
#include "velorin/shell/FrameResources.h"
#include "velorin/shell/Help.h"
#include "velorin/shell/InstStatusDlg.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/NavBar.h"
#include "velorin/shell/OptionsDlg.h"
#include "velorin/shell/SilenceBoxes.h"
#include "velorin/shell/TuneLists.h"
#include "velorin/shell/TunePeakList.h"
#include "velorin/shell/TunePeaks.h"
#include "velorin/shell/TuneShell.h"
#include "velorin/shell/TuneTray.h"
#include "velorin/shell/VelorinView.h"
#include "widgetry/ui/Cell.h"

using namespace zx::gui;

namespace {

constexpr const char* kCaption = "Velorin";
constexpr const char* kTuneFilter = "Tune Parameter Files (*.tune)|*.tune||";

double ReadCB0(MSIOCBDataMember member) {
    double v = 0;
    MSIOHelper().GetControlBlockValue(0, member, v);
    return v;
}

void WriteCB0(MSIOCBDataMember member, double value) { MSIOHelper().SetControlBlockValue(0, member, value); }

int Ask(QWidget* owner, const std::string& text, UINT type) { return messageBox(owner, text, kCaption, type); }

// The grid that holds the focus (control 155, 156 or 157), or null.
CListDisplay* FocusedGrid() {
    for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
        const int id = controlId(w);
        if (id == 155 || id == 156 || id == 157) return dynamic_cast<CListDisplay*>(w);
    }
    return nullptr;
}

QLineEdit* FocusedEdit() { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); }

// The commands that act on the instrument or its tune: acquiring, the
// options (the tune masses and method they write, the acquisition file
// name, the view mode's calibration setting, another tune file), the tune
// files, the inlet, the vacuum, the electronics, single-stepping and the
// grids' edits of the values sent to it. While anyone but the operator
// holds the instrument (a job, a host run that waits for this program to
// end, a put-back that waits) they are grayed wherever they show, and taken
// without effect however they come (a shortcut, a posted command): the
// instrument holds the job's settings or the run's method, not the
// operator's tune.
constexpr UINT kInstrumentCommands[] = {
    ID_FILE_OPEN_TUNE, ID_FILE_SAVE_TUNE, ID_FILE_SAVE_AS_TUNE, ID_START_ACQUIRING, ID_STOP_ACQUIRING,
    ID_OPTIONS,        ID_OPTIONS_HIDDEN, ID_INLET_DIP,         ID_INLET_DCI,       ID_INLET_GC,
    ID_VENT,           ID_HARDWARE_RESET, ID_HARDWARE_RESET_KEY, ID_SINGLE_STEP,    ID_UPLOAD_NEXT,
    ID_DOWNLOAD_NEXT,  ID_EDIT_CELL,      ID_PER_SCAN,          ID_PER_METHOD,
};

}  // namespace

bool CVelorinView::IsInstrumentCommand(UINT id) {
    return std::find(std::begin(kInstrumentCommands), std::end(kInstrumentCommands), id) !=
           std::end(kInstrumentCommands);
}

// ---- the write test ---------------------------------------------------------------------

const char* CVelorinView::FileErrorText(int cause) {
    static const char* const kTexts[] = {
        "No error occurred.",
        "An unspecified error occurred.",
        "The file could not be located.",
        "All or part of the path is invalid.",
        "The permitted number of open files was exceeded.",
        "The disk may be write protected\nor the file may be read only.",
        "There was an attempt to use an invalid file handle.",
        "The current working directory cannot be removed.",
        "There are no more directory entries.",
        "There was an error trying to set the file pointer.",
        "There was a hardware error.",
        "SHARE.EXE was not loaded, or a shared region was locked.",
        "There was an attempt to lock a region that was already locked.",
        "The disk is full.",
        "End of File.",
    };
    return cause >= 0 && cause < int(std::size(kTexts)) ? kTexts[cause] : "Unknown Error.";
}

namespace {
// The cause of a file error, as the file layer numbers them.
int CauseOf(int err) {
    switch (err) {
    case ENOENT: return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return 5;
    case EBADF: return 6;
    case ESPIPE: return 9;
    case EIO: return 10;
    case ETXTBSY:
    case EBUSY: return 11;
    case EDEADLK: return 12;
    case ENOSPC:
    case EDQUOT: return 13;
    default: return 1;
    }
}
}  // namespace

namespace {
// Why a file that is not there could not be made, as a file error's cause
// (-1: it could), asked without making it: its name and its folder. A link
// to a file that is not there is judged by what it names.
int CauseOfMaking(const std::string& file, int links = 0) {
    namespace fs = std::filesystem;
    const fs::path path(file);
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (links >= 8) return CauseOf(ELOOP);
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return CauseOf(ec.value());
        if (target.is_relative()) target = path.parent_path() / target;
        return CauseOfMaking(target.string(), links + 1);
    }
    const std::string name = path.filename().string();
    const std::string folder =
        path.has_parent_path() ? path.parent_path().string() : std::string(".");
    if (name.empty()) return CauseOf(EISDIR);
    if (::stat(folder.c_str(), &st) != 0) return CauseOf(errno);
    if (!S_ISDIR(st.st_mode)) return CauseOf(ENOTDIR);
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (name.size() > size_t(longest > 0 ? longest : NAME_MAX)) return CauseOf(ENAMETOOLONG);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return CauseOf(errno);
    return -1;
}
}  // namespace

bool CVelorinView::CanWriteFile(const std::string& path, std::string& error) {
    error.clear();
    const std::string file = zx::mapPath(path);
    int cause = -1;
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Not there: whether it could be made, never making it.
        cause = errno == ENOENT ? CauseOfMaking(file) : CauseOf(errno);
    } else {
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0) cause = CauseOf(errno);
        else if (::lseek(fd, 0, SEEK_SET) < 0) cause = 9;
        else if (n == 1 && ::write(fd, &byte, 1) != 1) cause = CauseOf(errno);
        if (::close(fd) != 0 && cause < 0) cause = CauseOf(errno);
    }
    if (cause < 0) return true;
    error = zx::cformat("File %s cannot be saved.\n\n", path.c_str()) + FileErrorText(cause);
    return false;
}

// ---- guarded commands ----------------------------------------------------------------------

autotune::Holder CVelorinView::RefusingHolder(autotune::Holder otherwise) const {
    const autotune::Holder holder = WhoHoldsNow();
    return autotune::IsHostRun(holder) ? holder : otherwise;
}

void CVelorinView::Guard(const char* what, const std::function<void()>& body) {
    try {
        body();
    } catch (const zx::com::ComError& e) {
        // One box for the command; the program goes on.
        if (m_bReportingError) return;
        m_bReportingError = true;
        if (IsHostRunRefusal(e)) {
            // A host run came between the look and the command: the server
            // changed nothing.
            const autotune::Holder holder = RefusingHolder(autotune::Holder::HostRunRunning);
            SayKeptOut(holder, KeptOutText(holder, HostHolder()));
        } else if (e.Error() == acqhost::kCallFilesHeld || e.Error() == acqhost::kCallFilesBusy) {
            // The server answered: the disk held the command's file.
            Ask(this, std::string(what) + " failed.\n\n" + e.what(), MB_OK | MB_ICONWARNING);
        } else if (e.Error() == RPC_E_TIMEOUT) {
            // It holds until the server answers again: the link closes it then.
            ServerSilenceBox(
                this,
                std::string(what) + " failed: the instrument server did not answer.\n\n" + e.what(),
                kCaption, MB_ICONWARNING);
        } else {
            Ask(this,
                std::string(what) + " failed: the instrument server did not answer.\n\n" + e.what(),
                MB_OK | MB_ICONWARNING);
        }
        m_bReportingError = false;
    }
}

namespace {
// An update handler's server error leaves the item disabled and unticked.
template <class F>
void GuardUpdate(CmdUI& ui, F&& f) {
    try {
        f();
    } catch (const zx::com::ComError&) {
        ui.Enable(false);
        ui.SetCheck(0);
    }
}
}  // namespace

void CVelorinView::RegisterCommands() {
    OnCommand(ID_FILE_OPEN_TUNE, [this] { Guard("Open", [this] { OnFileOpen(); }); });
    OnCommand(ID_FILE_SAVE_TUNE, [this] { Guard("Save", [this] { OnFileSave(); }); });
    OnCommand(ID_FILE_SAVE_AS_TUNE, [this] { Guard("Save As", [this] { OnFileSaveAs(); }); });
    // Enabled but while anyone but the operator holds the instrument
    // (OnUpdateCmdUI), as every command that acts on it; the update handler
    // lets a menu gray them.
    for (UINT id : {ID_FILE_OPEN_TUNE, ID_FILE_SAVE_TUNE, ID_FILE_SAVE_AS_TUNE, ID_OPTIONS, ID_OPTIONS_HIDDEN,
                    ID_HARDWARE_RESET, ID_HARDWARE_RESET_KEY})
        OnUpdate(id, [](CmdUI& ui) { ui.Enable(true); });
    OnCommand(ID_START_ACQUIRING, [this] { Guard("Start Acquiring", [this] { OnStartAcquiring(); }); });
    OnUpdate(ID_START_ACQUIRING, [this](CmdUI& ui) { GuardUpdate(ui, [&] { OnUpdateStartAcquiring(ui); }); });
    OnCommand(ID_STOP_ACQUIRING, [this] { Guard("Stop Acquiring", [this] { OnStopAcquiring(); }); });
    OnUpdate(ID_STOP_ACQUIRING, [this](CmdUI& ui) { GuardUpdate(ui, [&] { OnUpdateStopAcquiring(ui); }); });
    OnCommand(ID_FILE_PRINT, [this] { FilePrint(*this, this, false); });
    OnCommand(ID_FILE_PRINT_DIRECT, [this] { FilePrint(*this, this, true); });
    OnCommand(ID_FILE_PRINT_PREVIEW, [this] { FilePrintPreview(*this, this); });
    OnCommand(ID_FILE_PRINT_SETUP, [this] {
        PrintDialogResult r = printDialog(this, PrintDialogOptions{});
        if (r.result == IDOK && r.dc && r.dc->printer()) {
            const QString pdf = r.dc->printer()->outputFileName();
            setProgramPrinter(r.dc->printer()->printerName().toStdString(), pdf.toStdString());
        }
    });
    OnCommand(ID_PRINT_REPORT, [this] { OnPrintReport(); });
    OnCommand(ID_TRAY_EXIT, [this] {
        if (CMainFrame* frame = GetMainFrame()) frame->PostMessage(WM_COMMAND, ID_APP_EXIT, 0);
    });
    OnCommand(ID_OPTIONS, [this] { Guard("Options", [this] { OnOptions(); }); });
    OnCommand(ID_OPTIONS_HIDDEN, [this] { Guard("Options", [this] { OnOptions(); }); });
    OnCommand(ID_INSTRUMENT_STATUS, [this] { OnInstrumentStatus(); });
    OnUpdate(ID_INSTRUMENT_STATUS, [this](CmdUI& ui) { OnUpdateInstrumentStatus(ui); });
    OnCommand(ID_TRACE, [] { CMSStrings::ToggleTraceEnabled(); });
    OnUpdate(ID_TRACE, [](CmdUI& ui) {
        ui.Enable(true);
        ui.SetCheck(CMSStrings::GetTraceEnabled() ? 1 : 0);
    });
    OnCommand(ID_HELP_TUNE_WINDOW, [this] {
        if (CMainFrame* f = GetMainFrame()) ShowTuneHelp(f, 1, 201);
    });
    OnCommand(ID_HELP_CONTENTS, [this] {
        if (CMainFrame* f = GetMainFrame()) ShowTuneHelp(f, 1, 0);
    });
    OnCommand(ID_PLATFORM_HELP, [this] { ShowPlatformHelp(this, 1, 0); });
    OnCommand(ID_PLATFORM_HTMLHELP, [this] { ShowPlatformHelp(this, 4, 0); });
    OnCommand(ID_PLATFORM_GLOSSARY, [this] { ShowPlatformHelp(this, 11, 0); });
    OnCommand(ID_MANUAL_TUNE, [this] {
        if (CMainFrame* f = GetMainFrame()) f->ShowMainWindow(true);
    });
    OnCommand(ID_INSTRUMENT_TUNE_CAL, [this] {
        if (CMainFrame* f = GetMainFrame()) f->ShowDiagnostics(true);
    });
    // The main menu's item follows the tray's: grayed while the source runs
    // in a mode the wizard was not made for.
    OnUpdate(ID_INSTRUMENT_TUNE_CAL, [](CmdUI& ui) { ui.Enable(!CTuneTray::SourceBarsWizard()); });
    OnCommandRange(ID_INLET_DIP, ID_INLET_GC, [this](UINT id) { Guard("Inlet Configuration", [&] { OnInletConfig(id); }); });
    OnUpdateRange(ID_INLET_DIP, ID_INLET_GC, [this](CmdUI& ui) { GuardUpdate(ui, [&] { OnUpdateInletConfig(ui); }); });
    OnCommand(ID_VENT, [this] { Guard("Vent", [this] { OnVent(); }); });
    OnUpdate(ID_VENT, [this](CmdUI& ui) { GuardUpdate(ui, [&] { OnUpdateVent(ui); }); });
    OnCommand(ID_HARDWARE_RESET, [this] { Guard("Hardware Reset", [this] { OnHardwareReset(); }); });
    OnCommand(ID_HARDWARE_RESET_KEY, [this] { Guard("Hardware Reset", [this] { OnHardwareReset(); }); });
    OnCommand(ID_SINGLE_STEP, [this] {
        Guard("Single Step", [] { MSIOHelper().SetSingleStepMode(!MSIOHelper().GetSingleStepMode()); });
    });
    OnUpdate(ID_SINGLE_STEP, [](CmdUI& ui) {
        ui.Enable(true);
        GuardUpdate(ui, [&] { ui.SetCheck(MSIOHelper().GetSingleStepMode() ? 1 : 0); });
    });
    OnCommand(ID_UPLOAD_NEXT, [this] { Guard("Upload Next", [] { MSIOHelper().SetSingleStepUpload(true); }); });
    OnUpdate(ID_UPLOAD_NEXT, [](CmdUI& ui) {
        ui.Enable(true);
        GuardUpdate(ui, [&] { ui.SetCheck(MSIOHelper().GetSingleStepUpload() ? 1 : 0); });
    });
    OnCommand(ID_DOWNLOAD_NEXT, [this] { Guard("Download Next", [] { MSIOHelper().SetSingleStepDownload(true); }); });
    OnUpdate(ID_DOWNLOAD_NEXT, [](CmdUI& ui) {
        ui.Enable(true);
        GuardUpdate(ui, [&] { ui.SetCheck(MSIOHelper().GetSingleStepDownload() ? 1 : 0); });
    });
    OnCommand(ID_TOGGLE_EXTRA_LIST, [this] { OnToggleExtraList(); });
    OnUpdate(ID_TOGGLE_EXTRA_LIST, [this](CmdUI& ui) { OnUpdateToggleExtraList(ui); });
    OnCommand(ID_RESET_ZOOM, [this] { OnResetZoom(); });
    for (UINT id : {ID_EDIT_CELL, ID_PER_SCAN, ID_PER_METHOD, ID_EDIT_COPY, ID_EDIT_CUT, ID_EDIT_PASTE}) {
        OnCommand(id, [this, id] { Guard("Edit", [&] { HandleEditCommand(id); }); });
        OnUpdate(id, [this](CmdUI& ui) { GuardUpdate(ui, [&] { OnUpdateEditCommand(ui); }); });
    }
}

// ---- tune files -------------------------------------------------------------------------------

std::string CVelorinView::CurrentTuneFile() {
    std::string path;
    CMSStrings::GetDefaultStorage(path);
    return zx::mapPath(path);
}

std::string CVelorinView::TuneFileProblem(const std::string& path) {
    const std::string file = zx::mapPath(path);
    struct stat link {};
    if (::lstat(file.c_str(), &link) != 0)
        return errno == ENOENT ? "The file does not exist." : "It cannot be reached: " + std::string(std::strerror(errno)) + ".";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return S_ISLNK(link.st_mode) ? "It is a link to a file that does not exist."
                                     : "It cannot be reached: " + std::string(std::strerror(errno)) + ".";
    if (S_ISDIR(st.st_mode)) return "It is a folder, not a file.";
    if (!S_ISREG(st.st_mode)) return "It is not a regular file (a pipe, socket or device cannot hold tune parameters).";
    if (st.st_size == 0) return "The file is empty.";
    if (::access(file.c_str(), R_OK) != 0) return "It cannot be read: " + std::string(std::strerror(errno)) + ".";
    std::string storageName;
    CMSStrings::GetStorageName(storageName);
    CStorageEnh storage;
    if (!storage.Open(file, storageName, false, true))
        return "It is not a tune parameter file, or it is damaged beyond reading.";
    CMSIdentity identity;
    std::string error;
    const bool readable = CMSMethodFile::Check(storage, identity, error);
    storage.Close();
    if (!readable) return error;
    if (identity.GetSourceID() != CMSConfig().GetIdentity().GetSourceID())
        return "Method's source ID does not match the current configuration.";
    return {};
}

std::optional<std::string> CVelorinView::WriteTest(const std::string& path) {
    return diskwait::Run<std::string>("saving " + zx::mapPath(path), [path] {
        std::string error;
        CanWriteFile(path, error);
        return error;
    });
}

bool CVelorinView::LoadTuneFile(const std::string& path, bool saveFirst) {
    // The file's look and its load wait for its disk as long as it takes
    // (DiskWait.h), the look first: a file that cannot be loaded changes
    // nothing on the server. The save the operator asked for comes between
    // them, a wait of its own that names the file it writes (the current
    // tune file), and one that fails leaves the instrument's tune as it is.
    struct Load {
        std::string problem;
        bool loaded = false;
        std::string refused;  // the server's reason when it refused the load
    };
    auto wait = [path](bool look, bool load) {
        return diskwait::Run<Load>("opening " + zx::mapPath(path), [path, look, load] {
            Load l;
            if (look) l.problem = TuneFileProblem(path);
            if (load && l.problem.empty()) {
                try {
                    l.loaded = MSIOHelper().ImportTuneFile(path, false);
                } catch (const zx::com::ComError& e) {
                    l.refused = TuneFileRefusal(e);
                    if (l.refused.empty()) throw;
                }
            }
            return l;
        });
    };
    std::optional<Load> load = wait(true, !saveFirst);
    if (saveFirst && load && load->problem.empty()) {
        if (ExportTune(CurrentTuneFile()) != Saved::Yes) return false;
        MSIOHelper().SetModifiedFlag(false);
        autotune::PendingPutBack::ForgetUndone("the operator opened or saved a tune file");
        load = wait(false, true);
    }
    if (!load) return false;  // the program ends meanwhile
    if (!load->problem.empty()) {
        Ask(this,
            zx::cformat("The tune parameter file %s cannot be opened.\n\n", path.c_str()) + load->problem +
                "\n\nThe current tune parameters are kept.",
            MB_OK | MB_ICONWARNING);
        return false;
    }
    if (!load->loaded) {
        Ask(this,
            zx::cformat("The instrument server could not load the tune parameter file %s.", path.c_str()) +
                (load->refused.empty() ? "" : "\n\n" + load->refused),
            MB_OK | MB_ICONWARNING);
        return false;
    }
    CMSStrings::SetDefaultStorage(path);
    MSIOHelper().SetModifiedFlag(false);
    autotune::PendingPutBack::ForgetUndone("the operator opened or saved a tune file");
    return true;
}

bool CVelorinView::AskSaveBeforeOpen(const std::string& current, bool& saveFirst) {
    saveFirst = false;
    if (!MSIOHelper().GetModifiedFlag()) return true;
    const int answer = Ask(this,
                           zx::cformat("The contents of the %s file has changed.\nDo you want to save the changes?",
                                       current.c_str()),
                           MB_YESNOCANCEL);
    if (answer == IDCANCEL) return false;
    // A host run may have come while the question was up: its method is
    // not the operator's tune, to be saved into their file.
    if (KeptOut()) return false;
    if (answer == IDNO) return true;
    const std::optional<std::string> error = WriteTest(current);
    if (!error) return false;  // the program ends meanwhile
    if (error->empty()) {
        saveFirst = true;
        return true;
    }
    return Ask(this, *error + "\n\nOpen new file anyway without saving changes?", MB_YESNO) == IDYES && !KeptOut();
}

autotune::Holder CVelorinView::WhoHolds() const {
    const CMainFrame* frame = GetMainFrame();
    return frame ? frame->WhoHolds() : autotune::WhoHolds(false, autotune::Holder::Nobody);
}

autotune::Holder CVelorinView::WhoHoldsNow() const {
    if (CMainFrame* frame = GetMainFrame()) return frame->WhoHoldsNow();
    try {
        return autotune::WhoHolds(false);
    } catch (const zx::com::ComError&) {
        return autotune::WhoHolds(false, autotune::Holder::Nobody);
    }
}

std::string CVelorinView::HostHolder() const {
    const CMainFrame* frame = GetMainFrame();
    return frame ? frame->HostHolderName() : std::string();
}

bool CVelorinView::KeptOut() {
    const autotune::Holder holder = WhoHoldsNow();
    if (!autotune::KeepsOperatorOut(holder)) return false;
    SayKeptOut(holder, KeptOutText(holder, HostHolder()));
    return true;
}

void CVelorinView::SayKeptOut(autotune::Holder holder, const std::string& text) {
    if (text.empty()) return;
    // What it says holds while that holder holds the instrument, as the
    // window's upkeep finds it: the box closes itself once it no longer
    // does (the host gave its run up, or the run has ended).
    const QPointer<CMainFrame> frame(GetMainFrame());
    messageBox(this, text, kCaption, MB_OK | MB_ICONINFORMATION,
               [frame, holder] { return !frame || frame->WhoHolds() == holder; });
}

std::string CVelorinView::KeptOutText(autotune::Holder holder, const std::string& hostHolder) {
    if (autotune::IsHostRun(holder) && !hostHolder.empty())
        return KeptOutText(holder) + "\n\n" + autotune::HeldByText(hostHolder);
    switch (holder) {
    case autotune::Holder::HostRunWaiting:
        return "An acquisition is waiting for Tune to exit. The instrument holds the acquisition's method, not your "
               "tune parameters: tune files cannot be opened or saved and the instrument cannot be changed from Tune "
               "now. Exit Tune and Acquisition will continue.";
    case autotune::Holder::HostRunRunning:
        return "An acquisition is running. The instrument holds the acquisition's method, not your tune parameters: "
               "tune files cannot be opened or saved and the instrument cannot be changed from Tune until the "
               "acquisition has ended.";
    case autotune::Holder::HostSession:
        return "A host holds the instrument for an acquisition it is setting up: tune files cannot be opened or "
               "saved and the instrument cannot be changed from Tune until the acquisition has ended or the host "
               "has given the instrument back.";
    case autotune::Holder::PutBackWaiting:
        return "The settings the last job changed are being put back: a host run held the instrument when the job "
               "ended. Tune files cannot be opened or saved and the instrument cannot be changed from Tune until "
               "your tune is back on the instrument.";
    default: return {};
    }
}

void CVelorinView::OnFileOpen() {
    const std::string current = CurrentTuneFile();
    bool saveFirst = false;
    if (!AskSaveBeforeOpen(current, saveFirst)) return;
    std::string path;
    if (!ShowFileDialog(path, true, "tune", "", OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, kTuneFilter, this,
                        m_strInstallPath + "/methods", "Open Tune Parameters"))
        return;
    if (KeptOut()) return;  // a run came while the dialog was up
    LoadTuneFile(path, saveFirst);
}

void CVelorinView::OpenTuneFile(const std::string& path) {
    bool saveFirst = false;
    const std::string current = m_pDoc ? m_pDoc->GetTitle() : std::string();
    if (!AskSaveBeforeOpen(current, saveFirst)) return;
    LoadTuneFile(path, saveFirst);
}

// The instrument's tune into the file, with a box that says why when the
// server did not write it (the disk's reason, as the server gives it). While the host holds the instrument (a run came
// after the look) the server refuses it and writes nothing: the file keeps
// what it held, and the changes stay with the server's copy of the tune,
// which comes back after the run.
CVelorinView::Saved CVelorinView::ExportTune(const std::string& path) {
    std::optional<bool> saved;
    std::string refused;  // the disk's reason, as the server gives it
    try {
        // As long as the disk takes (DiskWait.h).
        saved = diskwait::Run<bool>("saving " + zx::mapPath(path),
                                    [path] { return MSIOHelper().ExportTuneFile(path); });
    } catch (const zx::com::ComError& e) {
        refused = TuneFileRefusal(e);
        if (!refused.empty()) {
            saved = false;
        } else {
            if (!IsHostRunRefusal(e)) throw;
            const autotune::Holder holder = RefusingHolder(autotune::Holder::HostSession);
            SayKeptOut(holder,
                       zx::cformat("File %s was not saved.\n\n", path.c_str()) + KeptOutText(holder, HostHolder()) +
                           "\n\nYour changes are kept: the instrument takes them back when the acquisition has ended.");
            return Saved::Refused;
        }
    }
    if (!saved) return Saved::Left;
    if (*saved) return Saved::Yes;
    Ask(this,
        zx::cformat("File %s cannot be saved.\n\nThe instrument server could not write it.", path.c_str()) +
            (refused.empty() ? "" : "\n\n" + refused),
        MB_OK | MB_ICONWARNING);
    return Saved::Failed;
}

void CVelorinView::OnFileSave() {
    if (KeptOut()) return;
    const std::string current = CurrentTuneFile();
    const std::optional<std::string> error = WriteTest(current);
    if (!error) return;  // the program ends meanwhile
    if (!error->empty()) {
        Ask(this, *error, MB_OK);
        return;
    }
    if (ExportTune(current) != Saved::Yes) return;
    MSIOHelper().SetModifiedFlag(false);
    autotune::PendingPutBack::ForgetUndone("the operator opened or saved a tune file");
}

void CVelorinView::OnFileSaveAs() {
    std::string path;
    if (!ShowFileDialog(path, false, "tune", "", OFN_HIDEREADONLY, kTuneFilter, this, m_strInstallPath + "/methods",
                        "Save Tune Parameters"))
        return;
    if (KeptOut()) return;  // a run came while the dialog was up
    const std::optional<std::string> error = WriteTest(path);
    if (!error) return;  // the program ends meanwhile
    if (!error->empty()) {
        Ask(this, *error, MB_OK);
        return;
    }
    if (ExportTune(path) != Saved::Yes) return;
    CMSStrings::SetDefaultStorage(path);
    MSIOHelper().SetModifiedFlag(false);
    autotune::PendingPutBack::ForgetUndone("the operator opened or saved a tune file");
}

bool CVelorinView::PromptSaveOnExit() {
    // Who else holds the instrument: the close has stopped the jobs (one
    // still held by a server that does not answer is left behind, and the
    // question goes on from what the server last answered).
    auto othersHold = [this] {
        CMainFrame* frame = GetMainFrame();
        return autotune::KeepsOperatorOut(frame ? frame->WhoElseHoldsNow()
                                                : autotune::WhoHolds(false, autotune::Holder::Nobody));
    };
    try {
        if (!MSIOHelper().GetModifiedFlag()) return true;
        // A host run holds the instrument (it waits for this program to
        // end), or a put-back waits: the instrument runs the run's method
        // or the job's settings, no tune of the operator's to save into
        // their file or to take back. The server kept the tune the
        // instrument had before the run, and the instrument returns to it
        // after the run. (Looked at again once answered: a run may come
        // while the question is up.)
        if (othersHold()) return true;
        const std::string current = CurrentTuneFile();
        const int answer = Ask(
            this,
            zx::cformat("The content of the file %s has changed.\n\nDo you want to save the changes before exiting?",
                        current.c_str()),
            MB_YESNOCANCEL);
        if (answer == IDCANCEL) return false;
        if (othersHold()) return true;
        // Ends without the changes when the operator says so.
        auto exitAnyway = [&](const std::string& why) {
            if (Ask(this, why + "Exit anyway without saving changes?", MB_YESNO) != IDYES) return false;
            if (!othersHold()) DropUnsavedTune(current);
            return true;
        };
        if (answer == IDNO) {
            DropUnsavedTune(current);
            return true;
        }
        const std::optional<std::string> notWritable = WriteTest(current);
        if (!notWritable) return true;  // closed again while it waited for the disk
        if (notWritable->empty()) {
            // A run that came after the look: the file is not written, the
            // box says so, and the program ends all the same (the run waits
            // for it; the changes come back with the tune the server kept).
            if (ExportTune(current) != Saved::Failed) return true;
            return exitAnyway("");
        }
        return exitAnyway(*notWritable + "\n\n");
    } catch (const zx::com::ComError&) {
        return true;  // the server has gone: nothing of it can be saved
    }
}

// The operator leaves without keeping the changes: the instrument goes back
// to the tune they saved (left on it, the changes would come back after
// every host run, which restores what the instrument held before it).
void CVelorinView::DropUnsavedTune(const std::string& current) {
    const std::optional<bool> loaded = diskwait::Run<bool>(
        "loading " + current + " again", [current] { return MSIOHelper().ImportTuneFile(current, false); });
    if (!loaded) return;  // closed again while it waited for the disk
    if (!*loaded) {
        CMSStrings::WriteLog(0, "Velorin: the saved tune %s could not be loaded again at exit; the instrument keeps "
                                "the changes not saved", current.c_str());
        return;
    }
    MSIOHelper().SetModifiedFlag(false);
}

// ---- acquiring --------------------------------------------------------------------------------

void CVelorinView::OnStartAcquiring() {
    if (CVelorinApp* app = TheVelorinApp()) app->SetSourceSaverInhibit(true);
    MSIOHelper().LockInstMethod();
    if (m_pPeakList->HasWindow()) m_pPeakList->DisableInput(true);
    MSIOHelper().UnLockInstMethod();
    WriteCB0(MCBAcquMode, 1.0);
}

void CVelorinView::OnUpdateStartAcquiring(CmdUI& ui) {
    const double mode = ReadCB0(MCBAcquMode), control = ReadCB0(MCBAcquControl);
    const double operate = ReadCB0(CBOperate), nitrogen = ReadCB0(CBLCNitrogen);
    if (operate == 0.0 || nitrogen == 0.0) {
        ui.Enable(false);
        return;
    }
    const int c = int(control);
    ui.Enable(int(mode) == 0 && (c == 6 || c == 11 || c == 12));
}

void CVelorinView::OnStopAcquiring() {
    WriteCB0(MCBAcquControl, 7.0);
    if (CVelorinApp* app = TheVelorinApp()) app->SetSourceSaverInhibit(false);
}

void CVelorinView::OnUpdateStopAcquiring(CmdUI& ui) { ui.Enable(ReadCB0(MCBAcquMode) == 1.0); }

// ---- options ----------------------------------------------------------------------------------

void CVelorinView::OnOptions() {
    IMSIOHelper& link = MSIOHelper();
    CMSIOControlBlock block;
    link.GetControlBlock(0, block);
    CDialogPlus::tagDPEXTRA extra = COptionsDlg::Decoration();
    COptionsDlg dlg(this);
    dlg.Initialise(kVelorinResources, &extra);
    dlg.m_nNumTuneMasses = int(LastScanEventOf(block)) + 1;
    std::string acquisition;
    link.GetAcquisitionFilename(acquisition);
    dlg.m_strAcquisitionFilename = acquisition.empty() ? acquisition : zx::mapPath(acquisition);
    const std::string tuneFile = CurrentTuneFile();
    dlg.m_strTuneFilename = tuneFile;
    const int master = GetMasterUserTuneViewMode();
    const int current = GetCurrentUserTuneViewMode();
    dlg.m_nMasterViewMode = master;
    dlg.m_nViewChoice = std::max(0, current - 1);
    const BOOL calibrationDisabled = CMSStrings::GetCalibrationDisabled();
    dlg.m_bAdvanced = master == 0 ? calibrationDisabled != 0 : current == 2;
    dlg.m_bAutoRanging = !m_bFixedIntensity;
    dlg.m_bFilledTraces = m_bFilledTraces;
    if (dlg.DoModal() != IDOK) return;
    if (KeptOut()) return;  // a run came while the dialog was up

    if (dlg.m_strTuneFilename != tuneFile) OpenTuneFile(dlg.m_strTuneFilename);

    int viewMode = current;
    if (master == 0 || master == 1) {
        viewMode = dlg.m_nViewChoice == 0 ? master : dlg.m_nViewChoice + 1;
        CMSStrings::SetCalibrationDisabled(dlg.m_bAdvanced ? TRUE : FALSE);
    } else {
        CMSStrings::SetCalibrationDisabled(FALSE);
        viewMode = dlg.m_bAdvanced ? 2 : 3;
    }
    if (viewMode != current) {
        SetCurrentUserTuneViewMode(viewMode);
        OnMethodChanged();
        if (m_pDoc) m_pDoc->UpdateScanEvent(m_pDoc->GetCurrentScanEvent());
    }
    if (CMSStrings::GetCalibrationDisabled() != calibrationDisabled) {
        link.UpdateCalibration();
        link.UpdateScanSpeedCompensation();
    }
    if (GetMSIOType() != 2 && dlg.m_nNumTuneMasses != int(LastScanEventOf(block)) + 1) {
        link.ApplyTuneMasses(uint32_t(dlg.m_nNumTuneMasses), m_pDoc ? m_pDoc->GetCurrentControlBlock() : 0);
        WriteCB0(MCBAcquMode, 0.0);
        WriteCB0(MCBAcquControl, 2.0);
    }
    link.SetAcquisitionFilename(dlg.m_strAcquisitionFilename);
    m_bFixedIntensity = !dlg.m_bAutoRanging;
    m_pPeaks->EnableShowFullYData(m_bFixedIntensity);
    m_bFilledTraces = dlg.m_bFilledTraces;
    m_pPeaks->EnableTraceFill(m_bFilledTraces);
    if (dlg.m_bAdvanced && master == 3) SetMasterUserTuneViewMode(2);
    if (!dlg.m_bAdvanced && master == 2) SetMasterUserTuneViewMode(3);
    update();
}

// ---- the panes' toggles --------------------------------------------------------------------------

void CVelorinView::OnInstrumentStatus() {
    if (!m_pStatusDlg) return;
    m_pStatusDlg->setVisible(!m_pStatusDlg->isVisible());
}

void CVelorinView::OnUpdateInstrumentStatus(CmdUI& ui) {
    ui.Enable(m_pDoc && m_pStatusDlg);
    ui.SetCheck(m_pStatusDlg && m_pStatusDlg->isVisible() ? 1 : 0);
}

void CVelorinView::OnToggleExtraList() {
    if (m_pExtraList->HasWindow()) m_pNavBar->ToggleState();
}

void CVelorinView::OnUpdateToggleExtraList(CmdUI& ui) {
    ui.Enable(m_pExtraList->HasWindow());
    ui.SetCheck(m_pExtraList->HasWindow() && m_pExtraList->isVisible() ? 1 : 0);
}

void CVelorinView::OnResetZoom() {
    if (!m_pDoc || m_pPeaks->GetXAxisCount() <= 0) return;
    uint32_t count = 0;
    const uint32_t pos =
        m_pDoc->GetDisplayPosition(m_pDoc->GetCurrentScanEvent(), m_pDoc->GetDisplayLimit(), count);
    if (pos < CVelorinDoc::kNone && m_pPeaks->ResetZoom(int(pos))) update();
}

// ---- the instrument commands ---------------------------------------------------------------------

void CVelorinView::OnInletConfig(UINT id) {
    MSIOHelper().SetGCInletConfig(id == ID_INLET_GC ? 0.0 : id == ID_INLET_DCI ? 1.0 : 2.0);
    ReinitAndUpdateLists();
}

void CVelorinView::OnUpdateInletConfig(CmdUI& ui) {
    const double want = ui.id == ID_INLET_GC ? 0.0 : ui.id == ID_INLET_DCI ? 1.0 : 2.0;
    ui.SetCheck(MSIOHelper().GetGCInletConfig() == want ? 1 : 0);
    const CMainFrame* frame = GetMainFrame();
    ui.Enable(ReadCB0(MCBAcquMode) == 0.0 && !(frame && frame->IsDiagnosticsVisible()));
}

void CVelorinView::OnVent() {
    if (ReadCB0(MCBVacuum) == 1.0) {
        if (Ask(this, "Are you sure that you want to vent the instrument?", MB_YESNO | MB_ICONQUESTION) == IDYES &&
            !KeptOut())
            WriteCB0(MCBVacuum, 0.0);
        return;
    }
    WriteCB0(MCBVacuum, 1.0);
}

void CVelorinView::OnUpdateVent(CmdUI& ui) {
    ui.Enable(true);
    ui.SetText(ReadCB0(MCBVacuum) == 1.0 ? "Vent" : "Pump");
}

void CVelorinView::OnHardwareReset() {
    const CMainFrame* frame = GetMainFrame();
    const autotune::Holder holder = WhoHoldsNow();
    if ((frame && frame->IsDiagnosticsVisible()) || holder == autotune::Holder::Job) {
        Ask(this, "The instrument electronics cannot be reset while autotune or calibration is in progress.", MB_OK);
        return;
    }
    // A host run (waiting or running) or a waiting put-back: says why, as
    // every other command does.
    if (autotune::KeepsOperatorOut(holder)) {
        SayKeptOut(holder, KeptOutText(holder, HostHolder()));
        return;
    }
    const double mode = ReadCB0(MCBAcquMode);
    if (mode == 1.0 || mode == 2.0) {
        Ask(this, "The instrument electronics cannot be reset while data is being acquiried.", MB_OK);
        return;
    }
    if (Ask(this, "Are you sure that you want to reset the instrument electronics?", MB_YESNO | MB_ICONQUESTION) ==
            IDYES &&
        !KeptOut())
        MSIOHelper().HardwareResetRequest();
}

// ---- the edit commands ------------------------------------------------------------------------------

void CVelorinView::OnUpdateEditCommand(CmdUI& ui) {
    ui.Enable(false);
    if (CListDisplay* grid = FocusedGrid()) {
        const int gridId = controlId(grid);
        auto* editor = dynamic_cast<CListEditor*>(grid);
        switch (ui.id) {
        case ID_EDIT_CELL: {
            CCell* cell = editor ? grid->GetCell(editor->GetCurrentCol(), editor->GetCurrentRow()) : nullptr;
            ui.Enable(cell && !cell->InputDisabled() && cell->HasAttribute(8));
            break;
        }
        case ID_PER_SCAN:
        case ID_PER_METHOD: {
            if (gridId == 155 || !editor) break;
            const DWORD member = grid->GetRowID(editor->GetCurrentRow());
            if (member == CCell::s_nUnusedID || member >= CBMembers) break;
            const auto m = MSIOCBDataMember(member);
            const unsigned source = CMSIOControlBlock::GetSource(m);
            const unsigned choice = CMSIOControlBlock::GetSourceChoice(m);
            const unsigned bit = ui.id == ID_PER_SCAN ? 1u : 2u;
            ui.SetCheck((source & bit) ? 1 : 0);
            ui.Enable(!(source & 0x100) && !(source & 0x200) && (choice & bit));
            break;
        }
        case ID_EDIT_COPY: ui.Enable(true); break;
        default: break;
        }
        return;
    }
    if (QLineEdit* edit = FocusedEdit()) {
        switch (ui.id) {
        case ID_EDIT_COPY:
        case ID_EDIT_CUT: ui.Enable(edit->hasSelectedText()); break;
        case ID_EDIT_PASTE:
            ui.Enable(!edit->isReadOnly() && !QGuiApplication::clipboard()->text().isEmpty());
            break;
        default: break;
        }
    }
}

void CVelorinView::HandleEditCommand(UINT id) {
    if (CListDisplay* grid = FocusedGrid()) {
        const int gridId = controlId(grid);
        auto* editor = dynamic_cast<CListEditor*>(grid);
        switch (id) {
        case ID_EDIT_CELL: {
            CmdUI ui;
            ui.id = id;
            OnUpdateEditCommand(ui);
            if (!ui.enabled) return;
            QKeyEvent* f2 = new QKeyEvent(QEvent::KeyPress, Qt::Key_F2, Qt::NoModifier);
            QCoreApplication::postEvent(grid, f2);
            return;
        }
        case ID_PER_SCAN:
        case ID_PER_METHOD: {
            if (gridId == 155 || !editor) return;
            const int row = editor->GetCurrentRow();
            const DWORD member = grid->GetRowID(row);
            if (member == CCell::s_nUnusedID || member >= CBMembers) return;
            const unsigned want = id == ID_PER_SCAN ? 1u : 2u;
            const unsigned source = CMSIOControlBlock::GetSource(MSIOCBDataMember(member));
            if ((source & 0xFF) == want || (source & 0x300)) return;
            for (int col = 0; col < grid->GetCols(); ++col) {
                CCell* cell = grid->GetCell(col, row);
                if (!cell || !cell->IsUsingIDs()) continue;
                // The cell's record, with the ids of its values.
                CCellDX dx;
                cell->GetData(dx);
                for (int i = 0; i < dx.GetDataValueCount(); ++i) {
                    DWORD cellMember = 0;
                    if (dx.GetID(i, cellMember) && cellMember < CBMembers)
                        CMSIOControlBlock::SetSource(MSIOCBDataMember(cellMember), want);
                }
            }
            grid->update();
            OnMethodChanged();
            if (m_pDoc) m_pDoc->UpdateScanEvent(m_pDoc->GetCurrentScanEvent());
            return;
        }
        case ID_EDIT_COPY: {
            if (!m_pDoc || m_pPeaks->GetXAxisCount() <= 0) return;
            uint32_t count = 0;
            const uint32_t pos =
                m_pDoc->GetDisplayPosition(m_pDoc->GetCurrentScanEvent(), m_pDoc->GetDisplayLimit(), count);
            if (pos >= CVelorinDoc::kNone || int(pos) >= m_pPeaks->GetXAxisCount()) return;
            void* block = nullptr;
            if (m_pPeaks->Dataset(int(pos), 0).GetDataPoints(&block) > 0 && block) {
                QGuiApplication::clipboard()->setText(QString::fromUtf16(static_cast<const char16_t*>(block)));
            }
            std::free(block);
            return;
        }
        default: return;
        }
    }
    if (QLineEdit* edit = FocusedEdit()) {
        switch (id) {
        case ID_EDIT_COPY: edit->copy(); break;
        case ID_EDIT_CUT: edit->cut(); break;
        case ID_EDIT_PASTE: edit->paste(); break;
        default: break;
        }
    }
}

// ---- report printing ---------------------------------------------------------------------------------

void CVelorinView::OnPrintReport() {
    std::string path;
    if (!ShowFileDialog(path, true, "zorvexreport", "", OFN_HIDEREADONLY, "Calibration Files (*.zorvexreport)|*.zorvexreport||",
                        this, "", ""))
        return;
    PrintTuneReportFile(path, this);
}
