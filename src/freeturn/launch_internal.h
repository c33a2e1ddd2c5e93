// The steps ResolveLaunch takes, for launch.cpp and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "freeturn/launch.h"

namespace freeturn {

// Replaces each known {name} in one left-to-right pass that never rescans inserted text;
// braced words that are not placeholders stay as written.
std::string substituteTemplate(std::string_view tmpl, const PlaceholderMap& vars, bool quote);

// The template split into arguments with each placeholder's value inside its argument,
// and the same template as a shell command line in which each placeholder is a positional
// parameter ("${1}", quoted for the quotes it stands in), so that no value is ever read
// as part of a command, a word or a quote. Splitting follows splitArgs; a placeholder
// is a known {name} outside an escape, found in one pass over the template alone.
struct ExpandedTemplate {
  std::vector<std::string> args;
  std::string shellLine;
  std::vector<std::string> shellValues;  // the values of ${1}, ${2}, ..., one per name used
};
base::Result<ExpandedTemplate> expandTemplate(std::string_view tmpl, const PlaceholderMap& vars);

// Splits like a shell without expansions: blanks separate, '...' and "..." group, a
// backslash escapes the next character outside single quotes. '' and "" are one empty
// argument, so an empty placeholder value keeps every following flag in its place.
base::Result<std::vector<std::string>> splitArgs(std::string_view text);

// The environment plus the KEY=VALUE lines of `extra` (blank lines, "#" comments and lines
// without "=" skipped). A key given twice keeps its last value.
std::vector<std::string> mergeEnv(std::vector<std::string> env, std::string_view extra);

// The routes script: the downloaded one for an empty preference, an absolute path as
// given, a name inside "scripts" when such a file exists, else beside the client.
base::Result<std::string> resolveRoutesPath(std::string_view pref);

// The text before the last "/" or "\"; "." when there is neither.
std::string filepathDir(std::string_view path);

}  // namespace freeturn
