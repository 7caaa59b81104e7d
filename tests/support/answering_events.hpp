// Test support: a recording sink that answers every request as it is raised.
#pragma once

#include <cstdint>
#include <string>

#include "reception/input_driver.hpp"
#include "support/recording_events.hpp"

namespace netlace::testing {

/// A recording sink that answers every request as it is raised, as a host that answers from
/// its Request handler does: the input driver then reads the next request at once. It tells
/// the driver before the event is logged, so a test that throws from the log still has the
/// request answered.
struct AnsweringEvents : RecordingEvents {
  InputDriver* driver = nullptr;
  void Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) override {
    if (driver != nullptr) driver->Answered(nCID);
    RecordingEvents::Request(nCID, cRequest, cURL);
  }
};

}  // namespace netlace::testing
