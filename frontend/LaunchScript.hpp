#pragma once
// Launch scripts: a Windows command script that starts the program again with the options of the
// present command line. Scripts are always Windows command scripts (CR LF line ends, the
// program called as "fennock.exe"), whatever system writes them.
// Pure functions of their arguments (and, for generateLaunchScript, the current directory);
// called by start-up on the main thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "frontend/CommandLine.hpp"

namespace fennock::frontend {

// The script's path for the value of option -g: the value with trailing "/" dropped, its last
// extension (a dot that is not the name's first character, and what follows) replaced by
// ".cmd"; a folder in front is kept. A bare name is relative to the current directory.
std::filesystem::path launchScriptFile(const std::string& value);

// The whole script text. Every option except -g is written again under its short name with its
// values, in command-line order; a generated configuration (-d / -e) is either generated afresh
// on each run (with "-f _TEMP_FILE_") or loaded from the file this run wrote (-d and -e left
// out, -f kept or added as the absolute path of ".fennock.json" in the current directory).
// " -s" is added unless -s or -a was given; leftovers follow the options.
// Throws IllegalArgument (from batchQuote) when a value or leftover cannot be written; no
// partial text is returned.
std::string generateLaunchScript(const ParsedCommandLine& commandLine);

// One argument in script form: quoted for the Windows command-line parser, then every
// character the command processor would act on ("%", the double quote, "^", "&", "|", "<",
// ">", "(", ")") protected, so the result always reads ^"...^". "!" is left alone because the
// script turns delayed expansion off.
// Throws IllegalArgument "Windows script arguments cannot contain line breaks or NUL": a script
// line cannot carry them.
std::string batchQuote(std::string_view argument);

}  // namespace fennock::frontend
