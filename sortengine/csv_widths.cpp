/*
 * Makes a first pass over the CSV input to find, for each auto-width key, the longest value of its
 * field. Header records are read and dropped. Each further record is split by Keys, and each
 * auto-width key's field length is compared with a running maximum. Records come through
 * TReadAhead, from a helper thread or straight from Input when none started. The reader is stopped
 * before Input is reopened, so the sorting pass sees every record again.
 */
#include "sortengine/csv_widths.h"

#include <memory>
#include <string>

#include "cmdline/fatal_error.h"
#include "recordfile/read_ahead.h"

std::vector<std::int32_t> MeasureCsvWidths(
    TQxTextFile& Input, TKeyBuilder& Keys, std::int64_t HeaderLines, bool IgnoreBlank,
    const platform::TThreadBudget& Threads,
    const std::function<void(const std::string& Line)>& Report) {
  const TSortSpecs& specs = Keys.Specs();
  std::vector<std::int32_t> widths(specs.size(), 0);
  std::int64_t recordsRead = 0;
  std::int64_t lastReported = 0;
  const std::string crlf = "\r\n";
  auto report = [&Report](const std::string& Line) {
    if (Report) Report(Line);
  };

  report("CSV: analyzing max. width of columns to be sorted (header lines excluded)...");
  for (std::int64_t i = 0; i < HeaderLines; ++i) {
    if (Input.EndOfFile()) break;
    Input.ReadRecordView();
  }
  // The file is read and split on a thread of its own while this one
  // splits the records into fields.
  std::unique_ptr<TReadAhead> ahead = Threads.AllowsHelpers() ? TReadAhead::Start(Input) : nullptr;
  std::string_view record;
  while (TReadAhead::Next(ahead.get(), Input, record)) {
    ++recordsRead;
    const std::int64_t lineNumber = recordsRead + HeaderLines;
    if (IgnoreBlank && Keys.IsBlank(record)) continue;
    const std::vector<std::string_view>* fields;
    try {
      // A parse error stops the job, naming the error text, its column and the line.
      fields = &Keys.SplitFields(record);
    } catch (const TCsvError&) {
      FatalError("Error Parsing CSV record: " + CsvErrorText + crlf + "Column " +
                 std::to_string(CsvErrorPos) + " in line " + std::to_string(lineNumber) + ":" +
                 crlf + std::string(record));
    }
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const TSortFieldSpec& spec = specs[i];
      if (!spec.AutoWidth) continue;
      // CsvField is 1-based: field 3 reads index 2, and a record with only two fields stops the
      // job.
      if (spec.CsvField < 1 || static_cast<std::size_t>(spec.CsvField) > fields->size())
        FatalError("not enough fields; field " + std::to_string(spec.CsvField) +
                   " not present in line " + std::to_string(lineNumber) + crlf +
                   std::string(record));
      const auto width =
          static_cast<std::int64_t>((*fields)[static_cast<std::size_t>(spec.CsvField) - 1].size());
      if (width > widths[i]) widths[i] = static_cast<std::int32_t>(width);
    }
    // lastReported lets the closing count be skipped when it was just shown: 2500 records give
    // lines at 1000, 2000 and then 2500.
    if (Report && recordsRead % 1000 == 0) {
      lastReported = recordsRead;
      Report(std::to_string(recordsRead) + " record(s) analyzed.");
    }
  }
  // The helper is ended before OpenRead rewinds Input, so nothing reads the file while it is
  // reopened.
  ahead.reset();
  Input.OpenRead();
  if (Report && recordsRead != lastReported)
    Report(std::to_string(recordsRead) + " record(s) analyzed.");
  report("Analyzing CSV file finished.");
  return widths;
}
