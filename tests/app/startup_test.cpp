/*
 * Checks the setup text that traktorSetupText builds from a Config and a list of LAN addresses,
 * and the rule by which net picks those addresses. The first test compares the whole text for
 * none, one and two addresses, then searches it for the optional sections. It changes a single
 * Config as it goes, so later checks also see the settings made before them. The second test feeds
 * a fixed list to net::lanAddressTexts, then holds the addresses of the running machine to
 * net::isLanAddress.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net.hpp"

namespace cuewire {
namespace {

TEST(SetupGuide, NamesThisMachinesLanAddressesForTraktorAndObsElsewhere) {
  Config settings = defaultCfg();
  settings.BroadcastMount = "live";
  // The expected text masks this with four stars; a mask counted in bytes would print five and
  // fail.
  settings.BroadcastPass = "p\u00e4ss"; // four characters, five bytes
  settings.BroadcastPort = 8123;
  // The text is cut here because the LAN addresses for Traktor go between the Address and Port
  // lines.
  const std::string head = "  Traktor Preferences > Broadcasting:\n"
                           "    Address:    127.0.0.1\n";
  const std::string rest = "    Port:       8123\n"
                           "    Mount:      /live\n"
                           "    Password:   ****\n"
                           "    Format:     Ogg Vorbis  (MP3 if available)\n"
                           "\n"
                           "  OBS browser source (the built-in overlay):\n"
                           "    http://127.0.0.1:8123/overlay\n";
  const std::string settingsPage = "\n"
                                   "  Settings (in a browser on this machine):\n"
                                   "    http://127.0.0.1:8123/settings\n"
#ifdef _WIN32
                                   "    opened with its key by \"Einstellungen\u2026\" in the window or the tray\n\n";
#else
                                   "    opened with its key by the link that cuewire --settings-link prints\n"
                                   "    from another machine through a tunnel: ssh -L 8123:127.0.0.1:8123 THIS-MACHINE\n\n";
#endif
  // The two parts are spliced in at different places: traktor after head, obs after rest.
  // Traktor's addresses share one line joined by "or", while OBS gets a full URL on a line for
  // each address.
  struct Case {
    std::vector<std::string> lan;
    std::string traktor, obs;
  };
  const Case cases[] = {
      {{}, "", ""}, // loopback only, or a machine on no network: as on the DJ's own PC
      {{"192.168.1.20"},
       "                192.168.1.20  (Traktor on another machine)\n",
       "    http://192.168.1.20:8123/overlay  (OBS on another machine)\n"},
      {{"192.168.1.20", "10.8.0.1"},
       "                192.168.1.20 or 10.8.0.1  (Traktor on another machine)\n",
       "    http://192.168.1.20:8123/overlay  (OBS on another machine)\n"
       "    http://10.8.0.1:8123/overlay  (OBS on another machine)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(traktorSetupText(settings, c.lan), head + c.traktor + rest + c.obs + settingsPage) << c.lan.size();
  }
  // The exact comparisons above ran without a delay or relays set here, and their text has no
  // section for either.
  settings.AnnounceDelay = 7.5;
  const std::vector<std::string> one{"192.168.1.20"};
  // The delay is for the chat and Discord, after the overlay's lines: the picture follows Traktor.
  EXPECT_NE(traktorSetupText(settings, one)
                .find("(OBS on another machine)\n\n  Chat and Discord (announceDelay):\n"
                      "    7.5 s after each track change, when viewers hear it\n\n  Settings"),
            std::string::npos)
      << traktorSetupText(settings, one);
  // Each relay by its name and URL, before the delay; its credentials never.
  settings.Relays = {{"Radio", "http://radio.example.org:8000/live", "dj", "s3cret"}, {"Harbor", "http://10.0.0.5:8001/main", "source", "p"}};
  const std::string withRelays = traktorSetupText(settings, one);
  EXPECT_NE(withRelays.find("(OBS on another machine)\n\n  Relayed while Traktor broadcasts (relays):\n"
                            "    Radio:  http://radio.example.org:8000/live\n"
                            "    Harbor:  http://10.0.0.5:8001/main\n\n  Chat and Discord"),
            std::string::npos)
      << withRelays;
  // Only the first password can be searched for: the other, "p", also occurs in ordinary words of
  // the text.
  EXPECT_EQ(withRelays.find("s3cret"), std::string::npos);
}

TEST(SetupGuide, OnlyAddressesAnotherMachineCanUseEachOnce) {
  using asio::ip::make_address_v4;
  const std::vector<asio::ip::address_v4> found{
      make_address_v4("127.0.0.1"),   make_address_v4("192.168.1.20"), make_address_v4("169.254.7.9"),
      make_address_v4("0.0.0.0"),     make_address_v4("10.8.0.1"),     make_address_v4("192.168.1.20"),
      make_address_v4("127.0.1.1"),   make_address_v4("172.17.0.1"),   make_address_v4("169.253.0.1")};
  EXPECT_EQ(net::lanAddressTexts(found),
            (std::vector<std::string>{"192.168.1.20", "10.8.0.1", "172.17.0.1", "169.253.0.1"}));
  // The limit counts addresses kept, not addresses read: the first two entries of found would
  // yield only 192.168.1.20.
  EXPECT_EQ(net::lanAddressTexts(found, 2), (std::vector<std::string>{"192.168.1.20", "10.8.0.1"}));
  // Whatever this machine has, the list keeps to that rule.
  for (const std::string& a : net::lanAddresses()) {
    // A machine without a network gives an empty list, which passes too.
    EXPECT_TRUE(net::isLanAddress(make_address_v4(a))) << a;
  }
}

} // namespace
} // namespace cuewire
