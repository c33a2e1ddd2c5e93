// Small string helpers with Go's semantics where the program relies on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Length in bytes of the white-space character (ASCII or Unicode, as Go's unicode.IsSpace)
// starting at s[i]; 0 when there is none.
std::size_t spaceLengthAt(std::string_view s, std::size_t i);
// Trims Unicode white space (ASCII blanks, U+0085, U+00A0 and the other Unicode spaces).
std::string trimSpace(std::string_view s);
std::string trimRight(std::string_view s, std::string_view cutset);
std::string trimLeft(std::string_view s, std::string_view cutset);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
// Go's strings.Split: n+1 pieces for n separators; an empty input gives one empty piece.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Go's strings.Fields: runs of white space separate; no empty pieces.
std::vector<std::string> fields(std::string_view s);
// Lines without their "\n" or "\r\n"; a final line feed does not add an empty line.
std::vector<std::string> splitLines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
// Texts received from servers are cut to their first n bytes, followed by "…".
std::string truncateBytes(std::string_view s, std::size_t n);
std::string hexEncode(std::string_view bytes);

}  // namespace base
