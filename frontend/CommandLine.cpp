#include "frontend/CommandLine.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string_view>
#include <utility>

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "frontend/ConfigFile.hpp"
#include "frontend/Settings.hpp"

namespace fennock::frontend {
namespace {

using Shape = OptionDef::Shape;

// Compared with string sizes, so it counts bytes; that equals columns as long as the help text is
// ASCII.
constexpr std::size_t kHelpWidth = 74;
constexpr std::size_t kDescriptionGap = 3;

// Gives the upper bound only; that a Required option has at least one value is checked in
// occurrence().
std::size_t maxValues(Shape shape) {
    switch (shape) {
        case Shape::None:
            return 0;
        case Shape::Required:
        case Shape::Optional:
            return 1;
        case Shape::UpToTwoOptional:
            return 2;
    }
    return 0;
}

const OptionDef* findShort(const std::vector<OptionDef>& options, char name) {
    for (const auto& option : options) {
        if (option.shortName == name) return &option;
    }
    return nullptr;
}

// The long names that `name` selects: the exact one alone when there is one, otherwise every
// long name beginning with it, in definition order.
std::vector<const OptionDef*> matchLong(const std::vector<OptionDef>& options,
                                        std::string_view name) {
    std::vector<const OptionDef*> matches;
    // "--=x" has an empty name. Every long name begins with the empty string, so without this line
    // it would be reported as ambiguous instead of unrecognised.
    if (name.empty()) return matches;
    for (const auto& option : options) {
        if (option.longName == name) return {&option};
        if (std::string_view(option.longName).starts_with(name)) matches.push_back(&option);
    }
    return matches;
}

// Whether an option waiting for a value must leave `arg` alone.
bool isOptionOfSet(const std::vector<OptionDef>& options, std::string_view arg) {
    if (arg == "--") return true;
    if (arg.starts_with("--")) {
        std::string_view name =
            arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos
                                                                  : arg.find('=') - 2);
        // An ambiguous abbreviation counts as an option too, while an unknown name such as "--zzz"
        // does not and may be taken as a value.
        return !matchLong(options, name).empty();
    }
    // Only the first letter is looked up. "-5" can therefore be a value as long as no option is
    // named "5", and so can a lone "-".
    return arg.size() > 1 && arg[0] == '-' && findShort(options, arg[1]) != nullptr;
}

class Parser {
  public:
    Parser(const std::vector<OptionDef>& options, const std::vector<std::string>& args)
        : options_(options), args_(args) {}

    ParsedCommandLine run() {
        while (next_ < args_.size()) {
            const std::string& arg = args_[next_++];
            if (arg == "--") {
                leftovers_.insert(leftovers_.end(),
                                  args_.begin() + static_cast<std::ptrdiff_t>(next_), args_.end());
                break;
            }
            if (arg.starts_with("--")) {
                longOption(arg);
            } else if (arg.size() > 1 && arg[0] == '-') {
                shortOptions(arg);
            } else {
                leftovers_.push_back(arg);
            }
        }
        return ParsedCommandLine(std::move(parsed_), std::move(leftovers_));
    }

  private:
    void longOption(const std::string& arg) {
        std::size_t equals = arg.find('=');
        std::string_view name = std::string_view(arg).substr(
            2, equals == std::string::npos ? std::string::npos : equals - 2);
        // With the program's own table, "--conf" selects config, but "--con" fits both config and
        // connect and is refused.
        auto matches = matchLong(options_, name);
        if (matches.empty()) throw ParseError("Unrecognized option: " + arg);
        if (matches.size() > 1) {
            // The value after "=" is left out of the message: it may be a password.
            std::string message = "Ambiguous option: '" + arg.substr(0, equals) + "'  (could be: ";
            for (std::size_t i = 0; i < matches.size(); ++i) {
                if (i > 0) message += ", ";
                message += "'" + matches[i]->longName + "'";
            }
            throw ParseError(message + ")");
        }
        const OptionDef& option = *matches.front();
        if (equals == std::string::npos) {
            occurrence(option, std::nullopt);
        } else if (option.shape == Shape::None) {
            throw ParseError("Unrecognized option: " + arg);
        } else {
            occurrence(option, arg.substr(equals + 1));
        }
    }

    // Takes letters as flags until one accepts a value; that option ends the cluster. "-sfx"
    // records s, then f with the value "x", and "-sf x" gives the same result.
    void shortOptions(const std::string& arg) {
        for (std::size_t i = 1; i < arg.size(); ++i) {
            const OptionDef* option = findShort(options_, arg[i]);
            if (option == nullptr) throw ParseError("Unrecognized option: " + arg);
            if (option->shape == Shape::None) {
                parsed_.push_back({option->shortName, {}});
                continue;
            }
            if (i + 1 < arg.size()) {
                occurrence(*option, arg.substr(i + 1));
            } else {
                occurrence(*option, std::nullopt);
            }
            return;
        }
    }

    // Records one occurrence: its attached value, if any, then as many following arguments as
    // the option still takes.
    void occurrence(const OptionDef& option, std::optional<std::string> attached) {
        ParsedOption result{option.shortName, {}};
        // An attached value skips the isOptionOfSet test, so "-f-x" gives f the value "-x", which
        // as a separate argument would be read as the option x.
        if (attached) result.values.push_back(std::move(*attached));
        const std::size_t limit = maxValues(option.shape);
        // For an option of up to two values, "-c host pw more" takes "host" and "pw" and leaves
        // "more" over, while "-c host -v" stops after "host" because v is a known option.
        while (result.values.size() < limit && next_ < args_.size() &&
               !isOptionOfSet(options_, args_[next_])) {
            result.values.push_back(args_[next_++]);
        }
        // An attached empty value is enough: "--config=" records one empty string and passes.
        if (option.shape == Shape::Required && result.values.empty()) {
            throw ParseError(std::string("Missing argument for option: ") + option.shortName);
        }
        parsed_.push_back(std::move(result));
    }

    const std::vector<OptionDef>& options_;
    const std::vector<std::string>& args_;
    std::size_t next_ = 0;
    std::vector<ParsedOption> parsed_;
    std::vector<std::string> leftovers_;
};

std::string trimRight(std::string_view text) {
    std::size_t end = text.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
}

std::string_view trim(std::string_view text) {
    std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// Appends `line` to `out`, broken into lines of at most kHelpWidth characters at the last
// space that keeps a line within the width; continuation lines are indented by `indent`.
void appendWrapped(std::string& out, std::string line, std::size_t indent) {
    while (line.size() > kHelpWidth) {
        // A space right after the last column still leaves a full-width line before it.
        std::size_t space = line.rfind(' ', kHelpWidth);
        // The indent is made of spaces too. Breaking a continuation line inside it would print an
        // empty line and rebuild the same text, so the loop would never end.
        if (space == std::string::npos || space <= indent) {
            space = kHelpWidth;  // one word wider than the column: cut it
        }
        out += trimRight(std::string_view(line).substr(0, space));
        out += '\n';
        // Trimming drops the space at the break, so the continuation text starts exactly at the
        // indent.
        line = std::string(indent, ' ') + std::string(trim(std::string_view(line).substr(space)));
    }
    out += trimRight(line);
    out += '\n';
}

}  // namespace

ParsedCommandLine::ParsedCommandLine(std::vector<ParsedOption> options,
                                     std::vector<std::string> leftovers)
    : options_(std::move(options)), leftovers_(std::move(leftovers)) {}

bool ParsedCommandLine::has(char shortName) const {
    return std::any_of(options_.begin(), options_.end(),
                       [&](const ParsedOption& option) { return option.shortName == shortName; });
}

// The first occurrence that has a value wins: "-n a -n b" gives "a". An option given without a
// value also yields nullopt, so only has() tells it from an absent one.
std::optional<std::string> ParsedCommandLine::value(char shortName) const {
    for (const auto& option : options_) {
        if (option.shortName == shortName && !option.values.empty()) return option.values.front();
    }
    return std::nullopt;
}

// The fallback also stands in for an option that was given without a value.
std::string ParsedCommandLine::value(char shortName, const std::string& fallback) const {
    return value(shortName).value_or(fallback);
}

// Joins the values of all occurrences in command-line order, so "-e a -e b" gives "a" and "b". The
// result is never an empty list: without values it is nullopt, even if the option was given.
std::optional<std::vector<std::string>> ParsedCommandLine::values(char shortName) const {
    std::vector<std::string> all;
    for (const auto& option : options_) {
        if (option.shortName == shortName) {
            all.insert(all.end(), option.values.begin(), option.values.end());
        }
    }
    if (all.empty()) return std::nullopt;
    return all;
}

std::vector<OptionDef> commandLineOptions() {
    return {
        {'?', "help", Shape::None, "", "Shows help"},
        {'f', "config", Shape::Required, "arg",
         "Specify config file (use " + std::string(kTempFileRequest) +
             " with -d or -e for a fresh temporary config)"},
        {'d', "directory", Shape::Optional, "arg",
         "Generate a tail config by recursively scanning a directory (default: current "
         "directory)"},
        {'n', "name", Shape::Required, "arg", "Override the root config name"},
        {'e', "exec", Shape::Required, "arg",
         "Add a process command to a generated config (repeatable)"},
        {'x', "expression", Shape::Required, "arg", "Specify an expression for filtering log data"},
        {'s', "stdout", Shape::None, "", "Print logs to STDOUT"},
        {'c', "connect", Shape::UpToTwoOptional, "server> <password",
         "Connect to a fennock server, with an optional password (hostname[:port] tries wss:// "
         "then ws://, each with and without /fennock/)"},
        {'g', "generate", Shape::Required, "arg",
         "Generate a launch script (Windows: .cmd, POSIX: Bash)"},
        {'p', "password", Shape::Required, "arg", "Set password for the local api server -a"},
        {'l', "log", Shape::Required, "arg", "Select which log to view"},
        {'v', "verbose", Shape::None, "", "Turn on verbose output"},
        {'a', "api", Shape::Optional, "arg",
         "Turn on api server, optional argument to specify port (default " +
             std::to_string(kDefaultApiPort) + ")"},
    };
}

ParsedCommandLine parseCommandLine(const std::vector<OptionDef>& options,
                                   const std::vector<std::string>& args) {
    return Parser(options, args).run();
}

std::string helpText(const std::vector<OptionDef>& options) {
    std::vector<const OptionDef*> sorted;
    for (const auto& option : options) sorted.push_back(&option);
    auto folded = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    // Letter case is ignored, and the stable sort keeps options whose letters differ only in case
    // in table order.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const OptionDef* a, const OptionDef* b) {
        return folded(a->shortName) < folded(b->shortName);
    });

    std::vector<std::string> columns;
    std::size_t columnWidth = 0;
    for (const OptionDef* option : sorted) {
        std::string column = std::string(" -") + option->shortName + ",--" + option->longName;
        // The outer brackets are added here, so the placeholder "server> <password" comes out as
        // "<server> <password>".
        if (option->shape != Shape::None) column += " <" + option->placeholder + ">";
        columnWidth = std::max(columnWidth, column.size());
        columns.push_back(std::move(column));
    }

    std::string text = "usage: fennock\n";
    appendWrapped(text, "Fennock: A tool for tapping into several log streams at once", 0);
    // In the program's own table the connect column is widest with 33 characters, so descriptions
    // start after 36 and have 38 left on each line.
    const std::size_t indent = columnWidth + kDescriptionGap;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        std::string line = columns[i];
        // This only pads, never cuts, because the indent exceeds the widest column.
        line.resize(indent, ' ');
        appendWrapped(text, line + sorted[i]->description, indent);
    }
    return text;
}

void showHelp(const std::vector<OptionDef>& options) { Console::outRaw(helpText(options)); }

}  // namespace fennock::frontend
