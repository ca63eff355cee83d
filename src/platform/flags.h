// A command-line flag set with the syntax operators know from Go programs:
// "-name value", "-name=value", "--name" too; a boolean flag alone or with
// "=true"/"=false"; parsing stops at the first non-flag argument or "--".
// Not thread-safe; used once at start-up.
#pragma once

#include <string>
#include <vector>

namespace vesk::platform {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void stringFlag(std::string name, std::string* value, std::string defaultValue, std::string usage);
  void boolFlag(std::string name, bool* value, bool defaultValue, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // Parses the arguments after the program name. On Error, `error()` says
  // why ("flag provided but not defined: -x").
  Outcome parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  const std::vector<std::string>& rest() const { return rest_; }
  // "Usage of PROGRAM:" and one entry per flag in name order.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultText;
    bool isBool = false;
    std::string* stringValue = nullptr;
    bool* boolValue = nullptr;
  };
  Flag* find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

// strconv.ParseBool's spellings: 1 t T TRUE true True, 0 f F FALSE false False.
bool parseBoolText(const std::string& text, bool* out);

}  // namespace vesk::platform
