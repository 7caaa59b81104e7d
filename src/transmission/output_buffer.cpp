// The output queues: lines stored exactly as the host gave them.
#include "transmission/output_buffer.hpp"

#include <cstring>
#include <utility>

#include "control/spare_buffers.hpp"
#include "netlace/automation_error.hpp"

namespace netlace {
namespace {

void CheckRoom(const LineList& queue) {
  if (queue.Count() >= OutputBuffer::kMaxLines) {
    throw AutomationError(errors::kOverflow, "Overflow: the queue already holds 32767 lines");
  }
}

void Append(LineList& queue, const std::string& line) {
  CheckRoom(queue);
  if (line.size() < SpareBuffers::kLeast) {
    queue.Add(line);
    return;
  }
  // A large piece is copied into the storage that an earlier body left, when there is one,
  // rather than into fresh pages.
  std::string copy = SpareBuffers::Take(line.size());
  copy.assign(line);
  queue.Add(std::move(copy));
}

}  // namespace

void OutputBuffer::AddHeader(std::int16_t nCID, const std::string& cHeadData) {
  ConnectionRecord& entry = table_.At(nCID);
  RefuseLineEnds(cHeadData, "AddHeader's line");
  Append(entry.OutputHead, cHeadData);
}

void OutputBuffer::AddMessage(std::int16_t nCID, const std::string& cMessage) {
  Append(table_.At(nCID).OutputBody, cMessage);
}

void OutputBuffer::AddMessage(std::int16_t nCID, std::string&& cMessage) {
  LineList& queue = table_.At(nCID).OutputBody;
  CheckRoom(queue);
  // A small piece goes into the storage of a kept line, as a copy would.
  if (cMessage.size() < SpareBuffers::kLeast) {
    queue.Add(cMessage);
  } else {
    queue.Add(std::move(cMessage));
  }
}

void OutputBuffer::RefuseLineEnds(std::string_view text, std::string_view what) {
  // Two scans with memchr: find_first_of would call it once per character of the text.
  if (text.empty() || (std::memchr(text.data(), '\n', text.size()) == nullptr &&
                       std::memchr(text.data(), '\r', text.size()) == nullptr)) {
    return;
  }
  std::string description(what);
  description.append(
      " holds a carriage return or a line feed, which would end the line early; nothing was "
      "queued or sent");
  throw AutomationError(errors::kLineEndInText, description);
}

void OutputBuffer::ClearOutput(std::int16_t nCID) {
  ConnectionRecord& entry = table_.At(nCID);
  entry.OutputHead.Clear();
  entry.OutputBody.Clear();
}

}  // namespace netlace
