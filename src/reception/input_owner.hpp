// Internal header: what the input driver asks of the owner of a connection's byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace netlace {

/// The input driver's calls to the owner of the connections: the source of their bytes and
/// what becomes of the connection when its input says so (the component; a recorder in tests).
class InputOwner {
 public:
  virtual ~InputOwner() = default;
  /// How many received bytes of nCID wait to be taken (0 when it has no source).
  virtual std::int32_t InputWaiting(std::int16_t nCID) {
    (void)nCID;
    return 0;
  }
  /// Moves the received bytes of nCID that wait into text (replacing its content).
  virtual void TakeInput(std::int16_t nCID, std::string& text) {
    (void)nCID;
    text.clear();
  }
  /// Moves up to room received bytes of nCID to at, the ones that wait first, then what more
  /// the source has at once; returns how many (0: none, or the source cannot read this way
  /// and the bytes come through TakeInput).
  virtual std::size_t ReadInput(std::int16_t nCID, char* at, std::size_t room) {
    (void)nCID;
    (void)at;
    (void)room;
    return 0;
  }
  /// A request head on an HTTP/1.1 connection asked for "100-continue" and its body is still
  /// to come: the owner sends the interim response before the driver reads on.
  virtual void ContinueExpected(std::int16_t nCID) { (void)nCID; }
  /// The connection's input was malformed (number from netlace::errors, a description, the
  /// status a server answers with); the driver takes no more of its text. The owner answers
  /// where it can and drops the connection.
  virtual void Malformed(std::int16_t nCID, int number, const std::string& description,
                         std::int16_t status) {
    (void)nCID;
    (void)number;
    (void)description;
    (void)status;
  }
  /// Nothing of nCID is being parsed or waits to be: a close the owner held back until then
  /// may take effect now.
  virtual void InputDrained(std::int16_t nCID) { (void)nCID; }
};

}  // namespace netlace
