// Generic data records of the host file library (status log, tune data,
// trailer extra): a header lists the fields, one record holds their values
// one after the other in header order, each taking its size in bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hostbridge/MbsTypes.h"

struct CGenericDataItem {
    std::string label;
    MBS_DataTypes dataType = MBS_DataTypes_NULL;
    uint32_t size = 0;        // bytes
    int32_t precision = 0;    // decimals of a real, or the length of a text
    bool scientific = false;  // reals in exponent form
};

class CGenericDataHeader {
public:
    void Add(CGenericDataItem item) { items_.push_back(std::move(item)); }
    int NumFields() const { return static_cast<int>(items_.size()); }
    const CGenericDataItem& operator[](int i) const { return items_.at(static_cast<size_t>(i)); }
    // Byte offset of field i in a record.
    uint32_t ItemBufferOffset(int i) const {
        uint32_t off = 0;
        for (int k = 0; k < i && k < NumFields(); ++k) off += items_[static_cast<size_t>(k)].size;
        return off;
    }
    uint32_t RecordSize() const { return ItemBufferOffset(NumFields()); }

private:
    std::vector<CGenericDataItem> items_;
};
