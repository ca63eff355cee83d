/*
 * Parses Go-style flags against definitions registered by stringFlag and boolFlag. Each
 * registration writes the default into the caller's variable at once and records its text for
 * usage. parse then overwrites the target variables as flags are met and keeps the arguments it
 * did not parse in rest_.
 */
#include "platform/flags.h"

#include <algorithm>

namespace vesk::platform {

bool parseBoolText(const std::string& text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    // Only these twelve exact spellings are accepted; anything else leaves *out unchanged and
    // returns false.
    if (text == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return *out = false, true;
  }
  return false;
}

void FlagSet::stringFlag(std::string name, std::string* value, std::string defaultValue,
                         std::string usage) {
  *value = defaultValue;
  flags_.push_back({std::move(name), std::move(usage), std::move(defaultValue), false, value, nullptr});
}

void FlagSet::boolFlag(std::string name, bool* value, bool defaultValue, std::string usage) {
  *value = defaultValue;
  flags_.push_back(
      {std::move(name), std::move(usage), defaultValue ? "true" : "false", true, nullptr, value});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or any word that does not start with "-" ends flag parsing without an error.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::Error;
    }
    ++i;
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // help and h count only when no flag of that name is defined. parse then returns Help at
      // once and ignores the remaining arguments.
      if (name == "help" || name == "h") return Outcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    if (flag->isBool) {
      // A bool flag never takes the next argument: "-allow-remote false" sets it true, and "false"
      // becomes the first rest argument, which stops parsing.
      if (!hasValue) {
        *flag->boolValue = true;
      } else if (!parseBoolText(value, flag->boolValue)) {
        error_ = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return Outcome::Error;
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      // The next argument is taken as the value even when it starts with "-".
      value = args[i++];
    }
    *flag->stringValue = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->isBool) line += " string";
    line += "\n    \t" + f->usage;
    // A default is shown only when it says something: a bool only when true, a string only when
    // non-empty.
    if (f->isBool ? f->defaultText == "true" : !f->defaultText.empty()) {
      line += f->isBool ? " (default true)" : " (default \"" + f->defaultText + "\")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace vesk::platform
