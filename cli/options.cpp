/*
 * Turns argv into a stream of option ids and a list of operands, and reads the numbers given as
 * option values. Each call of next() consumes arguments until it meets an option, setting operands
 * aside on the way, and hands the option to the short or the long form's routine. Those share a
 * cursor into argv, the rest of a bundle, and the spelling and value of the current option, so a
 * caller must use the value before calling next() again. Help, version and errors print at once
 * and come back as kStop, with the exit status kept for the caller.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

// The two options every program has, beside its own.
constexpr char kHelpLong[] = "help";
constexpr char kVersionLong[] = "version";
// Negative, so that they cannot be mistaken for a program's own ids, which are 0 or more; they
// stay inside longoption() and are not returned by next().
constexpr int kHelpId = -10;
constexpr int kVersionId = -11;

}  // namespace

Parser::Parser(const char* program, const Option* options, std::size_t count, const char* usage,
               const char* version, FILE* out, FILE* err)
    : program_(program),
      options_(options),
      count_(count),
      usage_(usage),
      version_(version),
      out_(out),
      err_(err) {}

int Parser::usageerror(const std::string& what) {
  std::fprintf(err_, "%s: %s\nTry '%s --help' for more information.\n", program_, what.c_str(),
               program_);
  status_ = kExitUsage;
  return kExitUsage;
}

int Parser::wrongoption(const std::string& what) {
  usageerror(what);
  return kStop;
}

// Relies on the spelling and value left by the last next(); a null value is shown as ''.
int Parser::badvalue(const std::string& expected) {
  return usageerror("option '" + spelled_ + "': '" + (value_ ? value_ : "") + "' is not " + expected);
}

int Parser::printhelp() { return stop(writeall(out_, usage_, program_, "standard output", err_)); }

int Parser::printversion() {
  const std::string line = std::string(program_) + " " + version_ + "\n";
  return stop(writeall(out_, line.c_str(), program_, "standard output", err_));
}

int Parser::next(int argc, char** argv) {
  value_ = nullptr;
  // An unfinished bundle comes before the next argument: for "-mv" the first call returns m and
  // leaves bundle_ at "v", the second returns v. bundle_ is null or points at one more letter at
  // least, never at the closing null.
  if (bundle_ != nullptr) return shortoption(argc, argv);
  while (index_ < argc) {
    const char* arg = argv[index_];
    if (optionsdone_ || arg[0] != '-' || arg[1] == '\0') {
      operands_.push_back(arg);
      ++index_;
      continue;
    }
    ++index_;
    if (arg[1] == '-') {
      if (arg[2] == '\0') {
        optionsdone_ = true;
        continue;
      }
      bundle_ = arg + 2;
      return longoption(argc, argv);
    }
    bundle_ = arg + 1;
    return shortoption(argc, argv);
  }
  return kEnd;
}

// One letter of the bundle at bundle_: with a value, the rest of the bundle
// or else the next argument is the value.
int Parser::shortoption(int argc, char** argv) {
  const char letter = *bundle_++;
  spelled_ = std::string("-") + letter;
  const Option* found = nullptr;
  for (std::size_t i = 0; i < count_; ++i)
    if (options_[i].shortname == letter) found = &options_[i];
  // The table is searched first, so a program that defines its own 'h' replaces the built-in help
  // letter.
  if (found == nullptr) {
    bundle_ = nullptr;
    if (letter == 'h') return printhelp();
    return wrongoption("unknown option '" + spelled_ + "'");
  }
  if (found->arg == Arg::kRequired) {
    // With j taking a value, "-mj4" gives m, then j with "4"; "-j 4" takes the next argument, even
    // one that starts with a dash.
    if (*bundle_ != '\0') {
      value_ = bundle_;
    } else if (index_ < argc) {
      value_ = argv[index_++];
    } else {
      bundle_ = nullptr;
      return wrongoption("option '" + spelled_ + "' needs an argument");
    }
    bundle_ = nullptr;
  } else if (*bundle_ == '\0') {
    bundle_ = nullptr;
  }
  return found->id;
}

// "--name", "--name=value" or "--name value" at bundle_ (after the dashes).
int Parser::longoption(int argc, char** argv) {
  const char* text = bundle_;
  bundle_ = nullptr;
  const char* equals = std::strchr(text, '=');
  const std::size_t length = equals ? static_cast<std::size_t>(equals - text) : std::strlen(text);
  spelled_ = "--" + std::string(text, length);

  // An exact name wins; otherwise a prefix must name exactly one option.
  const Option* exact = nullptr;
  const Option* prefixed = nullptr;
  int prefixes = 0;
  int builtin = 0;
  // prefixes counts the names that `text` shortens, and -1 marks an exact match, which ends the
  // search. With "merged" and "meter" in the table, "--me" counts 2 and is refused, while "--mer"
  // counts 1. A null option stands for a built-in, told apart by `builtin`.
  auto consider = [&](const char* name, const Option* option, int id) {
    if (name == nullptr || std::strncmp(name, text, length) != 0) return;
    if (name[length] == '\0') {
      exact = option;
      builtin = option ? 0 : id;
      prefixes = -1;
    } else if (prefixes >= 0) {
      if (++prefixes == 1) {
        prefixed = option;
        builtin = option ? 0 : id;
      }
    }
  };
  for (std::size_t i = 0; i < count_ && prefixes >= 0; ++i)
    consider(options_[i].longname, &options_[i], 0);
  if (prefixes >= 0) consider(kHelpLong, nullptr, kHelpId);
  if (prefixes >= 0) consider(kVersionLong, nullptr, kVersionId);
  // An empty name, as in "--=x", would be a prefix of every name, so it is refused here.
  if (prefixes == 0 || length == 0) return wrongoption("unknown option '" + spelled_ + "'");
  if (prefixes > 1) return wrongoption("ambiguous option '" + spelled_ + "'");
  const Option* found = prefixes < 0 ? exact : prefixed;
  if (found == nullptr) {
    if (equals) return wrongoption("option '" + spelled_ + "' takes no argument");
    return builtin == kHelpId ? printhelp() : printversion();
  }
  // From here on messages show the full name, even when the user typed a shortened one.
  spelled_ = std::string("--") + found->longname;
  if (found->arg == Arg::kNone) {
    if (equals) return wrongoption("option '" + spelled_ + "' takes no argument");
    return found->id;
  }
  if (equals) {
    // "--name=" gives an empty value, not a missing one.
    value_ = equals + 1;
  } else if (index_ < argc) {
    value_ = argv[index_++];
  } else {
    return wrongoption("option '" + spelled_ + "' needs an argument");
  }
  return found->id;
}

bool parseint(const char* text, long long low, long long high, long long& value) {
  if (text == nullptr || *text == '\0') return false;
  // strtoll would take leading blanks and a plus sign; a count does not.
  if (!(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 10);
  // A lone "-" passes the first test but is caught here, as strtoll then converts nothing. `value`
  // is written only on success, so a default in it survives a bad argument.
  if (errno == ERANGE || end == text || *end != '\0' || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

bool parseint(const char* text, long low, long high, int& value) {
  long long parsed = 0;
  if (!parseint(text, static_cast<long long>(low), static_cast<long long>(high), parsed))
    return false;
  // The cast loses nothing as long as the caller's low and high fit in an int.
  value = static_cast<int>(parsed);
  return true;
}

bool parsedecimal(const char* text, double low, double high, double& value) {
  if (text == nullptr) return false;
  const std::size_t size = std::strlen(text);
  if (size == 0 || size > 32) return false;
  bool digits = false;
  bool point = false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // "5." and ".5" pass, a lone "." does not.
  if (!digits) return false;
  const double parsed = std::strtod(text, nullptr);
  if (!(parsed >= low && parsed <= high)) return false;
  value = parsed;
  return true;
}

int writeall(FILE* out, const char* text, const char* program, const char* label, FILE* err) {
  // Cleared so that an older error is not reported as the reason for this failure. The flush below
  // brings out a full disk now, while it can still change the status.
  errno = 0;
  const std::size_t length = std::strlen(text);
  const bool ok = std::fwrite(text, 1, length, out) == length && std::fflush(out) == 0 &&
                  !std::ferror(out);
  if (ok) return kExitOk;
  reportwriteerror(err, program, label);
  return kExitFailure;
}

void reportwriteerror(FILE* err, const char* program, const char* label) {
  const int code = errno ? errno : EIO;
  std::fprintf(err, "%s: %s: write error: %s\n", program, label, std::strerror(code));
}

}  // namespace cli
