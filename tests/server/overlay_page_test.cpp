// The overlay page's look as the settings give it.
#include "server/overlay_page.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"

namespace cuewire {
namespace {

using Json = nlohmann::ordered_json;

// The look of the default settings, with `changes` over it.
std::string lookEvent(const Json& changes) {
  Json look = {{"design", "card"},       {"align", "left"},    {"cover", true},       {"hide", 0},
               {"details", Json::array()}, {"accent", "#7c4dcc"}, {"background", "translucent"},
               {"radius", 12},           {"font", "system"},   {"size", 100},         {"transition", "slide"},
               {"history", 4}};
  for (const auto& [key, value] : changes.items()) {
    look[key] = value;
  }
  return "event: look\ndata: " + look.dump() + "\n\n";
}

// What the file holds, as the page gets it: a value it knows nothing of is its default, a
// number out of its range its nearest end, the details in the page's order and each once.
TEST(OverlayLook, TheSettingsAsThePageReadsThem) {
  const struct {
    const char* name;
    void (*change)(Config&);
    Json look;
  } cases[] = {
      {"the defaults", [](Config&) {}, Json::object()},
      {"all set", [](Config& c) {
         c.OverlayDesign = "history";
         c.OverlayAlign = "center";
         c.OverlayCover = false;
         c.OverlayHide = 30;
         c.OverlayDetails = {"key", "bpm", "album"};
         c.OverlayAccent = "#FF8800";
         c.OverlayBackground = "none";
         c.OverlayRadius = 0;
         c.OverlayFont = "serif";
         c.OverlaySize = 150;
         c.OverlayTransition = "fade";
         c.OverlayHistory = 10;
       }, Json{{"design", "history"}, {"align", "center"}, {"cover", false}, {"hide", 30},
               {"details", {"album", "bpm", "key"}}, {"accent", "#FF8800"}, {"background", "none"}, {"radius", 0},
               {"font", "serif"}, {"size", 150}, {"transition", "fade"}, {"history", 10}}},
      {"words it does not know", [](Config& c) {
         c.OverlayAlign = "middle";
         c.OverlayBackground = "glass";
         c.OverlayFont = "Comic Sans";
         c.OverlayTransition = "spin";
         c.OverlayAccent = "red";
       }, Json::object()},
      {"numbers out of range", [](Config& c) {
         c.OverlayHide = 100000;
         c.OverlayRadius = -3;
         c.OverlaySize = 1000;
         c.OverlayHistory = 0;
       }, Json{{"hide", 3600}, {"radius", 0}, {"size", 200}, {"history", 1}}},
      {"below zero", [](Config& c) { c.OverlayHide = -5; }, Json::object()},
      {"unknown and repeated details", [](Config& c) { c.OverlayDetails = {"year", "<b>", "year", "label"}; },
       Json{{"details", {"label", "year"}}}},
  };
  for (const auto& c : cases) {
    Config settings = defaultCfg();
    c.change(settings);
    EXPECT_EQ(overlayLookEvent(settings), lookEvent(c.look)) << c.name;
  }
}

// A design no one has: the card in its place, said once a name.
TEST(OverlayLook, AnUnknownDesignShowsTheCardAndIsNamedOnce) {
  test::LogCapture log;
  Config settings = defaultCfg();
  settings.OverlayDesign = "neon-dreams";
  EXPECT_EQ(overlayLookEvent(settings), lookEvent(Json::object()));
  EXPECT_EQ(overlayLookEvent(settings), lookEvent(Json::object()));
  EXPECT_EQ(shownDesign("neon-dreams"), "card");
  EXPECT_EQ(shownDesign("square"), "square");
  EXPECT_EQ(log.count("Overlay design \"neon-dreams\" is unknown \u2014 the card shows in its place"), 1) << log.all();
}

} // namespace
} // namespace cuewire
