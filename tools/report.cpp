/*
 * Collects a received message as text lines in one growing string, in the order of the calls. Both
 * the number overload and AddReceived end in the text overload of Add, so values are escaped in
 * one place.
 */
#include "report.hpp"

#include "netlace/component.hpp"
#include "trace_escape.hpp"

namespace netlace::tools {

void Report::Add(std::string_view name, std::string_view value) {
  text_ += name;
  text_ += ": ";
  text_ += EscapeLikeTrace(value);
  text_ += '\n';
}

void Report::Add(std::string_view name, long long number) {
  Add(name, std::to_string(number));
}

void Report::AddReceived(const Netlace& netlace, std::int16_t nCID) {
  const std::int16_t heads = netlace.HeadCount(nCID);
  Add("head", heads);
  // Lines are numbered from 1; the int counter can pass the largest 16-bit count without
  // overflowing.
  for (int i = 1; i <= heads; ++i) {
    Add("head[" + std::to_string(i) + "]", netlace.HeadLine(nCID, static_cast<std::int16_t>(i)));
  }
  const std::int16_t bodies = netlace.BodyCount(nCID);
  Add("body", bodies);
  for (int i = 1; i <= bodies; ++i) {
    Add("body[" + std::to_string(i) + "]", netlace.MessageLine(nCID, static_cast<std::int16_t>(i)));
  }
  Add("body-bytes", static_cast<long long>(netlace.MessageBody(nCID).size()));
}

}  // namespace netlace::tools
