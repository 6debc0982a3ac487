// The overlay page's look as the settings give it.
#include "server/overlay_page.hpp"

#include <gtest/gtest.h>

namespace cuewire {
namespace {

// What the file holds, as the page gets it: a value it knows nothing of is its default, the
// details in the page's order and each once.
TEST(OverlayLook, TheSettingsAsThePageReadsThem) {
  const struct {
    const char* name;
    void (*change)(Config&);
    const char* look;
  } cases[] = {
      {"the defaults", [](Config&) {}, R"({"align":"left","cover":true,"hide":0,"details":[]})"},
      {"all set", [](Config& c) {
         c.OverlayAlign = "right";
         c.OverlayCover = false;
         c.OverlayHide = 30;
         c.OverlayDetails = {"key", "bpm", "album"};
       }, R"({"align":"right","cover":false,"hide":30,"details":["album","bpm","key"]})"},
      {"an alignment it does not know", [](Config& c) { c.OverlayAlign = "middle"; },
       R"({"align":"left","cover":true,"hide":0,"details":[]})"},
      {"a time out of range", [](Config& c) { c.OverlayHide = 100000; },
       R"({"align":"left","cover":true,"hide":3600,"details":[]})"},
      {"below zero", [](Config& c) { c.OverlayHide = -5; }, R"({"align":"left","cover":true,"hide":0,"details":[]})"},
      {"unknown and repeated details", [](Config& c) { c.OverlayDetails = {"year", "<b>", "year", "label"}; },
       R"({"align":"left","cover":true,"hide":0,"details":["label","year"]})"},
  };
  for (const auto& c : cases) {
    Config settings = defaultCfg();
    c.change(settings);
    EXPECT_EQ(overlayLookEvent(settings), "event: look\ndata: " + std::string(c.look) + "\n\n") << c.name;
  }
}

} // namespace
} // namespace cuewire
