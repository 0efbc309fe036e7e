// Sequence files: one SQLite file per sequence, holding its header, its
// settings (bracket type, column layout, processing mode, tray
// configuration, user and extra labels) and its rows.
//
// Rules:
//  1. The path constructor reads an existing file (readOnly non-zero: the
//     file is opened for reading only); when no file of that name exists
//     the sequence starts empty and new (newFile 1). The default
//     constructor makes a new sequence without a file name.
//  2. SaveToDisk writes the whole sequence in one transaction (the file is
//     either the old or the new sequence) and answers 0 when it cannot:
//     no file name, opened read-only, a file that is no sequence, or a
//     failed write. The header's changer id and change time are stamped.
//  3. A sequence holds at most kMaxSeqRows rows; 5 user texts and labels,
//     15 extra texts and labels, 21 columns. Everything read from a file is
//     bounded again.
//  4. Rows(n) keeps the first rows and appends default rows (numbered by
//     position from 1).
//  5. Destroying a sequence whose save flag is set saves it.
//  6. A save that did not finish (its process killed) leaves the file with
//     the rollback journal of its transaction. Any open reads the last
//     committed sequence: a read-write open rolls the file back, a
//     read-only open leaves the file and its journal as they are and reads
//     a private copy of both, rolled back.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"

namespace hostfile {

constexpr int kMaxSeqRows = 10000;
constexpr int kSeqUserFields = 5;
constexpr int kSeqExtraFields = 15;
constexpr int kSeqColumns = 21;

class CSequenceInfo {
public:
    int32_t bracketType = 0;
    int32_t columnConfig = 0;
    int32_t processingMode = 0;

    short ColumnWidth(int i) const { return inColumns(i) ? widths_[static_cast<size_t>(i)] : 0; }
    void ColumnWidth(short width, int i) {
        if (inColumns(i)) widths_[static_cast<size_t>(i)] = width;
    }
    short TypeToColumnPosition(int i) const { return inColumns(i) ? positions_[static_cast<size_t>(i)] : 0; }
    void TypeToColumnPosition(short position, int i) {
        if (inColumns(i)) positions_[static_cast<size_t>(i)] = position;
    }
    void UserLabel(const std::string& text, int i) {
        if (i >= 0 && i < kSeqUserFields) labels_[static_cast<size_t>(i)] = text;
    }
    void UserLabelEx(const std::string& text, int i) {
        if (i >= 0 && i < kSeqExtraFields) labelsEx_[static_cast<size_t>(i)] = text;
    }

private:
    friend class CSequence;
    static bool inColumns(int i) { return i >= 0 && i < kSeqColumns; }
    std::array<short, kSeqColumns> widths_{};
    std::array<short, kSeqColumns> positions_{};
    std::array<std::string, kSeqUserFields> labels_;
    std::array<std::string, kSeqExtraFields> labelsEx_;
};

class CSequence : public CBaseIO {
public:
    CSequence();
    CSequence(const std::string& path, int readOnly, int);
    ~CSequence() override;
    CSequence(const CSequence&) = delete;
    CSequence& operator=(const CSequence&) = delete;

    using CBaseIO::FileName;
    // Gives the sequence a (new) file name; nothing is written.
    void FileName(const std::string& path) { fileName_ = path; }
    CHeader& Header() { return header_; }
    CSequenceInfo& Info() { return info_; }

    int Rows() const { return static_cast<int>(rows_.size()); }
    // Rule 4; a count outside 0 to kMaxSeqRows is refused (false).
    bool Rows(int n);
    // The row at that index (0 to Rows() - 1), else null.
    CSeqRow* SeqRow(int i);

    std::string UserLabel(int i) const;
    std::string UserLabelEx(int i) const;
    const std::string& TrayConfiguration() const { return tray_; }
    void TrayConfiguration(const std::string& text) { tray_ = text; }

    // Rule 2.
    int SaveToDisk();

private:
    void load();
    void read(const std::string& path, bool readOnly);
    bool readOnly_ = false;
    CHeader header_;
    CSequenceInfo info_;
    std::string tray_;
    std::vector<CSeqRow> rows_;
};

}  // namespace hostfile
