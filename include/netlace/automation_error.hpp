// Public header: the one exception type that the component's members raise to the host.
#pragma once

#include <stdexcept>
#include <string>

#include "netlace/export.hpp"

namespace netlace {

/// Error numbers carried by AutomationError and by the Error event.
namespace errors {
inline constexpr int kInvalidUseOfNull = 94;    ///< a Null value where a value is needed
inline constexpr int kOverflow = 6;             ///< a number does not fit its integer type
inline constexpr int kOutOfMemory = 7;          ///< an allocation failed
inline constexpr int kSubscriptOutOfRange = 9;  ///< an index outside a table or list
inline constexpr int kTypeMismatch = 13;        ///< a value that cannot be converted
inline constexpr int kNotImplemented = 445;     ///< a member that this build does not offer yet
inline constexpr int kNoSuchElement = 340;      ///< a connection without a socket (already closed)
inline constexpr int kInvalidPropertyValue = 380;   ///< a property value outside its range
inline constexpr int kInvalidArgument = 10022;      ///< a socket operation given a bad value
inline constexpr int kAddressInUse = 10048;         ///< the local port is taken
inline constexpr int kAddressNotAvailable = 10049;  ///< the local address cannot be used
inline constexpr int kNetworkUnreachable = 10051;   ///< no route to the remote network
inline constexpr int kConnectionAborted = 10053;    ///< the connection was aborted locally
inline constexpr int kConnectionReset = 10054;      ///< the peer reset the connection
inline constexpr int kNotConnected = 10057;         ///< the socket carries no connection
inline constexpr int kTimedOut = 10060;             ///< the peer did not answer in time
inline constexpr int kConnectionRefused = 10061;    ///< nothing listens on the remote port
inline constexpr int kHostUnreachable = 10065;      ///< no route to the remote host
inline constexpr int kHostNotFound = 11001;         ///< the remote name does not resolve
inline constexpr int kWrongState = 30006;           ///< the socket's state does not allow this
inline constexpr int kClientBusy = 30007;           ///< connection 0 is busy with an outer call
inline constexpr int kLineEndInText = 30008;        ///< a CR or LF in a line the host gives
inline constexpr int kNoRequestWaits = 30009;       ///< an answer that no request waits for
inline constexpr int kLengthMismatch = 30010;       ///< a host Content-Length the body belies
inline constexpr int kPiecesOutOfStep = 30011;  ///< a body in pieces not where the call needs it
inline constexpr int kSocketFailure = 30020;    ///< any other failure of the socket layer
inline constexpr int kHeadLineTooLong = 31001;  ///< a received head line passed 64 KiB
inline constexpr int kBodyLengthOutOfRange = 31002;  ///< a length that does not fit 32 bits
inline constexpr int kBadChunkSize = 31003;          ///< a chunk-size line that is no hex number
inline constexpr int kHeadTooLarge = 31004;          ///< a head beyond 1 MiB or 32767 lines
inline constexpr int kAmbiguousHead = 31005;         ///< a bare CR, or a framing field name unclean
inline constexpr int kWrongStartLine = 31006;        ///< a start line of the other side, or none
inline constexpr int kStrictRefused = 31007;         ///< a request that strict reading refuses
inline constexpr int kTlsFailed = 32001;             ///< a TLS handshake or record failed
inline constexpr int kTlsCertificateExpired = 32002;   ///< the server's certificate is out of date
inline constexpr int kTlsUnknownIssuer = 32003;        ///< no trusted authority issued the chain
inline constexpr int kTlsNameMismatch = 32004;         ///< the certificate is for another host
inline constexpr int kTlsProtocolVersion = 32005;      ///< no TLS version in common (1.2 or newer)
inline constexpr int kTlsCertificateRejected = 32006;  ///< the certificate failed another check
inline constexpr int kTlsHandshakeTimeout = 32007;     ///< the handshake took too long
inline constexpr int kTlsPlaintext = 32008;            ///< plain HTTP came to a TLS port
inline constexpr int kTlsCertificateFile = 32009;      ///< a certificate or CA file is unusable
inline constexpr int kTlsKeyFile = 32010;              ///< a key file is unusable or does not fit
inline constexpr int kBodyTooLarge = 31008;  ///< a body beyond its limit or 32767 elements
}  // namespace errors

/// An error raised to the caller of a member: a number (see netlace::errors) and a text.
class NETLACE_API AutomationError : public std::runtime_error {
 public:
  /// Makes an error with its number and a description for people.
  AutomationError(int number, const std::string& description);

  /// The error number: 6 overflow, 9 subscript out of range, 13 type mismatch, socket errors.
  int Number() const noexcept { return number_; }

  /// The description of the error, without its number.
  const std::string& Description() const noexcept { return description_; }

 private:
  int number_;
  std::string description_;
};

}  // namespace netlace
