// Folder and file helpers on path names: deleting a folder tree without
// following links, and reading and setting a file's times as local time
// (folders with their parents are made by plat::MakeFolderPath). Re-entrant,
// any thread; they share the file system's races with other processes.
// Errors: nothing raises; a failure is a false result (or, for
// SetFileDateTime, nothing done), and DeleteDirectoryTree leaves the failing
// call's code in the thread's last error, which GetLastErrorCode returns.
#pragma once

#include "DateTime.h"

#include <cstdint>
#include <string>

// Deletes ADir's files and sub-folders, then ADir; the result is that of the
// final removal. Symbolic links are removed, never followed.
bool DeleteDirectoryTree(const std::string& ADir);
// Sets access and modification times (creating a missing file, never
// truncating); does nothing when the file cannot be opened.
void SetFileDateTime(const std::string& AFileName, TDateTime ALocalTime);
// The same for a file that must already be there: never creates one and
// never follows a symbolic link. False when the file is missing or the
// system refuses.
[[nodiscard]] bool SetExistingFileDateTime(const std::string& AFileName, TDateTime ALocalTime);
// Last write time as local time; the current time when the file is missing.
[[nodiscard]] TDateTime GetFileDateTime(const std::string& AFileName);
[[nodiscard]] uint32_t GetLastErrorCode();
