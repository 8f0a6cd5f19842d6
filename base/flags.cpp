/*
 * Parses command-line flags into typed values. Bool, String and Int register a flag through Add
 * and return a pointer to its value, which holds the default until Parse overwrites it, so
 * registration must come before Parse and values should be read after it. Parse consumes flags
 * from the front, records which ones were given, and keeps the remaining arguments. Errors and
 * help requests print the usage text to the stream passed in.
 */
#include "base/flags.h"

#include <charconv>

#include "base/strings.h"

namespace base {

// Each flag is allocated separately, so the pointers handed out stay good as more flags are added.
// Registering a name again replaces its flag, and pointers from the first registration must no
// longer be used.
FlagSet::Flag& FlagSet::Add(const std::string& name, Kind kind, const std::string& help) {
  auto f = std::make_unique<Flag>();
  f->kind = kind;
  f->help = help;
  auto& slot = flags_[name];
  slot = std::move(f);
  return *slot;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  Flag& f = Add(name, Kind::kBool, help);
  f.b = def;
  // Kept as text, so the usage still shows the default after Parse has changed the value.
  f.def_text = def ? "true" : "false";
  return &f.b;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& help) {
  Flag& f = Add(name, Kind::kString, help);
  f.s = def;
  f.def_text = def;
  return &f.s;
}

long long* FlagSet::Int(const std::string& name, long long def, const std::string& help) {
  Flag& f = Add(name, Kind::kInt, help);
  f.i = def;
  f.def_text = std::to_string(def);
  return &f.i;
}

void FlagSet::PrintDefaults(FILE* out) const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    // A one-letter boolean flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = f->help;
    // The replacement is 6 characters long, and stepping over it keeps the search from finding the
    // newline it just inserted.
    for (size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6)
      help.replace(p, 1, "\n    \t");
    line += help;
    // Defaults of false, empty and 0 are left out of the help.
    bool zero = (f->kind == Kind::kBool && f->def_text == "false") ||
                (f->kind == Kind::kString && f->def_text.empty()) ||
                (f->kind == Kind::kInt && f->def_text == "0");
    if (!zero)
      line += f->kind == Kind::kString ? " (default " + Quote(f->def_text) + ")"
                                       : " (default " + f->def_text + ")";
    std::fprintf(out, "%s\n", line.c_str());
  }
}

void FlagSet::Usage(FILE* out) const {
  if (usage_) {
    usage_(out);
    return;
  }
  std::fprintf(out, "Usage of %s:\n", name_.c_str());
  PrintDefaults(out);
}

// Stops at the first failure: flags handled earlier keep their new values, and rest_ is not
// updated. When a flag is repeated, the last value wins.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, FILE* err_out) {
  auto fail = [&](const std::string& msg) {
    std::fprintf(err_out, "%s\n", msg.c_str());
    Usage(err_out);
    return Outcome::kError;
  };
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" counts as an ordinary argument. The first such argument ends parsing, so flags
    // after it are left in rest_.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    bool has_value = false;
    std::string value;
    // Only the first "=" splits, so "-o=a=b" gives the value "a=b", and "-o=" gives an empty value
    // that still counts as present.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only after the lookup fails, so a program can define its own help or h flag.
      if (name == "help" || name == "h") {
        Usage(err_out);
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = *it->second;
    if (f.kind == Kind::kBool) {
      // A boolean does not take the next argument: in "-v false" the flag becomes true and "false"
      // ends the parsing.
      if (!has_value) {
        f.b = true;
      } else if (value == "1" || value == "t" || value == "T" || value == "true" ||
                 value == "TRUE" || value == "True") {
        f.b = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                 value == "FALSE" || value == "False") {
        f.b = false;
      } else {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // Takes the next argument whatever it looks like, so "-n -5" sets n to -5.
        value = args[++i];
      }
      if (f.kind == Kind::kString) {
        f.s = value;
      } else {
        long long v = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        // The whole text must be used: "12x" stops after two characters and is refused, as are an
        // empty value and one too large for the type.
        if (ec != std::errc() || p != value.data() + value.size()) {
          return fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error");
        }
        f.i = v;
      }
    }
    set_[name] = true;
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::kOk;
}

}  // namespace base
