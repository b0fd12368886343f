// Runs a short script under Debian's /usr/bin/python3 as an outside oracle:
// the script gets an input file and an output file as argv[1] and argv[2].
#pragma once

#include "TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The script's output file, or "<failed>" when the script did not exit 0.
inline std::string RunPython(const std::string& AScript, const std::string& AInput) {
  TempDir dir;
  WriteFileBytes(dir.Dir() + "s.py", AScript);
  WriteFileBytes(dir.Dir() + "in", AInput);
  const std::string cmd = "/usr/bin/python3 " + dir.Dir() + "s.py " + dir.Dir() + "in " + dir.Dir() + "out";
  if (std::system(cmd.c_str()) != 0) return "<failed>";
  return ReadFileBytes(dir.Dir() + "out");
}

// One script and input per run, all runs in one interpreter (the imports
// made once): each runs as RunPython's would, in a fresh namespace, though
// the modules a script changes stay changed for the runs after it. The
// outputs in order; "<failed>" for a run that raised or exited other than
// with 0.
struct TPythonRun {
  std::string Script, Input;
};
inline std::vector<std::string> RunPythonEach(const std::vector<TPythonRun>& ARuns) {
  TempDir dir;
  WriteFileBytes(dir.Dir() + "each.py",
                 "import runpy, sys\n"
                 "d, n = sys.argv[1], int(sys.argv[2])\n"
                 "for i in range(n):\n"
                 "    base = d + str(i)\n"
                 "    sys.argv = [base + '.py', base + '.in', base + '.out']\n"
                 "    try:\n"
                 "        runpy.run_path(base + '.py', run_name='__main__')\n"
                 "    except SystemExit as e:\n"
                 "        if e.code not in (None, 0): open(base + '.failed', 'w').close()\n"
                 "    except Exception:\n"
                 "        open(base + '.failed', 'w').close()\n");
  for (size_t i = 0; i < ARuns.size(); ++i) {
    WriteFileBytes(dir.Dir() + std::to_string(i) + ".py", ARuns[i].Script);
    WriteFileBytes(dir.Dir() + std::to_string(i) + ".in", ARuns[i].Input);
  }
  const std::string cmd = "/usr/bin/python3 " + dir.Dir() + "each.py " + dir.Dir() + " " + std::to_string(ARuns.size());
  std::vector<std::string> outs(ARuns.size(), "<failed>");
  if (std::system(cmd.c_str()) != 0) return outs;
  for (size_t i = 0; i < ARuns.size(); ++i) {
    const std::string base = dir.Dir() + std::to_string(i);
    if (!std::filesystem::exists(base + ".failed")) outs[i] = ReadFileBytes(base + ".out");
  }
  return outs;
}

// A shell command with input and output files named by $IN and $OUT.
inline std::string RunShell(const std::string& ACommand, const std::string& AInput) {
  TempDir dir;
  WriteFileBytes(dir.Dir() + "in", AInput);
  const std::string cmd = "IN=" + dir.Dir() + "in OUT=" + dir.Dir() + "out; cd " + dir.Dir() + " && " + ACommand;
  if (std::system(cmd.c_str()) != 0) return "<failed>";
  return ReadFileBytes(dir.Dir() + "out");
}

}  // namespace testsupport
