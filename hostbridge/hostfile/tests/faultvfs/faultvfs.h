// A file layer for the raw store's tests: SQLite's default layer wrapped
// and registered in its place (as the default) when the library is loaded,
// so that a test plays a full or failing disk under the real store.
//
// Linked into a test program, the program sets it with the functions
// below. Loaded into another program (LD_PRELOAD=libzx_test_faultvfs.so),
// it takes its setting from that program's environment:
//   ZORVEX_TEST_DISK_BYTES=N  N bytes in all reach the process's raw files,
//                             and every write after them is refused as a
//                             full disk refuses it (ENOSPC, SQLite's
//                             "full").
//   ZORVEX_TEST_FULL_FILES_WHEN=PATH  while a file of that name is there,
//                             the raw files themselves (not their logs and
//                             journals) take no more bytes: the disk fills
//                             under the copy of a log into its file when
//                             the test puts the file there.
//   ZORVEX_TEST_HOLD_CREATION=PATH  the process's first creation of a raw
//                             file is held before its commit is on the
//                             disk (at the first sync of its building
//                             file's journal): the file PATH is made
//                             (holding the process's pid), and the
//                             process waits there (120 s at most) for the
//                             test to kill it, or to remove PATH (the
//                             creation goes on).
//   ZORVEX_TEST_HOLD_WRITES=PATH  while a file of that name is there, every
//                             write to a raw file (its log, the file
//                             itself) waits, as on a disk that has
//                             stalled: the first write held makes
//                             PATH.held (holding the process's pid), which
//                             goes once the test has removed PATH and the
//                             writes held have gone on (each waits 600 s
//                             at most).
//   ZORVEX_TEST_HOLD_FILE_SYNCS=PATH  while a file of that name is there,
//                             every sync of a raw file itself (not of its
//                             log or journal, nor of a file being created)
//                             waits, as on a disk whose syncs hang: the
//                             log takes the commits meanwhile, and the
//                             copy of the log into the file, which the
//                             close of the file waits for, stays held. The
//                             first sync held makes PATH.held (holding the
//                             process's pid), which goes once the test has
//                             removed PATH and the syncs held have gone on
//                             (each waits 600 s at most).
//   ZORVEX_TEST_FAIL_CREATION=N  every creation of a raw file's database
//                             (an open that may create it) fails as the
//                             system refuses it, with the error number N
//                             (EIO, ENOSPC, ...).
// The budgets apply to raw files alone (files whose names hold ".raw":
// the raw files, their logs and journals, a file being created), not to
// the other SQLite files of a program (its settings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
// Bytes that may still be written in all; -1 for no limit (the start).
void zxFaultVfsSetDiskBytes(long long bytes);
// The same for the database files alone (not their logs and journals), as
// a disk fills under the copy of a log into its file.
void zxFaultVfsSetFileBytes(long long bytes);
// From now on every sync fails as a failing disk fails it (EIO), or none.
void zxFaultVfsFailSyncs(int on);
// The process's next creation of a raw file is held as
// ZORVEX_TEST_HOLD_CREATION holds it, the file at marker made there (null:
// none held).
void zxFaultVfsHoldCreation(const char* marker);
// From now on the writes to raw files wait while a file at marker is there,
// as ZORVEX_TEST_HOLD_WRITES makes them wait (null: none waits).
void zxFaultVfsHoldWrites(const char* marker);
// From now on the syncs of raw files themselves wait while a file at marker
// is there, as ZORVEX_TEST_HOLD_FILE_SYNCS makes them wait (null: none
// waits).
void zxFaultVfsHoldFileSyncs(const char* marker);
// From now on every creation of a raw file's database fails with the
// system's error number given, as ZORVEX_TEST_FAIL_CREATION makes it fail
// (0: none fails).
void zxFaultVfsFailCreations(int systemError);
// The bytes written to logs ("-wal" files) so far.
long long zxFaultVfsLogBytes();
// The bytes of those not yet on the disk: written to a log and not
// covered by a sync of a log that began after the write had ended (so
// counted while a sync runs). One log at a time is meant.
long long zxFaultVfsUnsyncedLogBytes();
// From now on every sync of a raw file (its log or the file itself) takes
// the time a disk of that many bytes a second needs for the bytes written
// to the file since its last sync, as a slow or busy disk's; 0 for the
// disk's own time alone.
void zxFaultVfsSetDiskRate(long long bytesPerSecond);
// The bytes written to raw files (not their logs) by connections of this
// process that held the write lock of their log meanwhile: copies of the
// log into the file made by whatever held the writer off.
long long zxFaultVfsBytesCopiedUnderWriteLock();
// The syncs of a log ("-wal" file) so far, each as the time it ended, in
// microseconds of the steady clock; at most the last `max`.
int zxFaultVfsLogSyncTimes(int64_t* out, int max);
}

namespace faultvfs {
// The steady clock in microseconds, as the log sync times are given.
int64_t nowMicros();
inline std::vector<int64_t> logSyncTimes() {
    std::vector<int64_t> out(4096);
    out.resize(static_cast<size_t>(zxFaultVfsLogSyncTimes(out.data(), static_cast<int>(out.size()))));
    return out;
}
}  // namespace faultvfs
