// The server's current method holder: the one instrument method the server
// keeps besides the engine's running state. It moves that method between
// the engine (CopyFromMSIO, ApplyToMSIO), tune parameter files (read, write,
// import, export, the default tune file) and host method files (the method
// document loader).
//
// The holder has no lock of its own: every operation runs with the engine's
// method lock held (CMSIO::LockInstMethod), and the engine operations it
// calls take the data lock, so a thread in here holds method, then data.
//
// Every operation that changes the method, the instrument, the tune kept
// for a host run or a tune file asks the engine's gate first
// (CMSIO::MayChange): a client's, while the host holds the instrument,
// does nothing and answers false. An export writes the instrument's
// settings, which are then the run's: it is refused too, and no file is
// written.
//
// A failing operation stores an error number (58000 to 58004, texts in
// GetErrorText). The holder tells the tune program of changes through the
// engine's application messages: OnMethodChanged after every tune file read,
// and a message box and a balloon when a readable file could not be used.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "instlink/MSME_Method.h"
#include "instlink/MSMethod.h"

class CMSIO;

enum VelorinMethodError : int {
    kErrSourceMismatch = 58000,
    kErrOpenForWrite = 58001,
    kErrWrite = 58002,
    kErrOpenForRead = 58003,
    kErrRead = 58004,
};

class CVelorinMethod {
  public:
    explicit CVelorinMethod(CMSIO& msio);
    virtual ~CVelorinMethod();
    CVelorinMethod(const CVelorinMethod&) = delete;
    CVelorinMethod& operator=(const CVelorinMethod&) = delete;

    CMSMethodFile* GetMethod() { return m_pMethod.get(); }
    CMSME_MethodFile* GetMethodDocument() { return m_pDocument.get(); }
    int GetLastError() const { return m_nLastError; }
    // The text of an error number; empty for another number.
    static std::string GetErrorText(int number);

    // Empties the method for the configured identity (the defaults from the
    // default tune file).
    bool Initialise();
    bool CopyFromMSIO();
    // The method into the engine, then a download (DOWNLOADING).
    bool ApplyToMSIO();
    bool CheckSourceIdentity();

    bool WriteTuneFile(const std::string& path, bool withText);
    // A tune file is taken only when it was read whole and was made for the
    // configured ion source; otherwise the method stays as it was.
    bool ReadTuneFile(const std::string& path);
    void SaveCurrentTune();
    bool RestoreDefaultMethod();
    // A host run's preparation keeps what the instrument holds, unsaved
    // changes and all, in a tune file of the server's own (never in the
    // operator's tune file, which holds what they saved), with the modified
    // flag of that moment. The run's end brings it back as it was; without
    // a kept tune it restores the default method. Importing or exporting a
    // tune file drops it (the operator chose a tune). While a run prepared
    // already holds the instrument (runHoldsInstrument: it runs that run's
    // method) the tune kept for it stays: it is the operator's.
    void KeepTuneForRun(bool runHoldsInstrument);
    bool RestoreTuneAfterRun();
    // A preparation that failed takes back what KeepTuneForRun and the
    // method it loaded did: the instrument gets the kept tune again when the
    // method changed its settings (true then), and the kept tune is the one
    // kept before (an earlier run's, or none).
    bool TakeBackTuneForRun();
    bool ImportTuneFile(const std::string& path, bool saveCurrentFirst);
    bool ExportTuneFile(const std::string& path);

    // ---- the method document loader ------------------------------------------
    // Reads the method document of a host method file and applies it to the
    // method (the tune file it names goes to the engine at once, its run
    // options straight to the engine). False, with the reason in
    // GetLoadFailure, when the file or its document cannot be read or the
    // tune file it names cannot be used; the method is then as it was
    // (the caller restores the default method).
    bool LoadMethodFile(const std::string& path);
    const std::string& GetLoadFailure() const { return m_strLoadFailure; }
    // Whether the tune file of a run's method document is usable (a tune
    // file it names is read into the method).
    bool ValidateTuneFile(std::string_view xml);
    // Writes the text with CR LF line ends; false when the file cannot be
    // created or written.
    static bool WriteXMLFile(const std::string& path, const std::string& text);

  private:
    static CMSIOControlBlock withoutRunState(CMSIOControlBlock cb);
    void ApplyScanEventsToMSIO();
    void ApplyControlBlocksToMSIO();
    // The method's control block that holds member for block n by its
    // value source (Local: block n, Global: the global default).
    CMSIOControlBlock* GetSourcedBlock(unsigned n, int member);
    bool GetSourcedValue(unsigned n, int member, double& value);
    bool GetSourcedName(unsigned n, int member, std::string& name);
    // The control block that supplies a Core member of block n.
    CMSIOControlBlock* GetCoreBlock(unsigned n);
    bool GetCoreValue(unsigned n, int member, double& value);
    bool GetCoreName(unsigned n, int member, std::string& name);
    std::string defaultTuneFile() const;
    std::string keptTuneFile() const;
    void dropKeptTune();

    CMSIO& m_MSIO;
    std::unique_ptr<CMSMethodFile> m_pMethod;
    std::unique_ptr<CMSME_MethodFile> m_pDocument;
    int m_nLastError = 0;
    std::string m_strLoadFailure;
    bool m_bTuneKept = false;
    bool m_bKeptModified = false;
    // Since KeepTuneForRun: whether the engine took a method, and the kept
    // tune before it (its file's bytes when there was one).
    bool m_bAppliedSinceKept = false;
    struct {
        bool kept = false, modified = false;
        std::string bytes;
    } m_KeptBefore;
};
