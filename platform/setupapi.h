// The Setup API for what the setup tool uses (doc/setup.md): an INF reader,
// a file queue with its commit, and the calls that install an INF section's
// files, registry entries and services.
//
// The INF reader takes the Windows syntax: sections "[name]" (names compare
// without regard to case; a section given twice is one), lines "key = field,
// field" or keyless "field, field", ';' comments, double quotes (a doubled
// quote inside is one), a '\' at a line's end continuing it, "%name%"
// replaced from [Strings] and "%10%"-style directory ids (1 the INF's folder,
// 10 the Windows folder, 11 the system folder, 12 its drivers folder, 17 the
// Windows folder's INF folder, 24 the system drive's root, 16422 the Program
// Files folder), "%%" a percent sign. Files are UTF-8 (a BOM allowed) or
// UTF-16LE with a BOM.
//
// Install sections understood: CopyFiles (files, through a queue), AddReg,
// DelReg, UpdateInis (read and ignored: the host keeps no INI files of the
// system), and in a services section AddService and DelService. Other
// directives are ignored.
//
// Every call can be made to fail (fault.h: kSetupOpenInfFile ... with the INF
// path, or the section name, as the path the pattern is matched against).
// Failures return false (or an invalid handle) and set the last error: the
// Windows error numbers, and the Setup API's own (ERROR_SECTION_NOT_FOUND ...).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform {

// SetupOpenInfFile styles.
inline constexpr uint32_t INF_STYLE_OLDNT = 0x1;
inline constexpr uint32_t INF_STYLE_WIN4 = 0x2;

// Copy flags.
inline constexpr uint32_t SP_COPY_NEWER_OR_SAME = 0x4;
inline constexpr uint32_t SP_COPY_NOOVERWRITE = 0x8;

// SetupInstallFromInfSection flags.
inline constexpr uint32_t SPINST_INIFILES = 0x2;
inline constexpr uint32_t SPINST_REGISTRY = 0x4;
inline constexpr uint32_t SPINST_FILES = 0x10;

// AddReg flags.
inline constexpr uint32_t FLG_ADDREG_BINVALUETYPE = 0x00000001;
inline constexpr uint32_t FLG_ADDREG_NOCLOBBER = 0x00000002;
inline constexpr uint32_t FLG_ADDREG_DELVAL = 0x00000004;
inline constexpr uint32_t FLG_ADDREG_APPEND = 0x00000008;
inline constexpr uint32_t FLG_ADDREG_KEYONLY = 0x00000010;
inline constexpr uint32_t FLG_ADDREG_OVERWRITEONLY = 0x00000020;
inline constexpr uint32_t FLG_ADDREG_TYPE_MASK = 0xFFFF0001;
inline constexpr uint32_t FLG_ADDREG_TYPE_SZ = 0x00000000;
inline constexpr uint32_t FLG_ADDREG_TYPE_BINARY = 0x00000001;
inline constexpr uint32_t FLG_ADDREG_TYPE_MULTI_SZ = 0x00010000;
inline constexpr uint32_t FLG_ADDREG_TYPE_EXPAND_SZ = 0x00020000;
inline constexpr uint32_t FLG_ADDREG_TYPE_DWORD = 0x00010001;
inline constexpr uint32_t FLG_ADDREG_TYPE_NONE = 0x00020001;

// File queue notifications and the callback's answers.
inline constexpr uint32_t SPFILENOTIFY_STARTCOPY = 0x0B;
inline constexpr uint32_t SPFILENOTIFY_ENDCOPY = 0x0C;
inline constexpr uint32_t SPFILENOTIFY_COPYERROR = 0x0D;
inline constexpr uint32_t SPFILENOTIFY_QUEUESCAN = 0x0F;
inline constexpr uint32_t SPFILENOTIFY_TARGETNEWER = 0x40;
inline constexpr uint32_t FILEOP_ABORT = 0;
inline constexpr uint32_t FILEOP_DOIT = 1;
inline constexpr uint32_t FILEOP_SKIP = 2;

// The Setup API's errors.
inline constexpr uint32_t ERROR_EXPECTED_SECTION_NAME = 0xE0000000;
inline constexpr uint32_t ERROR_BAD_SECTION_NAME_LINE = 0xE0000001;
inline constexpr uint32_t ERROR_GENERAL_SYNTAX = 0xE0000003;
inline constexpr uint32_t ERROR_WRONG_INF_STYLE = 0xE0000100;
inline constexpr uint32_t ERROR_SECTION_NOT_FOUND = 0xE0000101;
inline constexpr uint32_t ERROR_LINE_NOT_FOUND = 0xE0000102;
inline constexpr uint32_t ERROR_CLASS_MISMATCH = 0xE0000203;
inline constexpr uint32_t ERROR_BAD_SERVICE_INSTALLSECT = 0xE0000217;
inline constexpr uint32_t ERROR_CANCELLED = 1223;

struct InfFile;

// An open INF (HINF). Move-only; closes on destruction (SetupCloseInfFile).
class InfHandle {
 public:
  InfHandle();
  ~InfHandle();
  InfHandle(InfHandle&& other) noexcept;
  InfHandle& operator=(InfHandle&& other) noexcept;
  InfHandle(const InfHandle&) = delete;
  InfHandle& operator=(const InfHandle&) = delete;
  [[nodiscard]] bool valid() const { return inf_ != nullptr; }
  explicit operator bool() const { return valid(); }
  void Close();
  [[nodiscard]] const InfFile* inf() const { return inf_.get(); }
  explicit InfHandle(std::unique_ptr<InfFile> inf);

 private:
  std::unique_ptr<InfFile> inf_;
};

// Opens and reads the INF |path| (Windows form). |inf_class|, when not null,
// must be the [Version] Class (ERROR_CLASS_MISMATCH). INF_STYLE_WIN4 needs a
// [Version] Signature of "$Windows NT$", "$Chicago$" or "$Windows 95$"
// (ERROR_WRONG_INF_STYLE unless INF_STYLE_OLDNT is also asked). A syntax
// error fails with its error and *error_line (may be null) the line's number.
[[nodiscard]] InfHandle SetupOpenInfFile(std::u16string_view path, const char16_t* inf_class,
                                         uint32_t style, uint32_t* error_line);

// A position in an open INF: a line of a section. Valid while the INF is open.
struct INFCONTEXT {
  const InfFile* inf = nullptr;
  size_t section = 0;
  size_t line = 0;
};
// The first line of |section| (with |key| when not null, compared without
// regard to case). ERROR_SECTION_NOT_FOUND, ERROR_LINE_NOT_FOUND.
bool SetupFindFirstLine(const InfHandle& inf, std::u16string_view section, const char16_t* key,
                        INFCONTEXT* context);
// The next line of the same section; ERROR_LINE_NOT_FOUND after the last.
bool SetupFindNextLine(const INFCONTEXT& in, INFCONTEXT* out);
// The next line with |key| after |in|.
bool SetupFindNextMatchLine(const INFCONTEXT& in, const char16_t* key, INFCONTEXT* out);
// The number of fields after the key (fields are numbered from 1; 0 is the key).
[[nodiscard]] uint32_t SetupGetFieldCount(const INFCONTEXT& context);
// Field |index| with its strings replaced; index 0 is the key ("" when the
// line has none). ERROR_INVALID_PARAMETER past the last field.
bool SetupGetStringField(const INFCONTEXT& context, uint32_t index, std::u16string* value);
// Field |index| as a number (decimal, or hexadecimal after "0x").
bool SetupGetIntField(const INFCONTEXT& context, uint32_t index, int64_t* value);

// The paths of one queued copy, as the queue's callback sees them.
struct FilePaths {
  std::u16string source;
  std::u16string target;
  uint32_t win32_error = 0;  // for SPFILENOTIFY_COPYERROR
};
using FileCallback = uint32_t (*)(void* context, uint32_t notification, const FilePaths& paths);

struct FileQueueState;

// A file queue (HSPFILEQ). Move-only; closes on destruction.
class FileQueue {
 public:
  FileQueue();
  ~FileQueue();
  FileQueue(FileQueue&& other) noexcept;
  FileQueue& operator=(FileQueue&& other) noexcept;
  FileQueue(const FileQueue&) = delete;
  FileQueue& operator=(const FileQueue&) = delete;
  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }
  void Close();
  [[nodiscard]] FileQueueState* state() const { return state_.get(); }
  explicit FileQueue(std::unique_ptr<FileQueueState> state);

 private:
  std::unique_ptr<FileQueueState> state_;
};

[[nodiscard]] FileQueue SetupOpenFileQueue();
// Queues the copies of the CopyFiles directives of install section |section|
// (copy sections, or "@file" for one file). Each target is the folder
// DestinationDirs gives the copy section (else DefaultDestDir, else the
// system folder) and the line's first field; its source |source_root| (null:
// the INF's folder), the path of the file's disk in SourceDisksNames and its
// subfolder in SourceDisksFiles, and the line's second field (else the
// first). ERROR_SECTION_NOT_FOUND for a missing install or copy section.
bool SetupInstallFilesFromInfSection(const InfHandle& inf, const InfHandle* layout,
                                     FileQueue& queue, std::u16string_view section,
                                     const char16_t* source_root, uint32_t copy_flags);
// Calls |callback| with SPFILENOTIFY_QUEUESCAN for each queued copy; stops
// with false (and the callback's result as the last error) when it answers
// other than 0.
bool SetupScanFileQueue(const FileQueue& queue, FileCallback callback, void* context);

// The default callback's context (SetupInitDefaultQueueCallback).
struct DefaultQueueContext {
  uintptr_t owner = 0;
};
[[nodiscard]] std::unique_ptr<DefaultQueueContext> SetupInitDefaultQueueCallback(uintptr_t owner);
// With no one to ask: every copy is made, a newer target is kept (the copy
// skipped), a failed copy aborts the commit.
uint32_t SetupDefaultQueueCallback(void* context, uint32_t notification, const FilePaths& paths);
// Makes the queued copies in order, creating missing target folders: for each
// SPFILENOTIFY_STARTCOPY (FILEOP_SKIP skips it), SPFILENOTIFY_TARGETNEWER when
// SP_COPY_NEWER_OR_SAME finds a target written later than its source
// (FILEOP_DOIT copies anyway), SPFILENOTIFY_COPYERROR when a copy fails
// (a missing source: ERROR_FILE_NOT_FOUND; FILEOP_DOIT tries again, anything
// else aborts), SPFILENOTIFY_ENDCOPY. A queue is committed once. False with
// the copy's error, or ERROR_CANCELLED when the callback aborted otherwise.
bool SetupCommitFileQueue(uintptr_t owner, FileQueue& queue, FileCallback callback, void* context);

// Carries out the AddService and DelService lines of |section|: a service is
// created from its service-install section (ServiceType, StartType,
// ErrorControl and ServiceBinary required, ERROR_BAD_SERVICE_INSTALLSECT;
// DisplayName, Description), or its configuration changed when it exists;
// ERROR_SERVICE_MARKED_FOR_DELETE when it is marked for deletion.
bool SetupInstallServicesFromInfSection(const InfHandle& inf, std::u16string_view section,
                                        uint32_t flags);
// Carries out install section |section| as |flags| ask: SPINST_REGISTRY its
// AddReg and DelReg sections (HKLM, HKCU, HKCR as HKLM\Software\Classes, HKR
// as |relative_key|), SPINST_INIFILES its UpdateInis (read and ignored),
// SPINST_FILES its CopyFiles through a queue of its own committed with
// |callback| (the default callback when null). The device arguments are
// ignored. AddReg of a REG_MULTI_SZ with FLG_ADDREG_APPEND adds each string
// that is not yet an entry (compared exactly), keeping the value's other
// entries unit for unit.
bool SetupInstallFromInfSection(uintptr_t owner, const InfHandle& inf, std::u16string_view section,
                                uint32_t flags, const RegKey* relative_key,
                                const char16_t* source_root, uint32_t copy_flags,
                                FileCallback callback, void* context, void* device_info_set,
                                void* device_info_data);

}  // namespace platform
