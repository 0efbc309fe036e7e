// Files that ReadFile/WriteFile reach: pipe ends and device files.
//
// Rules:
//  - Every object a file handle stands for derives from FileObject; the
//    Windows-style calls of pipe.h (ReadFile, WriteFile,
//    GetOverlappedResult, CancelIoEx, FlushFileBuffers) dispatch to it.
//  - CreateFile opens pipe names itself; any other name goes to the opener
//    registered for its prefix (compared without case), e.g. the USB
//    layer's device paths.
//  - BlockingFile turns a device's blocking, cancellable transfers into
//    overlapped I/O: transfers run one at a time, in order, on the object's
//    own thread, and complete the OVERLAPPED (Internal = error,
//    InternalHigh = bytes) and set its event; without FILE_FLAG_OVERLAPPED
//    they run on the caller's thread. CancelIoEx stops the running transfer
//    and drops queued ones with ERROR_OPERATION_ABORTED.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pipe/pipe.h"

namespace zx::pipe {

class FileObject : public msg::KernelObject {
public:
    virtual BOOL read(void* buffer, DWORD len, DWORD* done, OVERLAPPED* ov) = 0;
    virtual BOOL write(const void* buffer, DWORD len, DWORD* done, OVERLAPPED* ov) = 0;
    virtual BOOL overlappedResult(OVERLAPPED* ov, DWORD* done, BOOL wait) = 0;
    virtual BOOL cancel(OVERLAPPED* ov) = 0;
    virtual BOOL flush() = 0;
};

using FileOpener = std::function<HANDLE(const std::string& name, DWORD access, DWORD flags)>;
void registerFileOpener(const std::string& prefix, FileOpener opener);

class BlockingFile : public FileObject {
public:
    explicit BlockingFile(bool overlapped) : overlapped_(overlapped) {}
    ~BlockingFile() override;

    BOOL read(void* buffer, DWORD len, DWORD* done, OVERLAPPED* ov) override;
    BOOL write(const void* buffer, DWORD len, DWORD* done, OVERLAPPED* ov) override;
    BOOL overlappedResult(OVERLAPPED* ov, DWORD* done, BOOL wait) override;
    BOOL cancel(OVERLAPPED* ov) override;
    BOOL flush() override { return TRUE; }
    void closed() override;

protected:
    // One blocking transfer: 0 or a Windows error, *done the bytes moved.
    // It returns soon (ERROR_OPERATION_ABORTED) once cancelled turns true.
    virtual DWORD transferNow(bool isRead, uint8_t* buffer, DWORD len, DWORD* done,
                              const std::atomic<bool>& cancelled) = 0;
    // Stops the worker; a derived class calls it first in its destructor.
    void stopWorker();

private:
    struct Op {
        bool isRead;
        uint8_t* buffer;
        DWORD len;
        OVERLAPPED* ov;
        msg::KernelObject* event;
    };
    BOOL start(bool isRead, uint8_t* buffer, DWORD len, DWORD* done, OVERLAPPED* ov);
    void finish(const Op& op, DWORD err, DWORD done);
    void run();

    bool overlapped_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Op> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::atomic<bool> cancelled_{false};
    std::thread worker_;
};

}  // namespace zx::pipe
