// The real binary seen from a second machine on the LAN: a network namespace of this test's
// own, joined to this one by a veth pair (root only; CI runs as root). The built-in password is
// refused from there, a password of the DJ's own is taken.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "e2e/process.hpp"
#include "e2e/running.hpp"
#include "support/required.hpp"

namespace cuewire::test {
namespace {

// A second host: a namespace at 10.231.N.2 behind a veth pair whose near end is 10.231.N.1.
class SecondHost {
public:
  SecondHost() {
    const std::string id = std::to_string(::getpid() % 100000);
    ns_ = "cuewire-lan-" + id;
    near_ = "cwl" + id + "a";
    const std::string far = "cwl" + id + "b";
    const std::string net = "10.231." + std::to_string(::getpid() % 250) + ".";
    address_ = net + "2";
    here_ = net + "1";
    ok_ = sh("ip netns add " + ns_) && sh("ip link add " + near_ + " type veth peer name " + far) &&
          sh("ip link set " + far + " netns " + ns_) && sh("ip addr add " + here_ + "/30 dev " + near_) &&
          sh("ip link set " + near_ + " up") && sh("ip -n " + ns_ + " addr add " + address_ + "/30 dev " + far) &&
          sh("ip -n " + ns_ + " link set " + far + " up") && sh("ip -n " + ns_ + " link set lo up");
  }
  ~SecondHost() {
    sh("ip link del " + near_ + " 2>/dev/null");
    sh("ip netns del " + ns_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  const std::string& here() const { return here_; }       // this machine, as the second host reaches it
  const std::string& address() const { return address_; } // the second host's own
  // A command run on the second host.
  std::vector<std::string> on(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
    return argv;
  }

private:
  static bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }
  std::string ns_, near_, here_, address_;
  bool ok_ = false;
};

// curl's HTTP status for an admin update sent from the second host with `password`.
std::string updateFrom(const SecondHost& host, std::uint16_t port, const std::string& password,
                       const std::filesystem::path& dir) {
  Process curl(host.on({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "source:" + password,
                        "http://" + host.here() + ":" + std::to_string(port) +
                            "/admin/metadata?mode=updinfo&song=Bonobo+-+Kerala"}),
               dir);
  EXPECT_EQ(curl.waitExit(20s), 0) << curl.output();
  return curl.output();
}

TEST(Lan, TheBuiltInPasswordIsRefusedFromAnotherMachineAndTheDJsOwnIsTaken) {
  CUEWIRE_REQUIRE(::geteuid() == 0, "a network namespace needs root");
  SecondHost host;
  ASSERT_TRUE(host.ok()) << "the second host could not be set up";
  {
    Running app; // the built-in password
    EXPECT_EQ(updateFrom(host, app.port, "plumbax", app.installed.dir()), "401");
    Process shout(host.on({"sh", "-c",
                           "head -c 200000 /dev/zero | shout --format ogg -H " + host.here() + " -P " +
                               std::to_string(app.port) + " --mount /traktor --user source --pass plumbax"}),
                  app.installed.dir());
    EXPECT_NE(shout.waitExit(20s).value_or(0), 0) << "shout cannot log in: " << shout.output();
    ASSERT_TRUE(app.proc->waitForOutput("[!] Metadata update from " + host.address() +
                                            " refused: the built-in password is accepted only from this machine "
                                            "\u2014 set your own broadcastPass in config.json\n",
                                        5s))
        << app.proc->output();
    const std::string out = app.proc->output();
    EXPECT_EQ(out.find("[!] Source from " + host.address()), std::string::npos) << "one warning per address: " << out;
    EXPECT_EQ(out.find("Artist : Bonobo"), std::string::npos) << "nothing from the LAN reached the overlay";
    // From this machine, as ever.
    Process local({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "source:plumbax",
                   "http://127.0.0.1:" + std::to_string(app.port) + "/admin/metadata?mode=updinfo&song=A+-+B"},
                  app.installed.dir());
    EXPECT_EQ(local.waitExit(20s), 0);
    EXPECT_EQ(local.output(), "200");
  }
  Running own({}, "\"broadcastPass\": \"a-password-of-my-own\"");
  EXPECT_EQ(updateFrom(host, own.port, "a-password-of-my-own", own.installed.dir()), "200");
  EXPECT_TRUE(own.proc->waitForOutput("Artist : Bonobo", 5s)) << own.proc->output();
}

// The settings page answers nobody on the LAN, whatever Host they name; the overlay page does.
TEST(Lan, TheSettingsPageIsRefusedToAnotherMachine) {
  CUEWIRE_REQUIRE(::geteuid() == 0, "a network namespace needs root");
  SecondHost host;
  ASSERT_TRUE(host.ok()) << "the second host could not be set up";
  Running app;
  const std::string port = std::to_string(app.port);
  const auto status = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"});
    Process curl(host.on(args), app.installed.dir());
    EXPECT_EQ(curl.waitExit(20s), 0) << curl.output();
    return curl.output();
  };
  const std::string base = "http://" + host.here() + ":" + port;
  EXPECT_EQ(status({base + "/overlay"}), "200");
  EXPECT_EQ(status({base + "/settings"}), "403");
  EXPECT_EQ(status({"-H", "Host: 127.0.0.1:" + port, base + "/settings"}), "403");
  EXPECT_EQ(status({"-H", "Host: 127.0.0.1:" + port, base + "/settings/state"}), "403");
  EXPECT_EQ(status({"-H", "Host: 127.0.0.1:" + port, "-H", "Origin: http://127.0.0.1:" + port, "-H",
                    "Content-Type: application/json", "--data", R"({"version":"","values":{"broadcastPass":"x"}})",
                    base + "/settings"}),
            "403");
  const std::string config = slurp(app.installed.dir() / "config.json");
  EXPECT_EQ(config.find("\"x\""), std::string::npos) << config;
}

// A home server: Cuewire on a machine whose one network is the second host's, Traktor and
// OBS on this one. The guide names the server's LAN address, and that address takes a source
// and serves the overlay page.
TEST(Lan, OnAHomeServerTheGuideNamesTheAddressTraktorAndObsReach) {
  CUEWIRE_REQUIRE(::geteuid() == 0, "a network namespace needs root");
  SecondHost server;
  ASSERT_TRUE(server.ok()) << "the second host could not be set up";
  Installed installed;
  const std::uint16_t port = freePort();
  writeFile(installed.dir() / "config.json", configFor(port, "\"broadcastPass\": \"a-password-of-my-own\""));
  Process app(server.on({(installed.dir() / "cuewire").string()}), installed.dir());
  ASSERT_TRUE(app.waitForOutput("Waiting for Traktor to connect...", 10s)) << app.output();
  const std::string out = app.output();
  const std::string at = server.address(), portText = std::to_string(port);
  EXPECT_NE(out.find("    Address:    127.0.0.1\n                " + at + "  (Traktor on another machine)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    http://127.0.0.1:" + portText + "/overlay\n    http://" + at + ":" + portText +
                     "/overlay  (OBS on another machine)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Settings (in a browser on this machine):\n    http://127.0.0.1:" + portText + "/settings\n"),
            std::string::npos)
      << out;

  // OBS here, at the address the guide named.
  Process page({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://" + at + ":" + portText + "/overlay"},
               installed.dir());
  EXPECT_EQ(page.waitExit(20s), 0);
  EXPECT_EQ(page.output(), "200");
  // Traktor here: a chained Ogg stream to that address.
  writeFile(installed.dir() / "silence.raw", std::string(44100 * 4, '\0'));
  Process enc({"oggenc", "-Q", "-r", "-B", "16", "-C", "2", "-R", "44100", "-a", "Bonobo", "-t", "Kerala", "-o",
               "1.ogg", "silence.raw"},
              installed.dir());
  ASSERT_EQ(enc.waitExit(60s), 0) << enc.output();
  Process shout({"sh", "-c",
                 "shout --format ogg -H " + at + " -P " + portText +
                     " --mount /traktor --user source --pass a-password-of-my-own < 1.ogg"},
                installed.dir());
  EXPECT_EQ(shout.waitExit(30s), 0) << shout.output();
  EXPECT_TRUE(app.waitForOutput("Artist : Bonobo", 10s)) << app.output();
}

} // namespace
} // namespace cuewire::test
