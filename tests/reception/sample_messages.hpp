// The table of sample messages that the parser tests and the fuzzer's seed corpus share: raw
// input and the events (trace lines left out) that the whole text gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace netlace::testing {

/// One sample: where it arrives, the raw text, whether the peer closes after it, and the
/// expected events.
struct SampleMessage {
  const char* name;
  std::int16_t nCID;
  std::string text;
  bool closeAfter;
  std::vector<std::string> events;
};

/// Requests and responses covering every path of the parser.
std::vector<SampleMessage> SampleMessages();

}  // namespace netlace::testing
