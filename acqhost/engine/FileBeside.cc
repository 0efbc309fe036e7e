#include "acqhost/engine/FileBeside.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/base/debug.h"
#include "platform/base/cnum.h"
#include "platform/storage/storage.h"

namespace {

void syncFolderOf(const std::string& file) {
    const std::string folder = std::filesystem::path(file).parent_path().string();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// A file of the call's own that goes; what: what it is, in words.
void removeOrSay(const std::string& file, const char* what) {
    if (file.empty() || ::unlink(file.c_str()) == 0 || errno == ENOENT) return;
    zx::debugOutput(zx::cformat("%s (%s) could not be removed: %s\n", what, file.c_str(), std::strerror(errno)));
}

// Whose turn it is to put a file in a target's place: one lock for each
// target in use.
std::shared_ptr<std::mutex> turnOf(const std::string& target) {
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<std::mutex>> turns;
    std::lock_guard guard(lock);
    std::erase_if(turns, [](const auto& t) { return t.second.expired(); });
    std::shared_ptr<std::mutex> turn = turns[target].lock();
    if (!turn) turns[target] = turn = std::make_shared<std::mutex>();
    return turn;
}

}  // namespace

void CFileBeside::EndTurn() {
    if (m_Turn.owns_lock()) m_Turn.unlock();
    m_Turn = {};
    m_pTurn.reset();
}

void CFileBeside::Aim(const std::string& path) {
    m_strTarget = zx::StgFilePath(path);
    m_strBeside = zx::StgNameBeside(m_strTarget, "call");
    m_strKept.clear();
    m_bPlaced = m_bHadTarget = false;
}

bool CFileBeside::Place(std::string& error) {
    m_pTurn = turnOf(m_strTarget);
    m_Turn = std::unique_lock(*m_pTurn);
    // What the target holds now is kept beside it, as it is (a second name
    // of the same file; a copy where the disk has no such names), while the
    // call may still be taken back.
    m_strKept = zx::StgNameBeside(m_strTarget, "kept");
    m_bHadTarget = true;
    if (::link(m_strTarget.c_str(), m_strKept.c_str()) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            m_bHadTarget = false;
        } else {
            // The copy stands for the target only once it is whole: a
            // process that ends during it leaves a file of its own kind,
            // never a part of the target under the kept file's name.
            const std::string keeping = zx::StgNameBeside(m_strTarget, "keeping");
            std::error_code ec;
            bool copied = std::filesystem::copy_file(m_strTarget, keeping, ec);
            if (copied && ::rename(keeping.c_str(), m_strKept.c_str()) != 0) {
                ec = std::error_code(errno, std::generic_category());
                copied = false;
            }
            if (!copied) {
                error = "what it held could not be kept beside it: " + ec.message();
                removeOrSay(keeping, "A copy of what the target held");
                EndTurn();
                return false;
            }
        }
    }
    if (::rename(m_strBeside.c_str(), m_strTarget.c_str()) != 0) {
        error = std::string("it could not be put in its place: ") + std::strerror(errno);
        if (m_bHadTarget) removeOrSay(m_strKept, "What the target held");
        EndTurn();
        return false;
    }
    m_bPlaced = true;
    syncFolderOf(m_strTarget);
    return true;
}

void CFileBeside::Keep() {
    if (!m_bPlaced) return TakeBack();
    if (m_bHadTarget) removeOrSay(m_strKept, "What the target held");
    EndTurn();
}

void CFileBeside::TakeBack() {
    if (!m_bPlaced) {
        removeOrSay(m_strBeside, "The file written beside its target");
        return;
    }
    m_bPlaced = false;
    if (!m_bHadTarget) {
        removeOrSay(m_strTarget, "The file put in place");
        syncFolderOf(m_strTarget);
    } else if (::rename(m_strKept.c_str(), m_strTarget.c_str()) == 0) {
        syncFolderOf(m_strTarget);
    } else {
        zx::debugOutput(zx::cformat("%s could not be put back in the place of %s: %s\n", m_strKept.c_str(),
                                    m_strTarget.c_str(), std::strerror(errno)));
    }
    EndTurn();
}
