// The file work of the server's calls: a host's method validation (its
// method file, the tune file it names), a tune file imported or exported,
// the default tune file a method is made from. The thread that serves the
// calls never waits for a disk: each piece of work runs on a thread of its
// own, so that neither that thread nor another call's file waits for it,
// and the call is answered from what it did, on the thread that started
// it, between the other calls (over the bus the call is answered then).
//
// A piece has a bound of its own, counted from its start: when the disk
// has held it past the bound, the call is answered with the disk's reason
// (done(false)), and what the piece does after is no one's. Each piece is
// told once, done(true) or done(false), posted to the queue of the thread
// that started it (platform/msg). At most kMostAtOnce pieces are in hand
// at once (those a stalled disk holds among them): past that a start is
// refused, and the caller answers so at once.
//
// The work touches only what it owns (its own files' object): no lock of
// the engine, nothing of the method holder's.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/wintypes.h"

class CCallFiles {
  public:
    static constexpr size_t kMostAtOnce = 16;
    static constexpr uint32_t kBoundMs = 60000;

    explicit CCallFiles(uint32_t boundMs = kBoundMs);
    // Stops, waiting for the pieces in hand a few seconds at most.
    ~CCallFiles();
    CCallFiles(const CCallFiles&) = delete;
    CCallFiles& operator=(const CCallFiles&) = delete;

    uint32_t BoundMs() const { return m_nBoundMs; }
    // Starts work on a thread of its own; done(inTime) is posted to the
    // calling thread's queue once. False, with nothing started, when
    // kMostAtOnce pieces are in hand, the calling thread has no queue, or
    // the work has been stopped.
    bool Start(std::function<void()> work, std::function<void(bool inTime)> done);
    // The pieces in hand (started and not ended, told or not).
    size_t InHand();
    // Tells nothing more of the pieces in hand and waits up to waitMs for
    // them to end; true when they all did. Those a disk still holds are
    // left to end by themselves (their outcome is no one's). Later starts
    // start anew.
    bool Stop(uint32_t waitMs);

  private:
    struct Piece;
    // What the pieces' threads share with this object: a piece the disk
    // holds may end after it has gone.
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::list<std::shared_ptr<Piece>> pieces;
        bool stopped = false;
    };
    static void watch(std::shared_ptr<Shared> shared);
    static void reap(Shared& shared);  // with its lock held: joins the ended pieces

    const uint32_t m_nBoundMs;
    std::shared_ptr<Shared> m_pShared;
    std::thread m_Watch;  // tells the pieces the disk holds past their bound
};
