// What the capability window shows and does, free of any toolkit: one row per capability of the
// open source (its CAP_SUPPORTEDCAPS, then the required ones it left out), and the set, reset
// and reset-all operations, each of which reads every row again, since one capability's value
// may change another's (a pixel type brings its bit depth). Each shell draws the rows and hands
// the user's choices here.
#pragma once

#include "twain/capabilities.h"

#include <string>
#include <vector>

enum class CapabilityWindowEnd { Close, Acquire };

struct CapabilityRow {
    std::string name;        // "ICAP_PIXELTYPE", marked when required and not listed
    std::string type;        // "TWTY_UINT16 in TWON_ENUMERATION"
    std::string operations;  // what MSG_QUERYSUPPORT reports, or its refusal
    std::string current;     // of MSG_GET, or its refusal
    std::string defaultValue;
    std::string allowed;
};

class CapabilityModel {
public:
    // readOnly: the source is enabled, nothing may be changed. mayAcquire: the window opened the
    // source and the client is free to acquire from it.
    CapabilityModel(bool readOnly, bool mayAcquire);

    void Refresh();

    bool ReadOnly() const { return readOnly_; }
    bool MayAcquire() const { return mayAcquire_ && !readOnly_; }
    std::size_t RowCount() const { return rows_.size(); }
    const CapabilityRow& Row(std::size_t row) const { return rows_[row]; }
    TW_UINT16 CapabilityOf(std::size_t row) const { return readings_[row].cap; }
    // The row of cap, or RowCount() when it has none.
    std::size_t RowOf(TW_UINT16 cap) const;

    // What the value box offers: the listed values of an enumeration, array or one value, as
    // FormatValue writes them; empty for a range, whose values are typed.
    std::vector<std::string> Choices(std::size_t row) const;
    // The current value as the value box shows it to start with ("" when there is none).
    std::string CurrentText(std::size_t row) const;
    bool CanChange(std::size_t row) const;

    // Each says what happened in Status() and reads every row again when it called the source.
    void SetValue(std::size_t row, const std::string& text);
    void Reset(std::size_t row);
    void ResetAll();

    // The outcome of the last operation, with the return and condition codes by name.
    const std::string& Status() const { return status_; }
    // The words under the list: the marker for required capabilities the source left out.
    static const char* Legend();

private:
    bool readOnly_;
    bool mayAcquire_;
    std::vector<capabilities::Reading> readings_;
    std::vector<CapabilityRow> rows_;
    std::string status_;
};
