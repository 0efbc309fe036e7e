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
#include <mutex>
#include <string>
#include <string_view>

#include "acqhost/engine/FileBeside.h"
#include "instlink/MSME_Method.h"
#include "instlink/MSMethod.h"
#include "instlink/MethodDocument.h"

class CMSIO;
class CMethodTarget;

// The files of a host run's preparation: its method file's document (and
// the copy of it kept for diagnosis), the tune file the document names and
// the default tune file (whose settings a run without a kept tune goes back
// to, and whose default blocks the method takes). Read is the disk work:
// it is done on the raw output's writer thread, with no lock of the engine
// held, and its result is taken under the locks (CVelorinMethod::
// ApplyRunFiles) without touching the disk.
struct CRunFiles {
    // What is read.
    std::string methodFile;  // empty: no method file (the method in force stays)
    std::string defaultTuneFile;
    std::string lastMethodCopy;  // where the document's copy goes
    // What was read: the document (or why not), its plan, the tune file it
    // names (empty: none) and the default tune file.
    std::unique_ptr<CMSME_MethodFile> document;
    std::string methodFailure;
    int methodError = 0;  // VelorinMethodError of a file that could not be read
    CMethodDocumentPlan plan;
    std::string tuneFile;
    CTuneFileImage tune;
    std::shared_ptr<const CTuneFileImage> defaultTune;

    void Read();
};

// The files of a host's method validation: the method document (read
// from the method file, or given), its copy kept for diagnosis and the
// tune file it names, with the default tune file whose blocks that tune
// file is read with. Read is the disk work (a thread of its own, no lock
// of the engine held); CMSIO::JudgeValidation judges what it read under
// the method lock, with no disk work.
struct CValidationFiles {
    // What is read: the method file (empty: the document is given in xml).
    std::string methodFile;
    std::string defaultTuneFile;
    std::string xmlCopy;  // where the document's copy goes
    // What was read: the answer the files alone give (a method file that
    // cannot be read, a document that does not parse), the document, the
    // tune file it names to be judged (empty: none) and the two tune files.
    std::string failure;
    std::string xml;
    std::string tuneFile;
    CTuneFileImage tune;
    std::shared_ptr<const CTuneFileImage> defaultTune;

    void Read();
};

// The files of a tune object's call: the default tune file its method is
// made from (every such call), the tune file it imports (readFile) and the
// tune file it writes first (writeFile: an export's, or the default tune
// file an import saves the instrument's tune into before it reads), whose
// "Data" stream was made under the method lock. Do is the disk work (a
// thread of its own, no lock of the engine held); the holder takes what it
// read with no disk work.
//
// The file written is written beside its target (CFileBeside), and what
// the call reads of it is read from there: it takes the target's place
// (Place, the files' thread again) only when the serving thread asks for
// it (placeFirst) before it answers the call done, and stays there once it
// has (Keep); a call not answered done takes it back (TakeBack), so that
// the target is as it was.
struct CTuneCallFiles {
    std::string defaultTuneFile;
    std::string readFile;
    std::string writeFile;
    std::vector<uint8_t> writeImage;
    bool writeText = false;  // with the (empty) "Text" stream an exported file has
    bool saving = false;     // writeFile is the default tune file an import saves into
    // What was done: the file written beside its target, and in its place
    // (written).
    CFileBeside beside;
    bool writtenBeside = false;
    bool placeTried = false;
    bool written = false;
    std::string writeError;
    CTuneFileImage read;
    std::shared_ptr<const CTuneFileImage> defaults;
    // The serving thread's word: the file written is to be put in place
    // before the call is answered, and the call is answered done.
    bool placeFirst = false;
    bool done = false;

    CTuneCallFiles() = default;
    CTuneCallFiles(const CTuneCallFiles&) = delete;
    CTuneCallFiles& operator=(const CTuneCallFiles&) = delete;

    void Do();
    // Written beside its target, and not yet put in its place (tried once).
    bool ToPlace() const { return writtenBeside && !placeTried; }
    void Place();
    void Keep();
    void TakeBack();
    // The file the files' thread waits for now, with what it does with it
    // ("The default tune file ... could not be read"), for the disk's
    // reason when it holds them past the bound (any thread).
    std::string Doing() const;
    // The disk refused the file written (writeError says why): "The tune
    // parameter file <path> could not be written: <why>." (the default
    // tune file for an import's save).
    bool WriteRefused() const { return !writeFile.empty() && !written && !writeError.empty(); }
    std::string WriteFailure() const;

  private:
    void At(std::string doing);
    std::string WriteText() const;
    std::string ReadText() const;
    std::string DefaultsText() const;

    mutable std::mutex m_DoingLock;
    std::string m_strDoing;
};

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
    // The engine's settings into the method. readDefaults: the method's
    // default blocks are read again from the default tune file (else they
    // stay as the method has them: no disk work).
    bool CopyFromMSIO(bool readDefaults = true);
    // The method into the engine, then a download (DOWNLOADING).
    bool ApplyToMSIO();
    bool CheckSourceIdentity();

    bool WriteTuneFile(const std::string& path, bool withText);
    // A tune file is taken only when it was read whole and was made for the
    // configured ion source; otherwise the method stays as it was.
    bool ReadTuneFile(const std::string& path);
    // The same from a file read before, with the default blocks of the
    // default tune file as the run's preparation read it: no disk work.
    bool ReadTuneImage(const std::string& path, const CTuneFileImage& file);
    // The same with the default blocks of the default tune file as given.
    bool ReadTuneImage(const std::string& path, const CTuneFileImage& file,
                       std::shared_ptr<const CTuneFileImage> defaults);
    // Whether a tune file read before could be taken (read whole, made for
    // the configured ion source), without taking any of it: neither the
    // method nor the value sources change.
    static bool CheckTuneImage(const CTuneFileImage& file);
    // The file the tune kept for a host run is written to, in the install
    // folder given.
    static std::string KeptTuneFileIn(const std::string& installPath);
    // The instrument's tune into the default tune file: false when the file
    // could not be written (it is then as it was).
    bool SaveCurrentTune();
    bool RestoreDefaultMethod();
    // A host run's preparation keeps what the instrument holds, unsaved
    // changes and all, in a tune file of the server's own (never in the
    // operator's tune file, which holds what they saved), with the modified
    // flag of that moment. The run's end brings it back as it was; without
    // a kept tune it restores the default method. Importing or exporting a
    // tune file drops it (the operator chose a tune). While a run prepared
    // already holds the instrument (runHoldsInstrument: it runs that run's
    // method) the tune kept for it stays: it is the operator's.
    //
    // The tune is kept in memory, and written to its file by the engine's
    // writer (never by the thread that calls): the run's end brings it back
    // from memory, so neither a preparation nor a roll-back waits for the
    // disk. A run without a kept tune goes back to the default tune file as
    // its preparation read it (one whose files were never read keeps the
    // settings it has: nothing of it was applied).
    void KeepTuneForRun(bool runHoldsInstrument);
    bool RestoreTuneAfterRun();
    // A preparation that failed takes back what KeepTuneForRun and the
    // method it loaded did: the instrument gets the kept tune again when the
    // method changed its settings (true then), and the kept tune is the one
    // kept before (an earlier run's, or none).
    bool TakeBackTuneForRun();
    // An import asked to save the instrument's tune first takes nothing
    // when that save cannot be written: false, the instrument keeps its
    // tune (the tune the operator asked to keep is not lost).
    bool ImportTuneFile(const std::string& path, bool saveCurrentFirst);
    bool ExportTuneFile(const std::string& path);
    // The same in two halves, for a call the serving thread must not hold
    // across the disk: the first makes what the files need (under the
    // method lock, no disk work; false when the gate refuses), the files'
    // work is done apart (CTuneCallFiles::Do), and the second takes its
    // result (no disk work; it asks the gate again).
    bool PrepareImport(CTuneCallFiles& files, const std::string& path, bool saveCurrentFirst);
    bool TakeImport(const CTuneCallFiles& files);
    bool PrepareExport(CTuneCallFiles& files, const std::string& path);
    bool TakeExport(const CTuneCallFiles& files);
    // The default method from the default tune file as files read it.
    bool RestoreDefaultImage(const CTuneCallFiles& files);
    // While it lives, the method takes its default blocks from the default
    // tune file as read (never from the disk), so that every operation that
    // makes the method afresh (CopyFromMSIO) does no disk work.
    class DefaultsFrom {
      public:
        DefaultsFrom(CVelorinMethod& holder, std::shared_ptr<const CTuneFileImage> defaults);
        ~DefaultsFrom();
        DefaultsFrom(const DefaultsFrom&) = delete;
        DefaultsFrom& operator=(const DefaultsFrom&) = delete;

      private:
        CMSMethodFile& m_Method;
    };

    // ---- the method document loader ------------------------------------------
    // Reads the method document of a host method file and applies it to the
    // method (the tune file it names goes to the engine at once, its run
    // options straight to the engine). False, with the reason in
    // GetLoadFailure, when the file or its document cannot be read or the
    // tune file it names cannot be used; the method is then as it was
    // (the caller restores the default method).
    bool LoadMethodFile(const std::string& path);
    // The second half of that, for a run's preparation: the files read
    // before (CRunFiles::Read) applied, with no disk work. The default
    // tune file read with them is the run's from now on.
    bool ApplyRunFiles(CRunFiles& files);
    const std::string& GetLoadFailure() const { return m_strLoadFailure; }
    // Whether the tune file of a run's method document is usable (a tune
    // file it names is read into the method).
    bool ValidateTuneFile(std::string_view xml);
    // The same from the files a validation read: the tune file it names is
    // taken into the method when load is set (the gate then asked), else
    // only judged.
    bool ValidateTuneImage(const CValidationFiles& files, bool load);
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
    // The kept tune's file made to hold image (none: removed), by the
    // engine's writer.
    void writeKeptTuneFile(std::shared_ptr<const std::vector<uint8_t>> image);
    // What a tune file's read tells the tune program (its error number, a
    // box and a balloon when it could not be used); ok as it came.
    bool tuneTaken(const std::string& path, const CMethodTarget& target, bool ok);


    CMSIO& m_MSIO;
    std::unique_ptr<CMSMethodFile> m_pMethod;
    std::unique_ptr<CMSME_MethodFile> m_pDocument;
    int m_nLastError = 0;
    std::string m_strLoadFailure;
    // The tune kept for the run: its "Data" stream (null: none kept) and
    // whether it was modified.
    std::shared_ptr<const std::vector<uint8_t>> m_pKeptTune;
    bool m_bKeptModified = false;
    // Since KeepTuneForRun: whether the engine took a method, and the kept
    // tune before it.
    bool m_bAppliedSinceKept = false;
    struct {
        std::shared_ptr<const std::vector<uint8_t>> tune;
        bool modified = false;
    } m_KeptBefore;
    // The default tune file as the last run's preparation read it (null:
    // none read yet).
    std::shared_ptr<const CTuneFileImage> m_pRunDefaults;
};
