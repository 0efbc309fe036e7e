// A file a call writes: beside its target first, and put in the target's
// place only once the call is answered done, so that what the call's answer
// says is what the disk holds. A call answered failed or refused leaves the
// target as it was and no file of its own. Everything here is file work,
// done on the call's own thread (CCallFiles), one step after another, never
// on a thread that serves calls.
//
// One call at a time puts a file in a target's place and ends (keeps it or
// takes it back): a call taken back puts back what the target held just
// before it, never over the file of a call answered done meanwhile.
//
// A process that ends before its call has ended (killed, crashed) leaves
// its files beside the target, named as its own (zx::StgNameBeside): the
// file written beside (or the storage's temporary file it was being written
// to), and what the target held. The next write of any file in that folder
// clears them once that process is gone, and the server clears the folders
// of its own tune files when it starts (zx::StgClearLeftFiles): the target
// stays as it stands, and what it held is put back only where the target
// is missing.
#pragma once
#include <memory>
#include <mutex>
#include <string>

class CFileBeside {
  public:
    // The target for path (its own file, links followed, as the storage
    // writes it) and the name beside it that the file is written to.
    void Aim(const std::string& path);
    const std::string& Target() const { return m_strTarget; }
    const std::string& Beside() const { return m_strBeside; }
    bool Placed() const { return m_bPlaced; }
    // Puts the file written beside in the target's place, in one rename
    // (the target is the old file or the new one, never a part); what the
    // target held stays beside it, as it was, until Keep or TakeBack. False
    // with the reason when it could not be put there: the target as it was.
    bool Place(std::string& error);
    // The call is answered done: what the target held before goes (and a
    // file written beside that could not be put in place).
    void Keep();
    // The call is not done: the file written beside goes, and a target it
    // was put in the place of is again what it was (one there was not is
    // removed).
    void TakeBack();

  private:
    void EndTurn();

    std::shared_ptr<std::mutex> m_pTurn;  // the target's, from Place to the call's end
    std::unique_lock<std::mutex> m_Turn;
    std::string m_strTarget;
    std::string m_strBeside;
    std::string m_strKept;  // what the target held, once placed
    bool m_bPlaced = false;
    bool m_bHadTarget = false;
};
