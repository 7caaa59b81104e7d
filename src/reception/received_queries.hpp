// Internal header: the read-only queries over a connection's received message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/connection_table.hpp"

namespace netlace {

/// The queries through which the host reads what a connection received. All but Header
/// answer 0 or the empty text for an nCID outside the table; Header raises error 9.
class ReceivedQueries {
 public:
  explicit ReceivedQueries(const ConnectionTable& table) : table_(table) {}

  /// The number of header lines; error 6 above 32767.
  std::int16_t HeadCount(std::int16_t nCID) const;
  /// The number of body elements; error 6 above 32767.
  std::int16_t BodyCount(std::int16_t nCID) const;
  /// Header line nLine as stored, or the empty text.
  std::string HeadLine(std::int16_t nCID, std::int16_t nLine) const;
  /// Body element nLine as stored, or the empty text.
  std::string MessageLine(std::int16_t nCID, std::int16_t nLine) const;
  /// The trimmed value of the first header line named cHeadName (any case), or the empty
  /// text; error 9 for an nCID outside the table, error 6 above 32767 header lines.
  std::string Header(std::int16_t nCID, const std::string& cHeadName) const;
  /// The exact body bytes, or the empty text.
  std::string MessageBody(std::int16_t nCID) const;
  /// The peer address stored at the accept, or the empty text.
  std::string RemoteHostIP(std::int16_t nCID) const;

  /// The Header lookup on one record, without the 16-bit limit; the parser uses it for the
  /// framing headers.
  static std::string_view FindHeader(const ConnectionRecord& record, std::string_view name);
  /// The same lookup, telling a missing header (no value) from an empty one.
  static std::optional<std::string_view> LookupHeader(const ConnectionRecord& record,
                                                      std::string_view name);

  /// The values of the headers that frame a message, each as LookupHeader gives it.
  struct FramingValues {
    /// Transfer-Encoding.
    std::optional<std::string_view> coding;
    /// Content-Length.
    std::optional<std::string_view> length;
    /// Expect.
    std::optional<std::string_view> expect;
  };
  /// The framing headers of a head, read in one walk over its lines.
  static FramingValues LookupFraming(const LineList& head);
  /// The value of one line when it is named name (any case), as LookupHeader reads it.
  static std::optional<std::string_view> MatchHeader(std::string_view line, std::string_view name);
  /// MatchHeader for a stored line that the parser noted as one named name: it was stored as
  /// the name, its colon and the value, so the name needs no second compare.
  static std::string_view NotedValue(std::string_view line, std::string_view name);

  /// True when a request's framing headers can be read in more than one way: Content-Length
  /// together with Transfer-Encoding, more than one of either, a length that is not one plain
  /// decimal number, or codings that do not end in chunked. The parser frames such a request
  /// one way; a proxy in front of us may have framed it another, and then what we would read
  /// next as a request is what it took for body, or the other way round (RFC 9112, sections
  /// 6.1 and 6.3).
  static bool FramingIsAmbiguous(const LineList& head);
  /// The same rule, given how many Content-Length and Transfer-Encoding lines there are
  /// (counts above 1 may stop at 2) and, where there is one, its value.
  static bool FramingIsAmbiguous(int lengths, int codings, std::optional<std::string_view> length,
                                 std::optional<std::string_view> coding);

  /// The names of the framing headers.
  static constexpr std::string_view kTransferEncoding = "Transfer-Encoding";
  static constexpr std::string_view kContentLength = "Content-Length";
  static constexpr std::string_view kExpect = "Expect";
  /// The name of the header that says whether the connection stays open.
  static constexpr std::string_view kConnection = "Connection";

  /// FindHeader(record, kConnection), read from the line the parser noted while it stored
  /// the head when those notes cover every stored line.
  static std::string_view ConnectionHeader(const ConnectionRecord& record);

 private:
  const ConnectionTable& table_;
};

}  // namespace netlace
