// Small helpers shared by the tests: hex byte strings, temporary files,
// running the built programs, and the optional shared corpus.
#ifndef VARNIX_TESTS_TESTUTIL_H
#define VARNIX_TESTS_TESTUTIL_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

using Bytes = std::vector<unsigned char>;

// "4D 54 68 64  # MThd" -> bytes.  Pairs of hex digits, white space ignored,
// '#' starts a comment up to the end of the line, "'text'" adds the ASCII
// letters of text.
inline Bytes hex(const std::string& text) {
  Bytes out;
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '\'') {
      for (++i; i < text.size() && text[i] != '\''; ++i) out.push_back(static_cast<unsigned char>(text[i]));
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<unsigned char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string tohex(const Bytes& bytes) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    if (i) s += ' ';
    s += buf;
  }
  return s;
}

// A folder for the files a test writes, made on first use.
inline std::string tmpdir() {
  static std::string dir = [] {
    const char* env = std::getenv("VARNIX_TEST_TMP");
    std::string d = env ? env : "/tmp/varnix-tests";
    ::mkdir(d.c_str(), 0777);
    return d;
  }();
  return dir;
}

// A fresh path in tmpdir(), distinct per call and per process.  Process ids
// are reused across runs while the folder keeps old files, so a random tag
// drawn once per process joins the id.
inline std::string tmppath(const std::string& stem) {
  static int counter = 0;
  static const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  return tmpdir() + "/" + stem + "-" + tag + "-" + std::to_string(counter++);
}

inline Bytes readfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writefile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writetext(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string readtext(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool fileexists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Result of running a command through the shell.
struct Run {
  int status = -1;  // exit status, or -1 if it did not exit normally
  std::string out;
  std::string err;
};

// Single-quotes a word for the shell.
inline std::string shellquote(const std::string& word) {
  std::string q = "'";
  for (char c : word) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs `command` with /bin/sh, capturing stdout and stderr.
inline Run run(const std::string& command) {
  std::string outpath = tmppath("stdout"), errpath = tmppath("stderr");
  std::string full = "(" + command + ") >" + shellquote(outpath) + " 2>" + shellquote(errpath);
  int rc = std::system(full.c_str());
  Run r;
  r.status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
  r.out = readtext(outpath);
  r.err = readtext(errpath);
  std::remove(outpath.c_str());
  std::remove(errpath.c_str());
  return r;
}

inline bool haveprogram(const std::string& name) {
  return run("command -v " + name).status == 0;
}

// In CI every optional input must be present: a skip there is a failure.
inline bool inci() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string(ci) != "0" && std::string(ci) != "false";
}

#ifdef VARNIX_SHARED_DIR
inline std::string shareddir() { return VARNIX_SHARED_DIR; }
#endif

}  // namespace testutil

// Skips the current test with a plain reason when an optional input is
// missing; in CI the missing input fails the test instead.
#define VARNIX_SKIP_UNLESS(cond, why)                                   \
  do {                                                                  \
    if (!(cond)) {                                                      \
      if (testutil::inci()) FAIL() << "required in CI: " << (why);      \
      GTEST_SKIP() << "skipped: " << (why);                             \
    }                                                                   \
  } while (0)

#define VARNIX_REQUIRE_CORPUS()                                                     \
  VARNIX_SKIP_UNLESS(testutil::fileexists(testutil::shareddir() + "/corpus"),       \
                     "shared corpus not found at " + testutil::shareddir() +         \
                         " (set -DVARNIX_SHARED_DIR)")
#define VARNIX_REQUIRE_MIDICSV() \
  VARNIX_SKIP_UNLESS(testutil::haveprogram("midicsv"), "midicsv is not installed (apt-get install midicsv)")

#endif
