#pragma once
// The program's command-line options, their parser and the help text.
//
// The parser is our own: no option library reproduces these rules exactly (abbreviated long
// names with an exact name winning, optional values that stop at the next option, one option
// with up to two optional values, and the exact failure messages users and scripts see).
//
// Syntax accepted, left to right:
// - "--" ends option processing; every later argument is a leftover. A lone "-" is a leftover
//   (or a value, where an option takes one).
// - "--name" or "--name=value". The name may be any prefix that only one long name begins
//   with; a complete long name wins over longer ones. "=value" on an option that takes no value
//   is unrecognised.
// - "-x" names a short option. Short options without a value may be grouped ("-sv" is -s -v);
//   the first option of a group that takes a value takes the rest of the argument as its value
//   ("-fconf.json", "-a9000", "-sfconf.json"). No "=" is stripped: "-f=x" gives the value "=x".
//   A single "-" never introduces a long name ("-help" is unrecognised, as is "-h").
// - An option that takes values then takes following arguments, up to its maximum (one, or two
//   for the two-value shape; an attached value counts as the first), as long as the next argument
//   is not itself an option of this set. An argument is an option of this set when it is "--",
//   begins with "--" and names (or is a prefix of) a long name, or begins with "-" followed by a
//   short name. So "-x -zzz" gives -x the value "-zzz", while "-x -s" leaves -x without one.
// - Values are taken exactly as given (no quotes are stripped: the shell has done that).
// - Anything else is a leftover; leftovers keep their order.
// Every option may occur more than once; each occurrence keeps its own values.

#include <optional>
#include <string>
#include <vector>

namespace fennock::frontend {

// One option: its names, how many values it takes, and how the help shows it.
struct OptionDef {
    char shortName;
    std::string longName;
    enum class Shape {
        None,             // a switch
        Required,         // exactly one value
        Optional,         // zero or one value
        UpToTwoOptional,  // zero, one or two values
    } shape;
    std::string placeholder;  // shown in the help as " <placeholder>" for options with values
    std::string description;
};

// One occurrence of an option; `values` is empty when it was given without a value.
struct ParsedOption {
    char shortName;
    std::vector<std::string> values;
};

// The result of parsing: the occurrences in command-line order and the leftover arguments.
// Immutable once built; safe to read from any thread.
class ParsedCommandLine {
  public:
    ParsedCommandLine() = default;
    ParsedCommandLine(std::vector<ParsedOption> options, std::vector<std::string> leftovers);

    bool has(char shortName) const;
    // The first value of the option across all its occurrences (so the first of two "-f a -f b"
    // is "a", and "-d -d x" gives "x"); nullopt when no occurrence has a value.
    std::optional<std::string> value(char shortName) const;
    // As above, with `fallback` when the option has no value (or is absent).
    std::string value(char shortName, const std::string& fallback) const;
    // All values across all occurrences in order; nullopt when there are none.
    std::optional<std::vector<std::string>> values(char shortName) const;
    // The occurrences in command-line order (long names already turned into short names).
    const std::vector<ParsedOption>& options() const { return options_; }
    const std::vector<std::string>& leftovers() const { return leftovers_; }

  private:
    std::vector<ParsedOption> options_;
    std::vector<std::string> leftovers_;
};

// The program's 13 options, in definition order (which decides the order of the candidates in
// an "Ambiguous option" message).
std::vector<OptionDef> commandLineOptions();

// Parses `args` (without the program name). Throws fennock::ParseError with
// "Unrecognized option: ARG", "Missing argument for option: X" or
// "Ambiguous option: '--ARG'  (could be: 'a', 'b')".
ParsedCommandLine parseCommandLine(const std::vector<OptionDef>& options,
                                   const std::vector<std::string>& args);

// The whole help, every line ended by "\n": the usage line, the header, then one entry per
// option sorted by short name ignoring case, wrapped at 74 columns.
std::string helpText(const std::vector<OptionDef>& options);

// Writes helpText on standard output in one piece. The caller then ends with status 0.
void showHelp(const std::vector<OptionDef>& options);

}  // namespace fennock::frontend
