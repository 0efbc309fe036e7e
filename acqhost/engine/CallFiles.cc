#include "acqhost/engine/CallFiles.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/msg/msg.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint32_t kEndWaitMs = 5000;

// What the starting thread said of a piece told in time.
enum Word : int { kNoWord, kThen, kEnd, kTakeBack };
}  // namespace

struct CCallFiles::Piece {
    std::thread thread;
    Client client = 0;
    Holding holding = kNoHolding;
    DWORD owner = 0;  // the thread told
    Clock::time_point deadline;
    std::function<void()> takeBack;
    // The work its thread runs next, and how it is told (empty once told).
    std::function<void()> work;
    Done done;
    bool running = false;   // work runs: its bound counts
    bool answered = false;  // told late, or ended by its caller
    int word = kNoWord;
    uint64_t told = 0;  // the number of its work told in time, waiting for its word
    std::function<void()> last;  // the work of its end (kEnd)
    bool ended = false;
};

CCallFiles::CCallFiles(uint32_t boundMs, size_t share, size_t others, size_t room)
    : m_nBoundMs(boundMs), m_nShare(share), m_nOthers(others), m_nRoom(room), m_pShared(std::make_shared<Shared>()) {}

CCallFiles::~CCallFiles() { Stop(kEndWaitMs); }

CCallFiles::Refusal CCallFiles::Start(Client client, Holding holding, std::function<void()> work,
                                      std::function<void()> takeBack, Done done) {
    zx::msg::ensureQueue();
    const std::shared_ptr<Shared> shared = m_pShared;
    std::lock_guard lock(shared->lock);
    if (shared->stopped) return Refusal::kStopped;
    reap(*shared);
    const auto calls = std::count_if(shared->pieces.begin(), shared->pieces.end(),
                                     [&](const auto& p) { return p->client == client && !p->answered; });
    if (static_cast<size_t>(calls) >= m_nShare) return Refusal::kShare;
    // A holding that comes after another: what the disk keeps of the one
    // before counts among the others' from now on.
    if (client != 0 && holding != kNoHolding) shared->holding = holding;
    size_t own = 0, holder = 0;
    for (const auto& p : shared->pieces) {
        if (p->client == 0)
            ++own;
        else if (p->holding != kNoHolding && p->holding == shared->holding)
            ++holder;
    }
    const size_t all = shared->pieces.size(), others = all - own - holder;
    if (client == 0) {
        if (own >= m_nRoom) return Refusal::kRoom;
    } else if (holding != kNoHolding) {
        if (holder >= m_nRoom) return Refusal::kRoom;
    } else if (others >= m_nOthers) {
        return Refusal::kOthers;
    }
    if (all >= MostThreads()) return Refusal::kThreads;
    auto piece = std::make_shared<Piece>();
    piece->client = client;
    piece->holding = client != 0 ? holding : kNoHolding;
    piece->owner = GetCurrentThreadId();
    piece->deadline = Clock::now() + std::chrono::milliseconds(m_nBoundMs);
    piece->takeBack = std::move(takeBack);
    piece->work = std::move(work);
    piece->done = std::move(done);
    piece->running = true;
    shared->pieces.push_back(piece);
    try {
        if (!m_Watch.joinable()) m_Watch = std::thread(&CCallFiles::watch, shared);
        piece->thread = std::thread(&CCallFiles::run, shared, piece);
    } catch (const std::system_error&) {
        shared->pieces.pop_back();
        return Refusal::kNoThread;
    }
    shared->changed.notify_all();
    return Refusal::kNone;
}

bool CCallFiles::stoppedNow(Shared& shared) {
    std::lock_guard lock(shared.lock);
    return shared.stopped;
}

// The piece's thread: its work, told; then what the starting thread says
// of it, until its end.
void CCallFiles::run(std::shared_ptr<Shared> shared, std::shared_ptr<Piece> piece) {
    std::unique_lock lock(shared->lock);
    for (;;) {
        std::function<void()> work = std::exchange(piece->work, nullptr);
        lock.unlock();
        try {
            if (work) work();
        } catch (...) {
            // The work keeps its own failures in what it owns.
        }
        lock.lock();
        piece->running = false;
        Done tell = std::exchange(piece->done, nullptr);
        // Told late meanwhile (or stopped): what it made is no one's.
        if (!tell || shared->stopped) break;
        piece->word = kNoWord;
        const uint64_t told = ++piece->told;
        lock.unlock();
        const bool posted = zx::msg::postCall(piece->owner, [shared, piece, told, tell = std::move(tell)] {
            if (stoppedNow(*shared)) return;  // told nothing (its thread takes back)
            Next next(shared, piece, told);
            tell(true, next);
            next.say(kTakeBack, nullptr, nullptr);  // nothing said: not done
        });
        lock.lock();
        if (!posted) break;
        shared->changed.wait(lock, [&] { return piece->word != kNoWord || shared->stopped; });
        if (piece->word == kThen && !shared->stopped) continue;
        if (piece->word == kEnd && !shared->stopped) {
            std::function<void()> last = std::exchange(piece->last, nullptr);
            lock.unlock();
            try {
                if (last) last();
            } catch (...) {
            }
            lock.lock();
            piece->ended = true;
            shared->changed.notify_all();
            return;
        }
        break;
    }
    piece->answered = true;
    std::function<void()> takeBack = std::exchange(piece->takeBack, nullptr);
    lock.unlock();
    try {
        if (takeBack) takeBack();
    } catch (...) {
    }
    lock.lock();
    piece->ended = true;
    shared->changed.notify_all();
}

bool CCallFiles::Next::say(int word, std::function<void()> work, Done done) {
    if (!m_pShared || !m_pPiece) return false;
    {
        std::lock_guard lock(m_pShared->lock);
        Piece& p = *m_pPiece;
        if (m_pShared->stopped || p.told != m_nTold || p.word != kNoWord || p.running || p.ended) return false;
        p.word = word;
        if (word == kThen) {
            p.work = std::move(work);
            p.done = std::move(done);
            p.running = true;
        } else {
            p.answered = true;
            if (word == kEnd) p.last = std::move(work);
        }
    }
    m_pShared->changed.notify_all();
    return true;
}

void CCallFiles::Next::Then(std::function<void()> work, Done done) { say(kThen, std::move(work), std::move(done)); }

void CCallFiles::Next::End(std::function<void()> last) { say(kEnd, std::move(last), nullptr); }

size_t CCallFiles::InHand() {
    std::lock_guard lock(m_pShared->lock);
    return static_cast<size_t>(
        std::count_if(m_pShared->pieces.begin(), m_pShared->pieces.end(), [](const auto& p) { return !p->ended; }));
}

size_t CCallFiles::InHand(Client client) {
    std::lock_guard lock(m_pShared->lock);
    return static_cast<size_t>(std::count_if(m_pShared->pieces.begin(), m_pShared->pieces.end(), [&](const auto& p) {
        return p->client == client && !p->answered;
    }));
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
        std::vector<std::pair<DWORD, Done>> late;
        for (const auto& p : shared->pieces) {
            if (!p->running || !p->done) continue;
            if (now >= p->deadline) {
                p->answered = true;
                late.emplace_back(p->owner, std::exchange(p->done, nullptr));
            } else {
                next = std::min(next, p->deadline);
            }
        }
        if (!late.empty()) {
            lock.unlock();
            for (auto& [owner, tell] : late)
                zx::msg::postCall(owner, [shared, tell = std::move(tell)] {
                    if (stoppedNow(*shared)) return;
                    Next none;
                    tell(false, none);
                });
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
    std::vector<Done> untold;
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
