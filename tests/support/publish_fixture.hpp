// A fixture for everything that publishes: short limits, a stub overlay, stub search
// services named through the environment, a captured log and a clean live state.
#pragma once

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/state.hpp"
#include "publish/cover.hpp"
#include "publish/limits.hpp"
#include "support/log_capture.hpp"
#include "support/stub_http.hpp"

namespace cuewire::test {

void resetLiveState();
void setEnv(const char* name, const std::string& value);
void unsetEnv(const char* name);

class PublishTest : public ::testing::Test {
protected:
  PublishTest();
  ~PublishTest() override;

  static std::string ok() { return "HTTP/1.0 200 OK\r\n\r\n"; }
  // Waits until every track handed to the publisher has been looked up and posted.
  void published();

  StubHttpServer overlay{[](const RecordedRequest&) { return ok(); }};
  StubHttpServer itunes{[](const RecordedRequest&) { return httpAnswer("200 OK", R"({"resultCount":0,"results":[]})"); }};
  StubHttpServer deezer{[](const RecordedRequest&) { return httpAnswer("200 OK", R"({"data":[]})"); }};
  LogCapture log;

private:
  Config savedCfg_ = *cfg.get();
  PublishLimits savedLimits_ = publishLimits;
  bool savedDebug_ = debugOn;
};

} // namespace cuewire::test
