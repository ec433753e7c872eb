// Several files in one run: "smfinfo a.mid b.mid", "smfinfo -r DIR",
// on -j threads, the output in the order of the names.
//
//   cli::Trees trees;
//   ... case kRecursive: trees.add(args); break;
//   ... case kJobs: if (const int wrong = cli::parsejobs(args, jobs)) return wrong; break;
//   std::vector<std::string> names;
//   if (!trees.expand(args.operands(), names, stderr, "smfinfo")) failed = true;
//   cli::BatchSettings settings{"smfinfo", jobs};   // jobs 0: one per core
//   int status = cli::runbatch(names, [&](const std::string& name, FILE* out, FILE* err) {
//     return infoof(name, out, err);   // 0, or 1 after naming the file on err
//   }, stdout, stderr, settings);
//
// Each file's output and then its messages reach `out` and `err` whole and
// in the order of the names, whatever thread did the work; a failed file is
// named by its job and the batch goes on; the status is 1 when any job
// failed.  One file, or one thread, runs on the caller's thread straight
// into `out` and `err`; with more, each file's text is held in memory until
// its turn, and at most a few files per thread are ahead of the one due.
// A progress line (progress.h) shows on `err` when it is a terminal and the
// batch takes more than a second.  When `out` cannot be written the batch
// stops there and says so once: status 1.
//
// Jobs run at once on several threads: a job touches nothing shared but
// what it is given (the library's readers keep no shared state).
#ifndef VARNIX_CLI_BATCH_H
#define VARNIX_CLI_BATCH_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "options.h"

namespace cli {

// The most files -j N reads at once.
constexpr int kMostJobs = 1024;
// Reads the value of -j N, the option `args` has just returned, into `jobs`:
// 0, or the status of a wrong command line after saying what -j takes.
int parsejobs(Parser& args, int& jobs);

// The work of one file: writes its output to `out` and its messages to
// `err`; returns 0, or 1 when the file failed.
using BatchJob = std::function<int(const std::string& name, FILE* out, FILE* err)>;

struct BatchSettings {
  const char* program;
  int jobs = 0;          // threads; 0: one per core
  bool progress = true;  // false: never a progress line
};

int runbatch(const std::vector<std::string>& names, const BatchJob& job, FILE* out, FILE* err,
             const BatchSettings& settings);

// Appends to `names` the MIDI files (.mid, .midi, .kar, .rmi, .smf, in any
// case) under the folder `dir` and its subfolders, in name order, a folder's
// files before its subfolders.  Symbolic links to files are taken, links to
// folders are not followed (no cycles).  False after saying on `err` which
// folder could not be read; what could be read is appended all the same.
bool addtree(const std::string& dir, std::vector<std::string>& names, FILE* err,
             const char* program);

// The -r DIR trees of a command line, each in the place it was typed among
// the named files: "a.mid -r dir b.mid" is a, the tree, then b.
class Trees {
public:
  // A tree typed after the first `before` named files (the parser's
  // operands().size() when it returns the -r option).
  void add(std::size_t before, const char* dir) { trees_.push_back({before, dir}); }
  // The tree of the -r option `args` has just returned, in its place.
  void add(const Parser& args) { add(args.operands().size(), args.value()); }
  bool empty() const { return trees_.empty(); }
  // Appends to `names` the named files with each tree's files in its place.
  // False after saying on `err` which folder could not be read; what could
  // be read is appended all the same.
  bool expand(const std::vector<const char*>& operands, std::vector<std::string>& names, FILE* err,
              const char* program) const;

private:
  struct Tree {
    std::size_t before;
    const char* dir;
  };
  std::vector<Tree> trees_;
};

// True for a name with one of the suffixes above.
bool ismidiname(const std::string& name);

// The -j default: the cores this process may use, at least 1.
int defaultjobs();

}  // namespace cli

#endif
