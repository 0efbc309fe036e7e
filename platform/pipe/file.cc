/*
 * Keeps overlapped requests in a queue guarded by m_ and completes them from a worker thread that
 * start creates with the first request. The Internal field of each OVERLAPPED is the meeting
 * point: start sets it to ERROR_IO_PENDING, finish replaces that with the outcome, and
 * overlappedResult sleeps on cv_ until it changes. The same cv_ wakes the worker, so notifications
 * go to all waiters. After stopWorker, start refuses further overlapped requests.
 */
#include "platform/pipe/file.h"

namespace zx::pipe {

BlockingFile::~BlockingFile() { stopWorker(); }

void BlockingFile::closed() {
    cancel(nullptr);
    stopWorker();
}

// Moves the thread out under the lock but joins it unlocked, because run needs m_ to see stopping_
// and finish needs it to store a result. The destructor calls this again after closed; it then
// finds no thread and an empty queue.
void BlockingFile::stopWorker() {
    std::thread t;
    {
        std::lock_guard lk(m_);
        stopping_ = true;
        cancelled_ = true;
        t = std::move(worker_);
    }
    cv_.notify_all();
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
    std::deque<Op> rest;
    {
        std::lock_guard lk(m_);
        rest.swap(queue_);
    }
    for (auto& op : rest) finish(op, ERROR_OPERATION_ABORTED, 0);
}

BOOL BlockingFile::read(void* buffer, DWORD len, DWORD* done, OVERLAPPED* ov) {
    return start(true, static_cast<uint8_t*>(buffer), len, done, ov);
}

BOOL BlockingFile::write(const void* buffer, DWORD len, DWORD* done, OVERLAPPED* ov) {
    return start(false, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), len, done, ov);
}

BOOL BlockingFile::start(bool isRead, uint8_t* buffer, DWORD len, DWORD* done, OVERLAPPED* ov) {
    if (done) *done = 0;
    if (!(ov && overlapped_)) {
        cancelled_ = false;
        DWORD n = 0;
        const DWORD err = transferNow(isRead, buffer, len, &n, cancelled_);
        if (done) *done = n;
        if (ov) {
            ov->Internal = err;
            ov->InternalHigh = n;
        }
        SetLastError(err);
        return err ? FALSE : TRUE;
    }
    msg::KernelObject* ev = ov->hEvent ? msg::lookup(ov->hEvent) : nullptr;
    // The event is cleared before the request is queued; cleared later, it could wipe out the
    // signal of a transfer the worker had already finished.
    if (auto* e = dynamic_cast<msg::Event*>(ev)) e->reset();
    {
        std::lock_guard lk(m_);
        if (stopping_) {
            if (ev) ev->release();
            SetLastError(ERROR_OPERATION_ABORTED);
            return FALSE;
        }
        ov->Internal = ERROR_IO_PENDING;
        ov->InternalHigh = 0;
        queue_.push_back(Op{isRead, buffer, len, ov, ev});
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

// Stores the result before signalling, so a thread woken by the event reads final values. Takes m_
// itself, so callers must not hold it; the release gives back the event reference kept in the Op.
void BlockingFile::finish(const Op& op, DWORD err, DWORD done) {
    {
        std::lock_guard lk(m_);
        op.ov->Internal = err;
        op.ov->InternalHigh = done;
    }
    if (op.event) {
        if (auto* e = dynamic_cast<msg::Event*>(op.event)) e->set();
        op.event->release();
    }
    cv_.notify_all();
}

void BlockingFile::run() {
    std::unique_lock lk(m_);
    for (;;) {
        cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Op op = queue_.front();
        queue_.pop_front();
        busy_ = true;
        cancelled_ = false;
        lk.unlock();
        DWORD n = 0;
        const DWORD err = transferNow(op.isRead, op.buffer, op.len, &n, cancelled_);
        finish(op, err, n);
        lk.lock();
        busy_ = false;
    }
}

BOOL BlockingFile::overlappedResult(OVERLAPPED* ov, DWORD* done, BOOL wait) {
    std::unique_lock lk(m_);
    if (ov->Internal == ERROR_IO_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        cv_.wait(lk, [&] { return ov->Internal != ERROR_IO_PENDING; });
    }
    if (done) *done = static_cast<DWORD>(ov->InternalHigh);
    if (ov->Internal) {
        SetLastError(static_cast<DWORD>(ov->Internal));
        return FALSE;
    }
    return TRUE;
}

BOOL BlockingFile::cancel(OVERLAPPED* ov) {
    std::deque<Op> dropped;
    bool running;
    {
        std::lock_guard lk(m_);
        // A null ov matches every queued request. Matches are collected here and finished after
        // the lock is dropped, since finish locks m_.
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (!ov || it->ov == ov) {
                dropped.push_back(*it);
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        running = busy_;
    }
    // The running transfer is stopped too (it is the only one in flight).
    cancelled_ = true;
    for (auto& op : dropped) finish(op, ERROR_OPERATION_ABORTED, 0);
    if (dropped.empty() && !running) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

}  // namespace zx::pipe
