// The settings page (GET /settings): every key of config.json in one form, the overlay page put
// together, and the state at a glance. It answers only its owner: a browser on this machine
// that reached it by a loopback name (so a page elsewhere cannot reach it through DNS
// rebinding) and carries the settings key (server/settings_key). A save or a test card also
// needs the token only the served page carries, from the page's own origin.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "platform/net.hpp"
#include "platform/byte_reader.hpp"
#include "server/router.hpp"

namespace cuewire {

// The page (assets/settings.html), built into the program.
std::string_view settingsPage();

// A save's body: {"version":…,"values":{…}}, at most this long.
inline constexpr std::size_t kMaxSettingsBody = 256 * 1024;
// The body must arrive within this time.
inline constexpr std::chrono::seconds kSettingsBodyDeadline{10};

// The token of this run: new at every start, only in the served page.
const std::string& settingsToken();

// The cookie that holds `key`: its name tells one Cuewire's from another's on the same
// machine (a browser keeps cookies by host, whatever the port).
std::string settingsCookieName(std::string_view key);
// The Set-Cookie header's value that hands the page its key.
std::string settingsCookie(std::string_view key);
// Whether the request's cookie carries the settings key.
bool carriesSettingsKey(const RequestHead& head);
// Whether the ?key= of a link is the settings key; nothing when the target has no key.
std::optional<bool> linkCarriesSettingsKey(const RequestHead& head);

// Whether a request may reach the page at all: a peer on this machine that named a loopback
// host (127.0.0.1, localhost or [::1]) with any port, a tunnel's included.
bool settingsReachable(const RequestHead& head, const Peer& peer);
// Whether a request comes from the page's owner: reachable, with the settings key's cookie.
bool settingsOwner(const RequestHead& head, const Peer& peer);
// Whether a request may change something: the owner's, from the page's own origin, with the token.
bool settingsAuthorized(const RequestHead& head, const Peer& peer);

// Why a request does not get the settings.
enum class SettingsRefusal {
  elsewhere, // not a browser on this machine by a loopback name
  noKey,     // this machine, without the settings key
};
// 403 and a short page (German or English) that says why and how to open the settings, and
// nothing else: no password, no token, no values.
std::string settingsRefusedAnswer(const RequestHead& head, SettingsRefusal why);
// The link's answer: the key goes into the page's cookie and leaves the address bar.
std::string settingsWelcomeAnswer(const RequestHead& head);

// The answers of the read-only routes.
std::string settingsPageAnswer(const RequestHead& head, const Peer& peer);
std::string settingsStateAnswer(const RequestHead& head);
// POST /settings/test: a test card on the overlay pages.
std::string settingsTestAnswer();
// POST /settings/new-key: a new settings key; this page's cookie carries it, every other
// session ends.
std::string settingsNewKeyAnswer();

// What became of a save.
struct SaveOutcome {
  enum Kind { saved, changedElsewhere, unusable, portRefused, unavailable } kind = unavailable;
  std::string de, en;             // why not, for unusable and portRefused
  std::vector<std::string> now;   // keys whose change applies at once
  std::vector<std::string> later; // keys whose change applies to the next connection
  std::string version;            // the file's new version
  std::int64_t port = 0;          // where the page is served from now on
};
// Writes `values` (checked already) to the config file, unless it is no longer at `version`, and
// puts them in effect. Set by the program at start; without one a save is refused.
using SettingsSaver = std::function<SaveOutcome(const nlohmann::ordered_json& values, std::string_view version)>;
void setSettingsSaver(SettingsSaver saver);

// The chat's part of the page, set by the program at start: its state for /settings/state (null
// without one) and the page's two buttons, each done or refused with a reason.
struct ChatPanel {
  std::function<nlohmann::json()> state;
  std::function<std::expected<void, std::string>()> connectTwitch;
  std::function<std::expected<void, std::string>()> sayTest;
};
void setChatPanel(ChatPanel panel);
// POST /settings/twitch and /settings/chat-test, on a thread of their own: {"ok":true}, or
// {"ok":false,"problem":…}.
void handleChatAction(net::TcpConn& conn, const RequestHead& head);

// POST /settings, on a thread of its own: reads the body, checks the values, saves, answers.
void handleSettingsSave(net::TcpConn& conn, io::BufferedReader& br, const RequestHead& head);

} // namespace cuewire
