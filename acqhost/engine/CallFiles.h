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
// (done(false)), and what the piece does after is no one's: once the disk
// lets it go, its thread takes back what it made (takeBack). A piece done
// in time is told so (done(true)), posted to the queue of the thread that
// started it (platform/msg), and its thread waits for what that thread
// makes of it (Next): more work of the same call, told the same way and
// within the same bound (a file written beside its target put in the
// target's place), or its end, with the last work the call leaves (what
// the target held before goes). A piece its caller says neither of, one
// stopped, and one told late end with their takeBack. Each piece's work is
// told once, in time or late.
//
// Whose calls a piece is for: a client key that the caller never gives
// another client (over the bus the key of the client's process; 0 for the
// server's own work). Each client has a share of calls in hand at once
// (started and not yet answered: told late, or ended by its caller): past
// it that client's next start is refused, and no other client's. A piece
// told late counts against nobody's share any more, though the disk may
// keep its thread.
//
// The threads that pieces keep, told or not, are bounded too, so that a
// disk that never lets go cannot exhaust the process; and so that no
// number of other clients, alive or ended, refuses the calls of the host
// that holds the instrument, the bound is kept in rooms. The caller says
// whether a start is the holder's: the holding its client's call is in (as
// the engine knows the host's session; kNoHolding for any other). The
// holding's pieces have a room of their own (kRoom: its share in hand, and
// as many answered late that the disk keeps), and so has the server's own
// work (client 0); the pieces of every other client share the others'
// bound (kOthers, far beyond what a few clients on a slow disk reach). A
// full room or bound refuses only the starts that would go into it, each
// with its own reason. Once a holding has come after another, the pieces
// the disk still keeps of the one before count among the others' (they are
// no holder's any more); whatever comes, the process keeps at most
// kMostThreads (the others' bound and the two rooms), past which every
// start is refused.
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
    struct Piece;
    struct Shared;

  public:
    // A client's calls in hand at once.
    static constexpr size_t kShare = 8;
    // Threads of the pieces of the clients that do not hold the instrument
    // at once, answered or not.
    static constexpr size_t kOthers = 1024;
    // Threads of the holding's pieces at once, answered or not, and of the
    // server's own.
    static constexpr size_t kRoom = 2 * kShare;
    // Threads of pieces at once, whoever they are for.
    static constexpr size_t kMostThreads = kOthers + 2 * kRoom;
    static constexpr uint32_t kBoundMs = 60000;

    using Client = uint64_t;
    // The holding a holder's call is in (over the bus the identity of the
    // virtual instrument that owns the host's session); never 0.
    using Holding = uint64_t;
    static constexpr Holding kNoHolding = 0;
    // Why a start was refused (kNone: it was not): its client's share, the
    // others' bound, its room (the holding's or the server's own), the
    // process's bound, no thread, stopped.
    enum class Refusal { kNone, kShare, kOthers, kRoom, kThreads, kNoThread, kStopped };

    class Next;
    using Done = std::function<void(bool inTime, Next& next)>;

    // What the starting thread makes of a piece told in time, within done
    // (a piece told late takes nothing of it).
    class Next {
      public:
        // More work on the piece's thread, told as the first was; the
        // piece's bound still counts from its start.
        void Then(std::function<void()> work, Done done);
        // The call is answered: the piece ends with last on its thread, and
        // counts against its client's share no more.
        void End(std::function<void()> last = {});

      private:
        friend class CCallFiles;
        Next() = default;
        Next(std::shared_ptr<Shared> shared, std::shared_ptr<Piece> piece, uint64_t told)
            : m_pShared(std::move(shared)), m_pPiece(std::move(piece)), m_nTold(told) {}
        // The word on the piece's told work, once: false when it was said
        // already, or the piece no longer waits for it (stopped, or gone on).
        bool say(int word, std::function<void()> work, Done done);
        std::shared_ptr<Shared> m_pShared;
        std::shared_ptr<Piece> m_pPiece;
        uint64_t m_nTold = 0;
    };

    explicit CCallFiles(uint32_t boundMs = kBoundMs, size_t share = kShare, size_t others = kOthers,
                        size_t room = kRoom);
    // Stops, waiting for the pieces in hand a few seconds at most.
    ~CCallFiles();
    CCallFiles(const CCallFiles&) = delete;
    CCallFiles& operator=(const CCallFiles&) = delete;

    uint32_t BoundMs() const { return m_nBoundMs; }
    size_t Share() const { return m_nShare; }
    size_t Others() const { return m_nOthers; }
    size_t Room() const { return m_nRoom; }
    size_t MostThreads() const { return m_nOthers + 2 * m_nRoom; }
    // Starts work for client on a thread of its own; done is posted to the
    // calling thread's queue once for it (see above); takeBack (may be
    // empty) is what the piece's thread does when the call is not answered
    // done. holding: the holding the call is the holder's in, or
    // kNoHolding. kNone, or why nothing was started: the client has its
    // share of calls in hand, the pieces of the others (of a call not the
    // holder's) or of its room keep their threads, the process keeps
    // MostThreads, no thread can be had, or the work has been stopped.
    Refusal Start(Client client, Holding holding, std::function<void()> work, std::function<void()> takeBack,
                  Done done);
    // The threads that pieces keep (started and not ended, told or not).
    size_t InHand();
    // The client's calls in hand (started and not yet answered).
    size_t InHand(Client client);
    // Tells nothing more of the pieces in hand (the waiting ones take back
    // what they made) and waits up to waitMs for them to end; true when
    // they all did. Those a disk still holds are left to end by themselves
    // (their outcome is no one's). Later starts start anew.
    bool Stop(uint32_t waitMs);

  private:
    // What the pieces' threads share with this object: a piece the disk
    // holds may end after it has gone.
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::list<std::shared_ptr<Piece>> pieces;
        Holding holding = kNoHolding;  // the last holding a start was in
        bool stopped = false;
    };
    static void run(std::shared_ptr<Shared> shared, std::shared_ptr<Piece> piece);
    static void watch(std::shared_ptr<Shared> shared);
    static void reap(Shared& shared);  // with its lock held: joins the ended pieces
    static bool stoppedNow(Shared& shared);  // a tell posted before a stop tells nothing

    const uint32_t m_nBoundMs;
    const size_t m_nShare;
    const size_t m_nOthers;
    const size_t m_nRoom;
    std::shared_ptr<Shared> m_pShared;
    std::thread m_Watch;  // tells the pieces the disk holds past their bound
};
