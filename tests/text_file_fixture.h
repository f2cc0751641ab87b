// What the tests of TQxTextFile share: expected messages, a reader of a
// whole file, and the fixture with a file of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recordfile/read_ahead.h"
#include "recordfile/text_file.h"
#include "recordfile/write_behind.h"
#include "tests/os_support.h"
#include "tests/test_support.h"
#include "tests/text_file_model.h"

namespace {

using Records = std::vector<std::string>;
using testing_support::kInvalidLength;
using testing_support::kNotText;
using testing_support::kReadPastEnd;
using testing_support::kRecordTooLarge;
using testing_support::ReadResult;
using testing_support::SystemError;
using testing_support::SystemErrorText;

const std::string kEof = "\x1a";
const std::string kLineTooLarge = "Line too large (exceeds buffer size)";

// Bytes made readable: control bytes by name, long runs counted.
std::string Show(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t run = 1;
    while (i + run < bytes.size() && bytes[i + run] == bytes[i]) ++run;
    const char c = bytes[i];
    std::string one = c == '\r'   ? "<CR>"
                      : c == '\n' ? "<LF>"
                      : c == 26   ? "<26>"
                                  : std::string(1, c);
    if (run > 3) {
      out += one + "{" + std::to_string(run) + "}";
    } else {
      for (std::size_t k = 0; k < run; ++k) out += one;
    }
    i += run;
  }
  return out;
}

std::string Show(const ReadResult& r) {
  std::string out;
  for (const auto& rec : r.records) {
    out += '[';
    out += Show(rec);
    out += ']';
  }
  if (!r.error.empty()) out += " error: " + r.error;
  return out;
}

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// A read error's message as the record file raises it for the file `name`:
// the message, then the file on a line of its own.
std::string Named(const std::string& message, const std::string& name) {
  return message + "\r\nFile: \"" + name + "\"";
}

// `message` without the line that names the file `name`, so that cases
// can state the first line alone.
std::string WithoutFileLine(const std::string& message, const std::string& name) {
  const std::string line = "\r\nFile: \"" + name + "\"";
  if (message.size() >= line.size() &&
      message.compare(message.size() - line.size(), line.size(), line) == 0)
    return message.substr(0, message.size() - line.size());
  return message;
}

// The message of the `Error` raised by `f`, or a note that none came.
template <typename Error, typename F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

class TextFileTest : public ::testing::Test {
 protected:
  // Reads the whole file, alternating the two read calls. At the end a
  // further read must raise "Read past end of file".
  ReadResult ReadFileRecords(const std::string& name, std::int64_t recordLength,
                             std::int64_t bufferSize, bool applyEofMarker,
                             bool ownCrLfRecords = false) {
    TQxTextFile file;
    file.Prepare(name, recordLength, bufferSize, applyEofMarker);
    if (ownCrLfRecords) file.ExpectOwnCrLfRecords();
    file.OpenRead();
    ReadResult result;
    try {
      std::string record;
      // Bounded, so that a read that consumes nothing cannot loop forever.
      for (std::int64_t i = 0; !file.EndOfFile() && i <= file.GetFileSize(); ++i) {
        if (i % 2 == 0) {
          result.records.emplace_back(file.ReadRecordView());
        } else {
          file.ReadRecord(record);
          result.records.push_back(record);
        }
      }
      if (!file.EndOfFile()) {
        result.error = "(no progress)";
      } else if (MessageOf<TQxIOError>([&] { file.ReadRecordView(); }) !=
                 Named(kReadPastEnd, name)) {
        result.error = "(no read-past-end error at the end)";
      }
    } catch (const TQxIOError& e) {
      result.error = WithoutFileLine(e.what(), name);
    }
    return result;
  }

  ReadResult Read(const std::string& bytes, std::int64_t recordLength = 0,
                  std::int64_t bufferSize = 255, bool applyEofMarker = true) {
    testing_support::WriteFile(path_, bytes);
    return ReadFileRecords(path_, recordLength, bufferSize, applyEofMarker);
  }

  testing_support::TempDir dir_;
  std::string path_ = dir_.File("data.txt");
};

}  // namespace
