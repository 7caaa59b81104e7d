// Internal header: fields of delimited texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace netlace::genlib {

/// Field n (from 1) of text cut at delim; the empty text when n < 1 or there is no such field.
std::string_view GetField(std::string_view text, std::string_view delim, int n);
/// The position (from 1) of the first field of list equal to item, 0 if none or if the list
/// or item is empty; error 6 when more than 32767 fields precede a missing item.
std::int16_t ListIndex(std::string_view list, std::string_view delim, std::string_view item);
/// True when an element of a comma-separated list such as a Connection value, trimmed of
/// blanks (space and tab), is token in any ASCII case; an empty token is never found.
bool HasToken(std::string_view list, std::string_view token) noexcept;
/// Trims spaces (code 32 only) from both ends and folds every run of spaces into one.
std::string CollapseSpaces(std::string_view text);
/// CollapseSpaces into out, which is emptied first and keeps its storage (the text must not
/// lie inside out).
void CollapseSpacesInto(std::string_view text, std::string& out);

}  // namespace netlace::genlib
