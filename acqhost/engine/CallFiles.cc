#include "acqhost/engine/CallFiles.h"

#include <chrono>
#include <utility>
#include <vector>

#include "platform/msg/msg.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint32_t kEndWaitMs = 5000;
}  // namespace

struct CCallFiles::Piece {
    std::thread thread;
    DWORD owner = 0;  // the thread told
    Clock::time_point deadline;
    std::function<void(bool)> done;  // empty once told
    bool ended = false;
};

CCallFiles::CCallFiles(uint32_t boundMs) : m_nBoundMs(boundMs), m_pShared(std::make_shared<Shared>()) {}

CCallFiles::~CCallFiles() { Stop(kEndWaitMs); }

bool CCallFiles::Start(std::function<void()> work, std::function<void(bool inTime)> done) {
    zx::msg::ensureQueue();
    const std::shared_ptr<Shared> shared = m_pShared;
    std::lock_guard lock(shared->lock);
    if (shared->stopped) return false;
    reap(*shared);
    if (shared->pieces.size() >= kMostAtOnce) return false;
    auto piece = std::make_shared<Piece>();
    piece->owner = GetCurrentThreadId();
    piece->deadline = Clock::now() + std::chrono::milliseconds(m_nBoundMs);
    piece->done = std::move(done);
    shared->pieces.push_back(piece);
    if (!m_Watch.joinable()) m_Watch = std::thread(&CCallFiles::watch, shared);
    piece->thread = std::thread([shared, piece, work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // The work keeps its own failures in what it owns.
        }
        std::function<void(bool)> tell;
        {
            std::lock_guard l(shared->lock);
            piece->ended = true;
            tell = std::exchange(piece->done, nullptr);
        }
        if (tell) zx::msg::postCall(piece->owner, [tell = std::move(tell)] { tell(true); });
        shared->changed.notify_all();
    });
    shared->changed.notify_all();
    return true;
}

size_t CCallFiles::InHand() {
    std::lock_guard lock(m_pShared->lock);
    size_t n = 0;
    for (const auto& p : m_pShared->pieces)
        if (!p->ended) ++n;
    return n;
}

void CCallFiles::reap(Shared& shared) {
    for (auto it = shared.pieces.begin(); it != shared.pieces.end();) {
        if (!(*it)->ended) {
            ++it;
            continue;
        }
        // It has told what it did and ends without the lock.
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = shared.pieces.erase(it);
    }
}

void CCallFiles::watch(std::shared_ptr<Shared> shared) {
    std::unique_lock lock(shared->lock);
    while (!shared->stopped) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        std::vector<std::pair<DWORD, std::function<void(bool)>>> late;
        for (const auto& p : shared->pieces) {
            if (!p->done) continue;
            if (now >= p->deadline)
                late.emplace_back(p->owner, std::exchange(p->done, nullptr));
            else
                next = std::min(next, p->deadline);
        }
        if (!late.empty()) {
            lock.unlock();
            for (auto& [owner, tell] : late) zx::msg::postCall(owner, [tell = std::move(tell)] { tell(false); });
            late.clear();
            lock.lock();
            continue;
        }
        if (next == Clock::time_point::max())
            shared->changed.wait(lock);
        else
            shared->changed.wait_until(lock, next);
    }
}

bool CCallFiles::Stop(uint32_t waitMs) {
    const std::shared_ptr<Shared> shared = m_pShared;
    std::vector<std::function<void(bool)>> untold;
    {
        std::lock_guard lock(shared->lock);
        shared->stopped = true;
        for (const auto& p : shared->pieces)
            if (p->done) untold.push_back(std::exchange(p->done, nullptr));
    }
    untold.clear();  // what they would have told goes, here
    shared->changed.notify_all();
    if (m_Watch.joinable()) m_Watch.join();
    std::unique_lock lock(shared->lock);
    const bool allEnded = shared->changed.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
        for (const auto& p : shared->pieces)
            if (!p->ended) return false;
        return true;
    });
    reap(*shared);
    // The ones the disk still holds end by themselves; what they share
    // stays with them.
    for (const auto& p : shared->pieces)
        if (p->thread.joinable()) p->thread.detach();
    lock.unlock();
    // Ready to start again (a server's engine attached anew).
    m_pShared = std::make_shared<Shared>();
    return allEnded;
}
