// The command-line host's choice of answer for a file: its validators, the conditional
// fields of the request and its byte range.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace netlace::tools {

/// What the answer for a file depends on.
struct FileFacts {
  std::uint64_t size = 0;    ///< the file's length in bytes
  std::time_t modified = 0;  ///< its time of last change, in whole seconds (Last-Modified)
  std::string etag;          ///< its strong entity tag, quoted (ETag)
};

/// The fields of a request that a file's answer depends on; each is nothing when the request
/// has none (several lines of one name are joined with ", ").
struct FileConditions {
  std::optional<std::string> if_match;             ///< If-Match
  std::optional<std::string> if_unmodified_since;  ///< If-Unmodified-Since
  std::optional<std::string> if_none_match;        ///< If-None-Match
  std::optional<std::string> if_modified_since;    ///< If-Modified-Since
  std::optional<std::string> range;                ///< Range
  std::optional<std::string> if_range;             ///< If-Range
};

/// How a GET (or HEAD) of a file is answered.
struct FileAnswer {
  int status = 200;          ///< 200, 206 (a range), 304, 412 or 416
  std::uint64_t first = 0;   ///< the offset of the first byte sent (200 and 206)
  std::uint64_t length = 0;  ///< the bytes sent from there (200 and 206)
};

/// Evaluates the preconditions in the order of RFC 9110 (section 13.2.2): If-Match, else
/// If-Unmodified-Since (a failure is 412); If-None-Match, else If-Modified-Since (a match is
/// 304, with the weak comparison of section 13.1.2 for If-None-Match); then Range, honoured
/// when If-Range (an entity tag compared strongly, or the exact Last-Modified date) holds.
/// One range of bytes (first-last, first-, or the suffix -N) is 206, or 416 when it lies past
/// the end; several ranges, another unit or a malformed field get the whole file, and so does
/// an empty file. A date that does not read is no condition at all.
FileAnswer DecideFileAnswer(const FileConditions& request, const FileFacts& file);

/// The strong entity tag of a file, quoted: its inode, size and time of last change in
/// nanoseconds, in hex, so that a file replaced or changed within the same second gets
/// another one.
std::string EntityTagOf(const struct stat& info);

/// The facts of a file from its status.
FileFacts FactsOf(const struct stat& info);

/// "bytes FIRST-LAST/SIZE" for a 206 answer, "bytes */SIZE" for a 416 one.
std::string ContentRange(const FileAnswer& answer, std::uint64_t size);

}  // namespace netlace::tools
