// The CSV pass that measures automatic key widths: before the first key is
// built, the widest value of each auto-width key's field over the whole
// input, so that every record's part of the key can be padded to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "recordfile/text_file.h"
#include "sortengine/sort_keys.h"

// Reads Input (open for reading, at its first record) to the end, skipping
// HeaderLines records and, under /B (IgnoreBlank), blank records, splits
// each record as Keys does, and returns one width per key of Keys.Specs():
// for a key with AutoWidth the greatest length of its field's value, for
// the others 0. Input is open at its first record again on return.
// Where Threads allows a helper, the input is read on it meanwhile.
// Progress lines go to Report when it is set. A record that cannot be
// split or lacks a key's field stops the job through FatalError.
std::vector<std::int32_t> MeasureCsvWidths(
    TQxTextFile& Input, TKeyBuilder& Keys, std::int64_t HeaderLines, bool IgnoreBlank,
    const platform::TThreadBudget& Threads,
    const std::function<void(const std::string& Line)>& Report);
