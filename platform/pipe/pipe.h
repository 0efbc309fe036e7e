// Named pipes between processes, on Unix-domain stream sockets.
//
// Rules:
//  - "\\.\PIPE\NAME" is the socket <pipe folder>/name (the name compared
//    without case, so it is kept in lower case). The pipe folder is the
//    root's run/pipe, or the folder that ZORVEX_PIPE_DIR names, so that two
//    processes with different machine roots can share a pipe pair.
//  - Byte mode only. The side that creates the pipe (CreateNamedPipe)
//    listens; the side that opens it (CreateFile) connects. Several
//    instances of one name in a process share one listening socket; a
//    client is taken by whichever instance first needs one.
//  - A server instance is listening until a client connects. Reading or
//    writing it takes a waiting client at once; with none it fails with
//    ERROR_PIPE_LISTENING (536), it never waits for one. ConnectNamedPipe
//    waits for (or, overlapped, pends on) a client; ERROR_PIPE_CONNECTED
//    when one had already come. DisconnectNamedPipe drops the client (its
//    reads then end with ERROR_BROKEN_PIPE, its writes with ERROR_NO_DATA)
//    and the instance answers ERROR_PIPE_NOT_CONNECTED (233) until
//    ConnectNamedPipe listens again.
//  - A peer that closed its end (or died) is a broken pipe: reads fail with
//    ERROR_BROKEN_PIPE (109), writes with ERROR_NO_DATA (232).
//  - Overlapped I/O (handles opened with FILE_FLAG_OVERLAPPED and an
//    OVERLAPPED with an event): a call that completes at once answers TRUE
//    and sets the event; otherwise FALSE with ERROR_IO_PENDING (997), the
//    event is reset and set when the transfer ends (Internal holds the
//    error, InternalHigh the byte count; GetOverlappedResult reads them).
//    An overlapped write completes when all its bytes are sent.
//  - Every wait is cancellable: CancelIoEx (from any thread) ends pending
//    and blocked transfers of the handle with ERROR_OPERATION_ABORTED (995).
//    Closing a handle cancels its transfers.
//  - FlushFileBuffers waits until the peer has read everything written
//    (ERROR_BROKEN_PIPE when it leaves first).
//  - CreateFile here opens pipes only; any other path answers
//    ERROR_FILE_NOT_FOUND. A pipe with no listener answers
//    ERROR_FILE_NOT_FOUND; more instances than the first CreateNamedPipe of
//    a name allowed answer ERROR_PIPE_BUSY.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/msg/handle.h"

using ULONG_PTR = uintptr_t;

struct OVERLAPPED {
    ULONG_PTR Internal;      // error code of the transfer (ERROR_IO_PENDING while it runs)
    ULONG_PTR InternalHigh;  // bytes transferred
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};

constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD PIPE_TYPE_BYTE = 0x0;
constexpr DWORD PIPE_READMODE_BYTE = 0x0;
constexpr DWORD PIPE_WAIT = 0x0;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD OPEN_EXISTING = 3;

HANDLE CreateNamedPipe(const char* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                       DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeoutMs,
                       void* securityAttributes);
BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);
HANDLE CreateFile(const char* name, DWORD access, DWORD shareMode, void* securityAttributes,
                  DWORD creation, DWORD flags, HANDLE templateFile);
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped);
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
BOOL CancelIo(HANDLE file);
// overlapped null: every transfer of the handle.
BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped);
BOOL FlushFileBuffers(HANDLE file);

namespace zx::pipe {

// The folder of the pipes (ZORVEX_PIPE_DIR, else <root>/run/pipe), made
// when missing.
std::string pipeDir();
// The socket path of a pipe name ("\\.\PIPE\NAME"); empty when the name is
// no pipe name.
std::string pipePath(std::string_view name);

}  // namespace zx::pipe
