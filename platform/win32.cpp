// Windows implementation of the platform layer.
//
// File names in the program are byte strings in the ANSI code page, like
// the option values, the records and the console text they are mixed with.
// A name with characters the code page lacks (Cyrillic on a Western system,
// say) cannot be spelt that way, so it is carried in a wide form: each such
// UTF-16 code unit as '|' and four upper-case hexadecimal digits, and a '|'
// of the name's own as "|007C" ("ж.txt" is "|0436.txt"). A Windows file name
// never holds '|', so the wide form cannot be a real ANSI name; a name whose
// characters are all in the code page keeps exactly its ANSI bytes.
//
// Names meet the system only here, through the wide (...W) functions: the
// arguments come in as UTF-16 and are made into program names once
// (NarrowName), and every name goes back to UTF-16 once (SystemName), as a
// \\?\ path where it is too long for the plain form. Console text shows
// the wide form as its characters (as '?' in the ANSI bytes of redirected
// output, as before); so does a record quoted in an error message that
// holds '|' and the four digits of a character outside the code page.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

// Console output in binary mode from the start: the program writes its CR
// LF line ends itself, and text mode would turn each into CR CR LF. The
// driver writes to standard error directly, so that stream too.
struct BinaryConsole {
  BinaryConsole() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
  }
} binaryConsole;

// The system's description of an error code, without the CR LF that
// FormatMessage puts at its end.
std::string SystemMessage(DWORD code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message;
  if (length != 0 && text != nullptr) message.assign(text, length);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) message.pop_back();
  if (message.empty()) message = "System error " + std::to_string(code);
  return message;
}

std::string LastErrorMessage() { return SystemMessage(GetLastError()); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Where the ANSI code page is UTF-8 it holds every character, and the
// conversion takes neither the flag nor the question about a default
// character (a lone surrogate still fails the way back).
bool AnsiIsUtf8() {
  static const bool utf8 = GetACP() == CP_UTF8;
  return utf8;
}

// Converts to the ANSI code page, only where every character is in it.
int ToAnsi(const wchar_t* wide, int size, char* bytes, int room) {
  if (AnsiIsUtf8())
    return WideCharToMultiByte(CP_ACP, 0, wide, size, bytes, room, nullptr, nullptr);
  BOOL lossy = FALSE;
  const int length =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, size, bytes, room, nullptr, &lossy);
  return lossy ? 0 : length;
}

// The ANSI bytes of one UTF-16 code unit; empty when the code page lacks it
// (the conversion would put a default or a look-alike character there).
std::string AnsiOf(wchar_t unit) {
  char bytes[8];
  const int length = ToAnsi(&unit, 1, bytes, sizeof bytes);
  if (length <= 0) return "";
  wchar_t back = 0;
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, length, &back, 1) != 1 ||
      back != unit)
    return "";
  return std::string(bytes, static_cast<std::size_t>(length));
}

// The code unit of the escape "|XXXX" at `at`, or 0 where there is none:
// only units that NarrowName writes so (outside the code page, or '|').
wchar_t EscapeAt(const std::string& name, std::size_t at) {
  if (name[at] != '|' || at + 5 > name.size()) return 0;
  unsigned value = 0;
  for (std::size_t i = at + 1; i < at + 5; ++i) {
    if (!IsHexDigit(name[i])) return 0;
    value = value * 16 + static_cast<unsigned>(name[i] <= '9' ? name[i] - '0' : name[i] - 'A' + 10);
  }
  const wchar_t unit = static_cast<wchar_t>(value);
  if (unit == L'|' || (unit != 0 && AnsiOf(unit).empty())) return unit;
  return 0;
}

std::wstring WidenAnsi(const char* bytes, std::size_t size) {
  if (size == 0) return L"";
  std::wstring wide(size, L'\0');
  const int length = MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), wide.data(),
                                         static_cast<int>(wide.size()));
  wide.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return wide;
}

// A program name (or any text holding one) in UTF-16.
std::wstring WideName(const std::string& name) {
  std::wstring wide;
  std::size_t run = 0;  // start of the bytes not yet converted
  for (std::size_t i = 0; i < name.size();) {
    // The second byte of a double-byte character is never an escape.
    if (IsDBCSLeadByte(static_cast<BYTE>(name[i])) && i + 1 < name.size()) {
      i += 2;
      continue;
    }
    const wchar_t unit = EscapeAt(name, i);
    if (unit == 0) {
      ++i;
      continue;
    }
    wide += WidenAnsi(name.data() + run, i - run);
    wide += unit;
    i += 5;
    run = i;
  }
  wide += WidenAnsi(name.data() + run, name.size() - run);
  return wide;
}

// True when `text` holds an escape that WideName would decode.
bool HoldsEscape(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The second byte of a double-byte character is never an escape.
    if (IsDBCSLeadByte(static_cast<BYTE>(text[i])) && i + 1 < text.size())
      ++i;
    else if (EscapeAt(text, i) != 0)
      return true;
  }
  return false;
}

// The program's name for a name the system gives in UTF-16. A '|' that
// starts what would read as an escape ("|0416" typed by the user) is
// written as an escape of its own, so that it stays what was typed.
std::string NarrowName(const std::wstring& wide) {
  if (wide.empty()) return "";
  const int length = ToAnsi(wide.data(), static_cast<int>(wide.size()), nullptr, 0);
  if (length > 0) {
    std::string ansi(static_cast<std::size_t>(length), '\0');
    ToAnsi(wide.data(), static_cast<int>(wide.size()), ansi.data(), length);
    if (WidenAnsi(ansi.data(), ansi.size()) == wide && !HoldsEscape(ansi)) return ansi;
  }
  std::string name;
  for (wchar_t unit : wide) {
    const std::string ansi = unit == L'|' ? std::string() : AnsiOf(unit);
    if (!ansi.empty()) {
      name += ansi;
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    const unsigned value = static_cast<unsigned>(unit);
    name += '|';
    for (int shift = 12; shift >= 0; shift -= 4) name += kHex[(value >> shift) & 0xF];
  }
  return name;
}

// Console text with each escape as the ANSI code page shows that character
// ('?' mostly): the bytes the program wrote before names came in UTF-16.
std::string AnsiText(const char* data, std::size_t size) {
  const std::string text(data, size);
  if (text.find('|') == std::string::npos) return text;
  std::string shown;
  for (std::size_t i = 0; i < text.size();) {
    const bool pair = IsDBCSLeadByte(static_cast<BYTE>(text[i])) && i + 1 < text.size();
    const wchar_t unit = pair ? 0 : EscapeAt(text, i);
    if (unit == 0) {
      const std::size_t step = pair ? 2 : 1;
      shown.append(text, i, step);
      i += step;
      continue;
    }
    char bytes[8];
    const int length =
        WideCharToMultiByte(CP_ACP, 0, &unit, 1, bytes, sizeof bytes, nullptr, nullptr);
    shown.append(bytes, length > 0 ? static_cast<std::size_t>(length) : 0);
    i += 5;
  }
  return shown;
}

// The directory part of `name` with its separator ("" for a bare name);
// "C:name" is a name in the current directory of drive C.
std::string DirectoryOf(const std::string& name) {
  const std::size_t cut = name.find_last_of("\\/:");
  if (cut == std::string::npos) return "";
  return name.substr(0, cut + 1);
}

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return i == a.size() && b[i] == '\0';
}

// Names that the system maps to a device wherever they stand: NUL, CON and
// the like (also with an extension or a colon, "nul.txt", "CON:"), and
// everything in the device namespace \\.\ .
bool IsDeviceName(const std::string& name) {
  if (name.size() >= 4 && IsSeparator(name[0]) && IsSeparator(name[1]) && name[2] == '.' &&
      IsSeparator(name[3]))
    return true;
  std::string base = name.substr(DirectoryOf(name).size());
  if (base.empty() && !name.empty() && name.back() == ':') {
    // "CON:" ends in the colon that DirectoryOf cut at.
    base = name.substr(0, name.size() - 1);
    base = base.substr(DirectoryOf(base).size());
  }
  base = base.substr(0, base.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static const char* const kDevices[] = {"NUL",  "CON",  "PRN",  "AUX",  "CONIN$", "CONOUT$",
                                         "COM1", "COM2", "COM3", "COM4", "COM5",   "COM6",
                                         "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",
                                         "LPT4", "LPT5", "LPT6", "LPT7", "LPT8",   "LPT9"};
  for (const char* device : kDevices)
    if (EqualsIgnoringCase(base, device)) return true;
  return false;
}

// The full path of a UTF-16 name; the name itself when the system cannot
// tell.
std::wstring WideFullPath(const std::wstring& name) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length =
        GetFullPathNameW(name.c_str(), static_cast<DWORD>(path.size()), &path[0], nullptr);
    if (length == 0) return name;
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.assign(length, L'\0');  // too small: length is the size needed
  }
  return name;
}

// From this length on a path takes the \\?\ form: the plain form ends at
// MAX_PATH, for a directory 12 characters earlier (room for an 8.3 name).
constexpr std::size_t kLongPath = MAX_PATH - 12;
// The longest part of a path that the file systems take.
constexpr std::size_t kLongestPart = 255;

// `name` as the wide functions take it: in UTF-16, and as a full \\?\ path
// where the plain form would be too long. False, with the error
// ERROR_FILENAME_EXCED_RANGE, when a part is longer than any file system
// takes (not every system says so itself: some answer "not found").
bool SystemName(const std::string& name, std::wstring& wide) {
  wide = WideName(name);
  std::size_t part = 0;
  for (wchar_t c : wide) {
    part = c == L'\\' || c == L'/' ? 0 : part + 1;
    if (part > kLongestPart) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
  }
  if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0 || IsDeviceName(name))
    return true;
  const std::wstring full = WideFullPath(wide);
  if (full.size() < kLongPath) return true;
  // The \\?\ form is taken as it stands, so it is made from the full path,
  // with "." and ".." resolved and every '/' a '\\'.
  if (full.rfind(L"\\\\", 0) == 0)
    wide = L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  else
    wide = L"\\\\?\\" + full;
  return true;
}

// CreateFileW for a program name.
HANDLE OpenName(const std::string& name, DWORD access, DWORD share, DWORD disposition,
                DWORD flags) {
  std::wstring wide;
  if (!SystemName(name, wide)) return INVALID_HANDLE_VALUE;
  return CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

BOOL DeleteName(const std::string& name) {
  std::wstring wide;
  return SystemName(name, wide) && DeleteFileW(wide.c_str());
}

BOOL MoveName(const std::string& from, const std::string& to, DWORD flags) {
  std::wstring wideFrom, wideTo;
  return SystemName(from, wideFrom) && SystemName(to, wideTo) &&
         MoveFileExW(wideFrom.c_str(), wideTo.c_str(), flags);
}

DWORD AttributesOf(const std::string& name) {
  std::wstring wide;
  if (!SystemName(name, wide)) return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesW(wide.c_str());
}

// Opens an existing file or directory (links followed) only to ask about
// it: no data access, so no other opener's sharing mode stands in the way.
HANDLE OpenForQuery(const std::string& name) {
  return OpenName(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS);
}

// The final path of an open file, links resolved, without the \\?\ prefix
// that the system puts in front; empty when the system cannot tell.
std::string FinalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = GetFinalPathNameByHandleW(
        handle, &path[0], static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return "";
    if (length < path.size()) {
      path.resize(length);
      if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        // \\?\UNC\server\share becomes \\server\share.
        path.erase(0, 6);
        path[0] = L'\\';
      } else if (path.rfind(L"\\\\?\\", 0) == 0) {
        path.erase(0, 4);
      }
      return NarrowName(path);
    }
    path.assign(length, L'\0');  // too small: length is the size needed
  }
  return "";
}

std::string FinalPathOf(const std::string& name) {
  HANDLE handle = OpenForQuery(name);
  if (handle == INVALID_HANDLE_VALUE) return "";
  std::string path = FinalPath(handle);
  CloseHandle(handle);
  return path;
}

std::string FullPathName(const std::string& name) {
  return NarrowName(WideFullPath(WideName(name)));
}

// Six characters from a random source: names that another process cannot
// guess or be using.
std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::random_device source;
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += kChars[source() % (sizeof kChars - 1)];
  return suffix;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

Status Failure(const std::string& what) {
  return Status::Failure(what + ": " + LastErrorMessage());
}

// ReadFile and WriteFile take 32-bit counts.
constexpr std::int64_t kMaxTransfer = 1 << 30;

class Win32File final : public File {
 public:
  Win32File(HANDLE handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  ~Win32File() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  std::int64_t Read(void* buffer, std::int64_t size) override {
    if (!CheckOpen()) return -1;
    char* out = static_cast<char*>(buffer);
    std::int64_t total = 0;
    while (total < size) {
      const DWORD step =
          static_cast<DWORD>(size - total < kMaxTransfer ? size - total : kMaxTransfer);
      DWORD got = 0;
      if (!ReadFile(handle_, out + total, step, &got, nullptr)) {
        const DWORD code = GetLastError();
        // A pipe whose writer has closed its end: the end of the input.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
        Fail(code);
        return -1;
      }
      if (got == 0) break;
      total += got;
    }
    return total;
  }

  bool Write(const void* buffer, std::int64_t size) override {
    if (!CheckOpen()) return false;
    const char* in = static_cast<const char*>(buffer);
    std::int64_t total = 0;
    while (total < size) {
      const DWORD step =
          static_cast<DWORD>(size - total < kMaxTransfer ? size - total : kMaxTransfer);
      DWORD put = 0;
      if (!WriteFile(handle_, in + total, step, &put, nullptr)) return Fail(GetLastError());
      if (put == 0) return Fail(ERROR_WRITE_FAULT);
      total += put;
    }
    return true;
  }

  bool Seek(std::int64_t position) override {
    if (!CheckOpen()) return false;
    LARGE_INTEGER to;
    to.QuadPart = position;
    if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) return Fail(GetLastError());
    return true;
  }

  std::int64_t Position() override {
    if (!CheckOpen()) return -1;
    LARGE_INTEGER zero, at;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(handle_, zero, &at, FILE_CURRENT)) {
      Fail(GetLastError());
      return -1;
    }
    return at.QuadPart;
  }

  std::int64_t Size() override {
    if (!CheckOpen()) return -1;
    // A pipe or device has no size, like a pipe's zero size on POSIX.
    if (GetFileType(handle_) != FILE_TYPE_DISK) return 0;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) {
      Fail(GetLastError());
      return -1;
    }
    return size.QuadPart;
  }

  bool Close() override {
    if (!CheckOpen()) return false;
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) return Fail(GetLastError());
    return true;
  }

  bool IsOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }
  const std::string& Name() const override { return name_; }
  const std::string& Error() const override { return error_; }

 private:
  bool Fail(DWORD code) {
    error_ = SystemMessage(code);
    return false;
  }
  bool CheckOpen() {
    if (handle_ != INVALID_HANDLE_VALUE) return true;
    return Fail(ERROR_INVALID_HANDLE);
  }

  HANDLE handle_;
  std::string name_;
  std::string error_;
};

class Win32DirectoryLock final : public DirectoryLock {
 public:
  explicit Win32DirectoryLock(HANDLE handle) : handle_(handle) {}
  // Closing the handle deletes the lock file and lets the next job in; the
  // system closes it too when the process ends, however it ends.
  ~Win32DirectoryLock() override { CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

// The program's own files admit a second writer (CreateMode::kExisting);
// the user's files only readers.
HANDLE CreateForWriting(const std::string& name, DWORD disposition, bool shared = false) {
  const DWORD share = shared ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
  return OpenName(
      name, GENERIC_WRITE, share, disposition,
      FILE_ATTRIBUTE_NORMAL | (disposition == OPEN_EXISTING ? FILE_FLAG_OPEN_REPARSE_POINT : 0));
}

class Win32Env final : public Env {
 public:
  std::unique_ptr<File> OpenRead(const std::string& name, std::string& error) override {
    HANDLE handle = OpenName(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN);
    if (handle == INVALID_HANDLE_VALUE) {
      error = LastErrorMessage();
      return nullptr;
    }
    return std::make_unique<Win32File>(handle, name);
  }

  std::unique_ptr<File> Create(const std::string& name, CreateMode mode,
                               std::string& error) override {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string made = name;
    switch (mode) {
      case CreateMode::kReplace:
        handle = CreateForWriting(name, CREATE_ALWAYS);
        break;
      case CreateMode::kFresh:
        // DeleteFileW removes a link itself, never its target; CREATE_NEW
        // then fails rather than open anything that appeared meanwhile.
        if (!DeleteName(name)) {
          const DWORD code = GetLastError();
          if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            error = "cannot remove the file left at this name: " + SystemMessage(code);
            return nullptr;
          }
        }
        handle = CreateForWriting(name, CREATE_NEW, /*shared=*/true);
        break;
      case CreateMode::kUniqueSibling:
        for (int attempt = 0; attempt < 100; ++attempt) {
          made = DirectoryOf(name) + ".quarn-" + RandomSuffix();
          handle = CreateForWriting(made, CREATE_NEW);
          if (handle != INVALID_HANDLE_VALUE) break;
          const DWORD code = GetLastError();
          if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
        }
        break;
      case CreateMode::kExisting:
        handle = CreateForWriting(name, OPEN_EXISTING, /*shared=*/true);
        break;
      case CreateMode::kStandardOutput:
        if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE),
                             GetCurrentProcess(), &handle, 0, FALSE, DUPLICATE_SAME_ACCESS))
          handle = INVALID_HANDLE_VALUE;
        break;
    }
    if (handle == INVALID_HANDLE_VALUE) {
      error = LastErrorMessage();
      return nullptr;
    }
    return std::make_unique<Win32File>(handle, made);
  }

  Status RemoveFile(const std::string& name) override {
    if (!DeleteName(name)) return Failure("Cannot delete file " + Quoted(name));
    return {};
  }

  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
    if (!MoveName(from, to, 0))
      return Failure("Cannot rename file " + Quoted(from) + " to " + Quoted(to));
    return {};
  }

  Status RenameReplacing(const std::string& from, const std::string& to) override {
    if (!MoveName(from, to, MOVEFILE_REPLACE_EXISTING))
      return Failure("Cannot rename file " + Quoted(from) + " to " + Quoted(to));
    return {};
  }

  Status CanCreateBeside(const std::string& name) override {
    // The access rules of a directory are best asked by trying: the file
    // made goes when its handle is closed.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string probe = DirectoryOf(name) + ".quarn-" + RandomSuffix();
      HANDLE handle = OpenName(probe, GENERIC_WRITE, 0, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
      if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return {};
      }
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
        return Status::Failure(SystemMessage(code));
    }
    return Status::Failure(SystemMessage(ERROR_FILE_EXISTS));
  }

  // A device such as NUL or CON reports a refusal at its first write.
  Status CanWriteInPlace(const std::string&) override { return {}; }

  // A new file takes the directory's inherited access rules; the system
  // has no mode bits to carry over. The file is closed first: an open file
  // cannot be moved.
  Status Replace(File& file, const std::string& target, std::string& notCarried) override {
    notCarried.clear();
    const std::string from = file.Name();
    if (file.IsOpen() && !file.Close())
      return Status::Failure("Cannot close file " + Quoted(from) + ": " + file.Error());
    if (Inspect(target).kind != FileKind::kMissing) {
      const Status flushed = FlushToDisk(from);
      if (!flushed.Ok()) return flushed;
    }
    return RenameReplacing(from, target);
  }

  Status GiveName(File& file, const std::string& name) override {
    const std::string from = file.Name();
    if (file.IsOpen() && !file.Close())
      return Status::Failure("Cannot close file " + Quoted(from) + ": " + file.Error());
    return RenameNoReplace(from, name);
  }

  Status FlushToDisk(const std::string& name) override {
    const std::string what = "Cannot write file " + Quoted(name) + " to the disk";
    HANDLE handle =
        OpenName(name, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) return Failure(what);
    if (!FlushFileBuffers(handle)) {
      Status failed = Failure(what);
      CloseHandle(handle);
      return failed;
    }
    CloseHandle(handle);
    return {};
  }

  FileInfo Inspect(const std::string& name) override {
    FileInfo info;
    const DWORD attributes = AttributesOf(name);
    if (attributes != INVALID_FILE_ATTRIBUTES)
      info.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (IsDeviceName(name)) {
      info.kind = FileKind::kOther;
      return info;
    }
    HANDLE handle = OpenForQuery(name);
    if (handle == INVALID_HANDLE_VALUE) {
      // Some files refuse even a query (the page file): known, but without
      // an identity.
      if (attributes != INVALID_FILE_ATTRIBUTES)
        info.kind =
            (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::kDirectory : FileKind::kRegular;
      return info;
    }
    BY_HANDLE_FILE_INFORMATION details;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      info.kind = FileKind::kOther;
    } else if (GetFileInformationByHandle(handle, &details)) {
      info.kind = (details.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::kDirectory
                                                                        : FileKind::kRegular;
      info.volume = details.dwVolumeSerialNumber;
      info.index =
          (static_cast<std::uint64_t>(details.nFileIndexHigh) << 32) | details.nFileIndexLow;
      info.identified = true;
    } else {
      info.kind = FileKind::kRegular;
    }
    CloseHandle(handle);
    return info;
  }

  bool DirectoryExists(const std::string& path) override {
    if (path.empty()) return false;
    std::string pattern = path;
    if (!IsSeparator(pattern.back())) pattern += '\\';
    pattern += "*.*";
    std::wstring wide;
    if (!SystemName(pattern, wide)) return false;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
  }

  std::string TempDirectory() override {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, path);
    if (length == 0 || length > MAX_PATH) return "";
    std::string directory = NarrowName(std::wstring(path, length));
    if (!IsSeparator(directory.back())) directory += '\\';
    return directory;
  }

  std::string NameLengthError(const std::string& name) override {
    std::wstring wide;
    // The longest path the wide functions take, \\?\ form and all.
    constexpr std::size_t kLongestPath = 32767;
    if (!SystemName(name, wide) || wide.size() >= kLongestPath)
      return SystemMessage(ERROR_FILENAME_EXCED_RANGE);
    return "";
  }

  bool IsStandardOutput(const std::string& name) override {
    // Only a file on a disk can be told apart; the console and NUL are
    // character devices, which never count.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == INVALID_HANDLE_VALUE || out == nullptr || GetFileType(out) != FILE_TYPE_DISK ||
        IsDeviceName(name))
      return false;
    BY_HANDLE_FILE_INFORMATION outInfo, nameInfo;
    if (!GetFileInformationByHandle(out, &outInfo)) return false;
    HANDLE handle = OpenForQuery(name);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool same = GetFileInformationByHandle(handle, &nameInfo) &&
                      outInfo.dwVolumeSerialNumber == nameInfo.dwVolumeSerialNumber &&
                      outInfo.nFileIndexHigh == nameInfo.nFileIndexHigh &&
                      outInfo.nFileIndexLow == nameInfo.nFileIndexLow;
    CloseHandle(handle);
    return same;
  }

  std::string FullPath(const std::string& name) override {
    const std::string full = FullPathName(name.empty() ? "." : name);
    if (IsDeviceName(name)) return full;
    std::string final = FinalPathOf(full);
    if (!final.empty()) return final;
    // Not there (yet): resolve the directory and keep the last name.
    const std::string directory = DirectoryOf(full);
    final = FinalPathOf(directory);
    if (final.empty()) return full;
    if (!IsSeparator(final.back())) final += '\\';
    return final + full.substr(directory.size());
  }

  std::unique_ptr<DirectoryLock> LockDirectory(const std::string& path,
                                               const std::function<void()>& beforeWaiting,
                                               std::string& error) override {
    std::string lockName = path;
    if (!lockName.empty() && !IsSeparator(lockName.back()) && lockName.back() != ':')
      lockName += '\\';
    lockName += LockFileName();
    bool told = false;
    int deniedRetries = 0;
    for (;;) {
      // No sharing: while one job holds the file open, every other open
      // fails. Deleted on close, so nothing is left behind.
      HANDLE handle = OpenName(lockName, GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE);
      if (handle != INVALID_HANDLE_VALUE) return std::make_unique<Win32DirectoryLock>(handle);
      const DWORD code = GetLastError();
      if (code == ERROR_SHARING_VIOLATION) {
        if (!told && beforeWaiting) beforeWaiting();
        told = true;
        Sleep(150);
        continue;
      }
      // The file of a holder that has just let go may still be on its way
      // out ("delete pending"), which reads as access denied for a moment.
      if (code == ERROR_ACCESS_DENIED && ++deniedRetries < 20) {
        Sleep(100);
        continue;
      }
      error = SystemMessage(code);
      return nullptr;
    }
  }

  std::unique_ptr<DirectoryLock> LockFile(const std::string& name,
                                          const std::function<void()>& beforeWaiting,
                                          std::string& error) override {
    HANDLE handle =
        OpenName(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
      error = LastErrorMessage();
      return nullptr;
    }
    // A byte far beyond any file's end: the system's locks keep other
    // handles from the bytes they cover, and the job's own writes must not
    // be kept from the file's data.
    OVERLAPPED beyond = {};
    beyond.Offset = 0xFFFFFFF0u;
    beyond.OffsetHigh = 0x7FFFFFFFu;
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &beyond)) {
      if (GetLastError() == ERROR_LOCK_VIOLATION && beforeWaiting) beforeWaiting();
      if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &beyond)) {
        error = LastErrorMessage();
        CloseHandle(handle);
        return nullptr;
      }
    }
    return std::make_unique<Win32DirectoryLock>(handle);
  }
};

}  // namespace

char PathSeparator() { return '\\'; }

const char* ConsoleLineEnd() { return "\r\n"; }

bool IsPathSeparator(char c) { return IsSeparator(c); }

std::vector<std::string> ProgramArguments(int argc, wchar_t* argv[]) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(NarrowName(argv[i]));
  return arguments;
}

bool WriteShown(std::FILE* stream, const char* data, std::size_t size, bool& written) {
  HANDLE out = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != INVALID_HANDLE_VALUE && out != nullptr && GetConsoleMode(out, &mode)) {
    // A console window: the text in UTF-16, readable whatever the console's
    // code page, after whatever the C library still holds.
    const std::wstring text = WideName(std::string(data, size));
    written = std::fflush(stream) == 0;
    for (std::size_t at = 0; written && at < text.size();) {
      DWORD put = 0;
      const DWORD step = static_cast<DWORD>(text.size() - at < 16384 ? text.size() - at : 16384);
      written = WriteConsoleW(out, text.data() + at, step, &put, nullptr) && put > 0;
      at += put;
    }
    return true;
  }
  if (std::string_view(data, size).find('|') == std::string_view::npos) return false;
  const std::string shown = AnsiText(data, size);
  written = std::fwrite(shown.data(), 1, shown.size(), stream) == shown.size();
  return true;
}

bool FileExists(const std::string& path) {
  const DWORD attributes = AttributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // The system's own comparison of names: ordinal, case ignored the way
  // the file system ignores it (also outside ASCII).
  const std::wstring first = WideName(a);
  const std::wstring second = WideName(b);
  return CompareStringOrdinal(first.data(), static_cast<int>(first.size()), second.data(),
                              static_cast<int>(second.size()), TRUE) == CSTR_EQUAL;
}

std::string LockFileName() { return "$Quarn.lock"; }

void BuildUpperCaseTable(unsigned char table[256]) {
  // The ANSI code page's own mapping, taken once for every byte; byte 0
  // would end the string for CharUpperBuffA, and maps to itself anyway.
  char bytes[256];
  for (int b = 0; b < 256; ++b) bytes[b] = static_cast<char>(b);
  CharUpperBuffA(bytes + 1, 255);
  for (int b = 0; b < 256; ++b) table[b] = static_cast<unsigned char>(bytes[b]);
  table[0] = 0;
}

std::string ThousandsSeparator() {
  char separator[16] = {};
  const int length =
      GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STHOUSAND, separator, sizeof separator);
  if (length <= 1) return ",";
  return std::string(separator);
}

// Large pages need a privilege that ordinary accounts lack: plain memory.
void* AllocateWorkArea(std::size_t size, bool /*largePages*/) {
  return std::malloc(size == 0 ? 1 : size);
}

void FreeWorkArea(void* area, std::size_t /*size*/) { std::free(area); }

int UsableProcessors() {
  // The processors of the process's affinity (a job object's CPU rate
  // limit is not counted).
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  int processors = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
    for (; process != 0; process &= process - 1) ++processors;
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  return processors > 0 ? processors : 1;
}

double MonotonicSeconds() { return static_cast<double>(GetTickCount64()) / 1000.0; }

Env& DefaultEnv() {
  static Win32Env env;
  return env;
}

// A write into a pipe without a reader, or past a quota, already fails as a
// write error here.
void PrepareProcess() {}

// No signals: Ctrl-C ends the process as the system does.
void CatchStopSignals() {}

void StopRemovesJobFiles(const std::string&, const std::string&, const std::string&) {}
void StopRemovesNumberedUpTo(std::int64_t) {}
void StopRemovesFile(const std::string&) {}
void StopKeepsFile(const std::string&, const std::string&) {}
void StopRemovesNoJobFiles() {}

}  // namespace platform
