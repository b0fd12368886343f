/*
 * Finds the running program's own path once, from /proc/self/exe, and splits or tests paths by
 * their last '/'. Folders keep their trailing separator, so ExtractFilePath and ExtractFileName
 * joined give the path back.
 */
#include "ProgramPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "SysError.h"

namespace plat {
namespace {

std::string ReadProgramPath() {
  char buf[PATH_MAX];
  // realpath resolves every link; readlink, the fallback, returns the raw link target without a
  // terminating zero, hence the explicit length n.
  if (char* r = realpath("/proc/self/exe", buf)) return r;
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return "./unknown";
}

}  // namespace

const std::string& ProgramPath() {
  // Computed on the first call only; later calls return the same string.
  static const std::string path = ReadProgramPath();
  return path;
}

const std::string& ProgramFolder() {
  static const std::string folder = ExtractFilePath(ProgramPath());
  return folder;
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

std::string ExtractFilePath(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string ExtractFileName(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last '/' belongs to a folder, so ext is appended: "a.d/f" with ".bak" gives
  // "a.d/f.bak".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
  return path.substr(0, dot) + ext;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // stat follows links, and only a regular file counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long CurrentThreadId() { return static_cast<long>(::gettid()); }

}  // namespace plat
