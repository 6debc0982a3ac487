/*
 * Holds the table of settings with their German and English texts, and decides whether a set of
 * JSON values can become a new configuration. withValues looks up every member in the table, tests
 * it by its kind, decodes the accepted ones onto a copy of the base and, where port, mount or
 * relay targets are among them, tests the targets against the result. keepRelayPasswords belongs
 * before it: it fills in passwords and takes out a member the shape check refuses. The table is
 * constant and no other state is kept; relaysProblem also depends on the machine's current LAN
 * addresses.
 */
#include "core/config_keys.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "platform/net.hpp"

namespace cuewire {
namespace {

using Json = nlohmann::ordered_json;

// The rows are filled by position, so a whole-number row writes {} for the choices to reach low
// and high. A KeyKind::whole row without bounds would accept nothing but 0, and a KeyKind::choice
// row without choices would refuse every value. The defaults here are words for the reader ("aus",
// "off"), not values to decode. The array size must grow with a new row; a size too large would
// leave a row with an empty key at the end.
constexpr std::array<ConfigKey, 36> kKeys{{
    {"broadcastPort", KeyGroup::traktor, KeyKind::port, "Port", "Port",
     "TCP-Port, mit dem sich Traktor verbindet (auf allen Netzwerkschnittstellen).",
     "TCP port Traktor connects to, on all interfaces.", "8000", "8000"},
    {"broadcastMount", KeyGroup::traktor, KeyKind::text, "Mount-Punkt", "Mount point",
     "Der Mount-Punkt, den Traktor nennen muss.", "The mount point Traktor must name.", "/traktor", "/traktor"},
    {"broadcastPass", KeyGroup::traktor, KeyKind::password, "Passwort", "Password",
     "Das Passwort, das Traktor senden muss; das eingebaute gilt nur auf diesem Rechner.",
     "The password Traktor must send; the built-in one counts on this machine only.", "plumbax", "plumbax"},
    {"apiUrl", KeyGroup::overlayServer, KeyKind::text, "Overlay-API-URL", "Overlay API URL",
     "Basis-URL eines eigenen Overlay-Servers (HTTP); die eingebaute Seite braucht keinen.",
     "Base URL of an overlay server of your own (plain HTTP); the built-in page needs none.",
     "http://overlay.local:3000", "http://overlay.local:3000"},
    {"postDetails", KeyGroup::overlayServer, KeyKind::toggle, "Details mitsenden", "Post details",
     "Album, Label, Genre, Jahr, BPM und Tonart aus der Sammlung auch an den Overlay-Server senden.",
     "Also post album, label, genre, year, BPM and key from the collection to the overlay server.", "aus", "off"},
    {"coverHost", KeyGroup::overlayServer, KeyKind::host, "Cover-Host", "Cover host",
     "Host in der URL eines Covers aus deinen Dateien; die LAN-Adresse, wenn der Overlay-Server woanders läuft.",
     "Host in the URL of a cover from your files; this machine's LAN address when the overlay server runs elsewhere.",
     "127.0.0.1", "127.0.0.1"},
    {"overlayDesign", KeyGroup::overlayPage, KeyKind::design, "Design", "Design",
     "Wie die Overlay-Seite den Titel zeigt: eines der eingebauten oder ein eigenes aus dem Ordner overlays.",
     "How the overlay page shows the track: a built-in design or one of your own from the overlays folder.",
     "Karte (card)", "card"},
    {"overlayAlign", KeyGroup::overlayPage, KeyKind::choice, "Ausrichtung", "Alignment",
     "Wohin das Design rückt; rechts: das Cover rechts, der Text rechtsbündig.",
     "Where the design sits; right: the cover on the right, the text flush right.", "links", "left", kOverlayAlignments},
    {"overlayCover", KeyGroup::overlayPage, KeyKind::toggle, "Cover", "Cover", "Das Cover neben dem Text zeigen.",
     "Show the cover beside the text.", "an", "on"},
    {"overlayHide", KeyGroup::overlayPage, KeyKind::whole, "Ausblenden nach (s)", "Hide after (s)",
     "Sekunden ohne Wechsel, bis der Titel verschwindet (bis 3600); 0: nie.",
     "Seconds without a change until the track goes (up to 3600); 0: never.", "0", "0", {}, 0,
     kMaxOverlayHideSeconds},
    {"overlayDetails", KeyGroup::overlayPage, KeyKind::details, "Details", "Details",
     "Was die Sammlung über den Titel weiß, in einer Zeile unter dem Künstler.",
     "What the collection knows of the track, in a line under the artist.", "keine", "none"},
    {"overlayAccent", KeyGroup::overlayPage, KeyKind::colour, "Akzentfarbe", "Accent colour",
     "Die Farbe der Akzente des Designs (Balken, Rand, Platzhalter des Covers).",
     "The colour of the design's accents (its bar, edge, the cover's placeholder).", "#7c4dcc", "#7c4dcc"},
    {"overlayBackground", KeyGroup::overlayPage, KeyKind::choice, "Hintergrund", "Background",
     "Hinter dem Text: deckend, durchscheinend oder keiner (der Text dann mit Schatten).",
     "Behind the text: solid, translucent or none (the text then with a shadow).", "durchscheinend", "translucent",
     kOverlayBackgrounds},
    {"overlayRadius", KeyGroup::overlayPage, KeyKind::whole, "Eckenradius", "Corner radius",
     "Rundung der Ecken in Pixeln des Designs (0 bis 40).", "The corners' rounding in the design's pixels (0 to 40).",
     "12", "12", {}, 0, 40},
    {"overlayFont", KeyGroup::overlayPage, KeyKind::choice, "Schrift", "Font",
     "Eine Schrift, die jeder Windows- und Linux-Rechner hat, oder die des Systems.",
     "A font every Windows and Linux machine has, or the system's.", "wie das System", "as the system", kOverlayFonts},
    {"overlaySize", KeyGroup::overlayPage, KeyKind::whole, "Größe (%)", "Size (%)",
     "Die Größe des Designs in Prozent seiner eigenen (50 bis 200).", "The design's size in percent of its own (50 to 200).",
     "100", "100", {}, 50, 200},
    {"overlayTransition", KeyGroup::overlayPage, KeyKind::choice, "Wechsel", "Change",
     "Wie ein neuer Titel erscheint: gleitend, überblendet oder sofort.",
     "How a new track appears: sliding in, fading in or at once.", "gleitend", "slide", kOverlayTransitions},
    {"overlayHistory", KeyGroup::overlayPage, KeyKind::whole, "Zuletzt gespielt", "Last played",
     "Wie viele Titel vor dem laufenden das Design „zuletzt gespielt“ zeigt (1 bis 10).",
     "How many tracks before the one now the design \"history\" shows (1 to 10).", "4", "4", {}, 1, 10},
    {"nowPlayingFile", KeyGroup::files, KeyKind::path, "Now-Playing-Datei", "Now-playing file",
     "Textdatei mit dem laufenden Titel, z. B. für eine OBS-Textquelle; leer: aus.",
     "A text file holding the track, for an OBS text source, say; empty: off.", "aus", "off"},
    {"nowPlayingFormat", KeyGroup::files, KeyKind::text, "Format der Datei", "File format",
     "Text der Datei mit {artist} und {title}.", "The file's text, with {artist} and {title}.", "{artist} - {title}",
     "{artist} - {title}"},
    {"tracklist", KeyGroup::files, KeyKind::toggle, "Trackliste", "Tracklist",
     "Für jede Sendung eine Datei mit den Titeln und ihren Zeiten ab dem Start.",
     "A file per broadcast listing its tracks with their times from the start.", "aus", "off"},
    {"tracklistFolder", KeyGroup::files, KeyKind::path, "Ordner der Tracklisten", "Tracklist folder",
     "Wohin die Tracklisten kommen; ein relativer Pfad gilt ab dem Ordner von config.json.",
     "Where tracklists go; a relative path counts from the folder of config.json.", "tracklists neben config.json",
     "tracklists beside config.json"},
    {"announceDelay", KeyGroup::delay, KeyKind::seconds, "Verzögerung (s)", "Delay (s)",
     "Sekunden, um die Chat und Discord jedem Titelwechsel folgen, wenn die Zuschauer ihn hören (0 bis "
     "600); das Overlay folgt Traktor sofort, im selben Bild wie der Ton. Ab dem nächsten Titel.",
     "Seconds by which the chat and Discord follow each track change, when viewers hear it (0 to 600); "
     "the overlay follows Traktor at once, in the same picture as the sound. From the next track on.",
     "0", "0"},
    {"traktorCollection", KeyGroup::collection, KeyKind::collection, "Traktor-Sammlung", "Traktor collection",
     "collection.nml oder ihr Ordner: Cover und Details aus deinen eigenen Dateien.",
     "collection.nml or its folder: covers and details from your own files.",
     "Windows: Traktors eigene; sonst aus", "Windows: Traktor's own; elsewhere off"},
    {"traktorVolumes", KeyGroup::collection, KeyKind::volumes, "Laufwerke der Sammlung", "Collection volumes",
     "Wo die Laufwerke der Sammlung auf diesem Rechner liegen (Traktors Name zu einem Ordner).",
     "Where the collection's volumes are on this machine (Traktor's name to a folder).", "keine", "none"},
    {"twitchChannel", KeyGroup::chat, KeyKind::channel, "Twitch-Kanal", "Twitch channel",
     "Der Kanal, in dessen Chat Cuewire antwortet; leer: aus.", "The channel whose chat Cuewire answers in; empty: off.",
     "aus", "off"},
    {"twitchClientId", KeyGroup::chat, KeyKind::text, "Twitch-Client-ID", "Twitch client ID",
     "Die Client-ID deiner Anwendung in Twitchs Entwicklerkonsole (öffentlicher Client).",
     "The client ID of your application at Twitch's developer console (a public client).", "keine", "none"},
    {"twitchToken", KeyGroup::chat, KeyKind::secret, "Twitch-Token", "Twitch token",
     "Nur statt „Mit Twitch verbinden“: ein eingefügtes Benutzer-Token mit chat:read und chat:edit.",
     "Only in place of \"Connect to Twitch\": a pasted user token with chat:read and chat:edit.", "keins", "none"},
    {"twitchCommands", KeyGroup::chat, KeyKind::commands, "Befehle", "Commands",
     "Was im Chat nach dem Titel fragt, durch Leerzeichen getrennt; Groß- und Kleinschreibung egal.",
     "What asks for the track in the chat, separated by spaces; letter case ignored.", "!song !np !track",
     "!song !np !track"},
    {"twitchFormat", KeyGroup::chat, KeyKind::text, "Antwort", "Answer",
     "Text der Antwort mit {artist}, {title}, {album}, {label}, {year}, {bpm}, {key}.",
     "The answer's text with {artist}, {title}, {album}, {label}, {year}, {bpm}, {key}.",
     "Now playing: {artist} - {title}", "Now playing: {artist} - {title}"},
    {"twitchAnnounce", KeyGroup::chat, KeyKind::toggle, "Titel ansagen", "Announce tracks",
     "Jeden gezeigten Titel auch im Chat nennen.", "Also name every shown track in the chat.", "aus", "off"},
    {"discordWebhook", KeyGroup::chat, KeyKind::secret, "Discord-Webhook", "Discord webhook",
     "URL eines Kanal-Webhooks: jeder gezeigte Titel als Nachricht mit Cover; leer: aus.",
     "A channel webhook's URL: every shown track as a message with its cover; empty: off.", "aus", "off"},
    {"relays", KeyGroup::relay, KeyKind::relays, "Weitergabe an Radioserver", "Relay to radio servers",
     "Server, denen Cuewire Traktors Stream weitergibt, solange Traktor sendet: Icecast, AzuraCast, LibreTime "
     "(Harbor). Je Ziel ein Name, die URL http://Host:Port/Mount (oder https://), Benutzer und Passwort der Quelle.",
     "Servers Cuewire passes Traktor's stream on to while Traktor broadcasts: Icecast, AzuraCast, LibreTime "
     "(harbor). Each target a name, the URL http://host:port/mount (or https://), the source's user and password.",
     "keine", "none"},
    {"recordSets", KeyGroup::relay, KeyKind::toggle, "Sets aufnehmen", "Record sets",
     "Den Stream jedes Sets als Datei neben seine Trackliste legen, mit Cue-Sheet und Kapitelliste.",
     "Keep each set's stream as a file beside its tracklist, with a cue sheet and a chapter list.", "aus", "off"},
    {"debug", KeyGroup::program, KeyKind::toggle, "Debug-Protokoll", "Debug logging",
     "Ausführliches Protokoll, wie mit -d.", "Detailed logging, as with -d.", "aus", "off"},
    {"autoStartMinimized", KeyGroup::program, KeyKind::toggle, "Minimiert starten", "Start minimized",
     "Windows: beim Start nur im Infobereich erscheinen.", "Windows: start hidden in the tray.", "aus", "off"},
}};

// Texts whose empty value means "the default" or "off".
bool mayBeEmpty(std::string_view key) {
  // Asked for KeyKind::text alone; the other kinds settle emptiness in their own case. Of the text
  // keys this leaves broadcastMount and apiUrl as the ones that must hold something. A new text
  // key is mandatory until it is named here.
  return key == "nowPlayingFormat" || key == "twitchClientId" || key == "twitchFormat";
}

// The refusal text for KeyKind::commands spells this number out in both languages, so the two must
// change together.
constexpr std::size_t kMaxCommands = 20;
// Counted in bytes of UTF-8, not in letters: an "ü" takes two of the fifty.
constexpr std::size_t kMaxCommandBytes = 50;

// The length limit and the ban on spaces hold per word. A space inside a word would make it two
// commands once the list is written in its space-separated form.
bool isCommand(const Json& item) {
  if (!item.is_string()) {
    return false;
  }
  // A reference into the JSON value, without a copy; get_ref throws on another type, which is why
  // the string test stands before it.
  const std::string& word = item.get_ref<const std::string&>();
  return !word.empty() && word.size() <= kMaxCommandBytes && !text::hasControl(word) &&
         word.find(' ') == std::string::npos;
}

// Expects an array; problemWith tests that first. An empty list passes and stands for no details.
bool isDetailList(const Json& list) {
  // The views point into the strings of `list`, which outlives them. Since an unknown or repeated
  // name ends the loop, this never grows beyond the number of names in kOverlayDetails, and the
  // linear search stays short.
  std::vector<std::string_view> seen;
  for (const Json& item : list) {
    if (!item.is_string()) {
      return false;
    }
    const std::string_view name = item.get_ref<const std::string&>();
    // Two refusals in one test: a name that is not offered, and one already met. With an offered
    // name x, the list [x, x] fails at its second item.
    if (std::find(kOverlayDetails.begin(), kOverlayDetails.end(), name) == kOverlayDetails.end() ||
        std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return false;
    }
    seen.push_back(name);
  }
  return true;
}

// The shape of one target; what its values mean is checked with the whole configuration.
bool isRelayItem(const Json& item) {
  // Stands before items() and contains(), which are meant here for an object's members.
  if (!item.is_object()) {
    return false;
  }
  for (const auto& [name, value] : item.items()) {
    // Any other member refuses the whole target, "from" included, so keepRelayPasswords must have
    // removed it by now. Values must be texts, but an empty text passes at this stage.
    if ((name != "name" && name != "url" && name != "user" && name != "password") || !value.is_string()) {
      return false;
    }
  }
  // "user" may be left out; the other three may not. A target whose password was neither sent nor
  // found among the current ones therefore fails here.
  return item.contains("name") && item.contains("url") && item.contains("password");
}

// One refusal in both languages. The views refer to string literals, which live as long as the
// program; withValues copies them into the strings of a KeyProblem. Text put together at run time
// must not be stored here.
struct Check {
  std::string_view de;
  std::string_view en;
};

// Why `value` cannot be the value of `key`, or nothing when it can.
std::optional<Check> problemWith(const ConfigKey& key, const Json& value) {
  // Every case tests the JSON type before it reads the value, because get and get_ref throw on a
  // type that does not fit; keep that order inside the conditions. There is no default label, so a
  // new kind without a case would drop to the return at the end and accept anything.
  switch (key.kind) {
  case KeyKind::text:
    if (!value.is_string() || text::hasControl(value.get_ref<const std::string&>())) {
      return Check{"Bitte einen Text ohne Steuerzeichen eingeben.", "Enter a text without control characters."};
    }
    // Trimming serves the test alone; the value itself keeps its spaces. For apiUrl a text of
    // three spaces counts as empty and is refused, while for twitchFormat it passes.
    if (!mayBeEmpty(key.key) && text::trimSpace(value.get_ref<const std::string&>()).empty()) {
      return Check{"Darf nicht leer sein.", "Must not be empty."};
    }
    return std::nullopt;
  case KeyKind::password:
    // Not trimmed, unlike the texts above: spaces can be part of a password, and one made of
    // nothing but spaces is accepted.
    if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
        text::hasControl(value.get_ref<const std::string&>())) {
      return Check{"Bitte ein Passwort ohne Steuerzeichen eingeben.", "Enter a password without control characters."};
    }
    return std::nullopt;
  case KeyKind::port:
    // The library tells integers from fractions by how the number was written, so 8000 passes and
    // 8000.0 does not. An unsigned number too large for 64 signed bits turns negative in get and
    // fails the range test.
    if (!value.is_number_integer() || !isPort(value.get<std::int64_t>())) {
      return Check{"Bitte eine ganze Zahl von 1 bis 65535 eingeben.", "Enter a whole number from 1 to 65535."};
    }
    return std::nullopt;
  case KeyKind::seconds:
    // Whole numbers and fractions both count, so 2 and 2.5 pass. The 600 in the message is written
    // out and has to follow kMaxAnnounceDelaySeconds.
    if (!value.is_number() || !isAnnounceDelay(value.get<double>())) {
      return Check{"Bitte eine Zahl von 0 bis 600 eingeben.", "Enter a number from 0 to 600."};
    }
    return std::nullopt;
  case KeyKind::toggle:
    if (!value.is_boolean()) {
      return Check{"Nur an oder aus.", "On or off only."};
    }
    return std::nullopt;
  case KeyKind::collection:
    // The one kind that takes null, which withValues later turns into an absent member. That
    // differs from "", which goes on to the path rule below and passes there as a present but
    // empty path.
    if (value.is_null()) {
      return std::nullopt;
    }
    [[fallthrough]];
  case KeyKind::path:
    // Only the form is tested; the file system is not asked, so a path that does not exist yet is
    // accepted. Empty passes as well.
    if (!value.is_string() || text::hasControl(value.get_ref<const std::string&>())) {
      return Check{"Bitte einen Pfad ohne Steuerzeichen eingeben.", "Enter a path without control characters."};
    }
    return std::nullopt;
  case KeyKind::volumes:
    if (!value.is_object()) {
      return Check{"Bitte Paare aus Laufwerk und Ordner angeben.", "Give pairs of a volume and a folder."};
    }
    // An empty object passes, as no volumes at all. The name is trimmed for its test and the
    // folder is not: {" ": "/music"} is refused for its name, {"Music": ""} for its folder.
    for (const auto& [name, folder] : value.items()) {
      if (text::trimSpace(name).empty() || text::hasControl(name) || !folder.is_string() ||
          folder.get_ref<const std::string&>().empty() || text::hasControl(folder.get_ref<const std::string&>())) {
        return Check{"Jedes Laufwerk braucht einen Namen und einen Ordner.", "Every volume needs a name and a folder."};
      }
    }
    return std::nullopt;
  case KeyKind::channel:
    // The empty text is let through here, since isChannelName refuses it and the setting uses it
    // for "off".
    if (!value.is_string() || !(value.get_ref<const std::string&>().empty() ||
                                isChannelName(value.get_ref<const std::string&>()))) {
      return Check{"Bitte den Namen des Kanals eingeben (Buchstaben, Ziffern, _).",
                   "Enter the channel's name (letters, digits, _)."};
    }
    return std::nullopt;
  case KeyKind::commands:
    // The array test must come first: size and empty also answer for other JSON types. At least
    // one command is needed, so the list cannot serve to switch the answers off.
    if (!value.is_array() || value.empty() || value.size() > kMaxCommands ||
        !std::all_of(value.begin(), value.end(), isCommand)) {
      return Check{"Bitte 1 bis 20 Befehle eingeben, durch Leerzeichen getrennt.",
                   "Enter 1 to 20 commands, separated by spaces."};
    }
    return std::nullopt;
  case KeyKind::secret:
    // Empty is accepted and takes the secret out.
    if (!value.is_string() || text::hasControl(value.get_ref<const std::string&>())) {
      return Check{"Bitte ohne Steuerzeichen eingeben.", "Enter it without control characters."};
    }
    return std::nullopt;
  case KeyKind::host:
    if (!value.is_string() || !isHostText(value.get_ref<const std::string&>())) {
      return Check{"Bitte einen Hostnamen oder eine Adresse eingeben (z. B. 192.168.1.20).",
                   "Enter a host name or address (192.168.1.20, say)."};
    }
    return std::nullopt;
  case KeyKind::choice:
    // An exact comparison with the row's own choices, so letter case and surrounding spaces count.
    if (!value.is_string() || std::find(key.choices.begin(), key.choices.end(),
                                        value.get_ref<const std::string&>()) == key.choices.end()) {
      return Check{"Bitte einen der angebotenen Werte wählen.", "Choose one of the values offered."};
    }
    return std::nullopt;
  case KeyKind::whole:
    // Both bounds belong to the range, and they come from the key's row. For overlaySize with 50
    // to 200, the values 50 and 200 pass, 49 and 201 fail, and 100.0 fails for not being an
    // integer.
    if (!value.is_number_integer() || value.get<std::int64_t>() < key.low || value.get<std::int64_t>() > key.high) {
      return Check{"Bitte eine ganze Zahl im angegebenen Bereich eingeben.", "Enter a whole number within the range given."};
    }
    return std::nullopt;
  case KeyKind::colour:
    if (!value.is_string() || !isColour(value.get_ref<const std::string&>())) {
      return Check{"Bitte eine Farbe als #rrggbb eingeben.", "Enter a colour as #rrggbb."};
    }
    return std::nullopt;
  case KeyKind::design:
    if (!value.is_string() || !isDesignName(value.get_ref<const std::string&>())) {
      return Check{"Bitte den Namen eines Designs wählen.", "Choose a design's name."};
    }
    return std::nullopt;
  case KeyKind::relays:
    // No targets at all is a valid value. The count is tested before the items, and the 8 in the
    // message has to follow kMaxRelayTargets.
    if (!value.is_array() || value.size() > kMaxRelayTargets || !std::all_of(value.begin(), value.end(), isRelayItem)) {
      return Check{"Bitte bis zu 8 Ziele angeben, jedes mit Name, URL, Benutzer und Passwort als Text.",
                   "Give up to 8 targets, each with a name, URL, user and password as text."};
    }
    return std::nullopt;
  case KeyKind::details:
    if (!value.is_array() || !isDetailList(value)) {
      return Check{"Bitte nur angebotene Details wählen, jedes einmal.", "Choose only details offered, each once."};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace

// Works on the values in place and reports nothing: what it cannot complete stays as it is and is
// refused by the checks in withValues. `current` must be the configuration from before the change,
// because the old names and passwords are read from it.
void keepRelayPasswords(Json& values, const Config& current) {
  const auto relays = values.find("relays");
  if (relays == values.end() || !relays->is_array()) {
    return;
  }
  for (Json& item : *relays) {
    // Erasing by key throws on anything but an object, so other items are passed over and left for
    // isRelayItem to refuse.
    if (!item.is_object()) {
      continue;
    }
    // A copy, not a reference, because the next step erases the member it may come from. "from"
    // wins over "name" so that a renamed target is still found: sent as name "B" with from "A", it
    // gets the password stored for "A". With neither member this is null.
    const Json was = item.contains("from") ? item["from"] : item.value("name", Json());
    // Taken out even where a password was sent, since isRelayItem accepts no such member. Erasing
    // a key that is absent does nothing.
    item.erase("from");
    // A password that is present wins, even an empty one; leaving the member out is what asks for
    // the old one.
    if (item.contains("password") || !was.is_string()) {
      continue;
    }
    // Without a match, a new target for example, the password stays missing and the shape check
    // then refuses the item.
    for (const RelayTarget& t : current.Relays) {
      if (t.name == was.get_ref<const std::string&>()) {
        item["password"] = t.password;
        break;
      }
    }
  }
}

std::optional<KeyProblem> relaysProblem(const Config& c) {
  // The local port, mount and LAN addresses go in so that a target pointing back at this program
  // can be recognised. The addresses are fetched on each call, so the outcome can change with the
  // network.
  const auto problems = relayProblems(c.Relays, c.BroadcastPort, c.BroadcastMount, net::lanAddresses());
  if (problems.empty()) {
    return std::nullopt;
  }
  // Further problems are dropped; the next one shows once this one is solved.
  const RelayProblem& problem = problems.front().problem;
  // The index counts within c.Relays, the same list that was handed to relayProblems.
  const std::string name = text::quote(c.Relays[problems.front().index].name);
  // The reason for a loop continues the sentence after the target's name, so a space joins them;
  // the other reasons stand on their own after a colon.
  const std::string_view between = problem.kind == RelayProblem::loop ? " " : ": ";
  return KeyProblem{"relays", "Das Ziel " + name + std::string(between) + problem.reasonDe + ".",
                    "The target " + name + std::string(between) + problem.reason + "."};
}

std::span<const ConfigKey> configKeys() { return kKeys; }

// Compares the whole name with letter case. The pointer leads into the constant table, so it stays
// valid for the whole run and must not be freed; an unknown key gives nullptr.
const ConfigKey* findConfigKey(std::string_view key) {
  for (const ConfigKey& k : kKeys) {
    if (k.key == key) {
      return &k;
    }
  }
  return nullptr;
}

// Takes 64 bits so the range is tested before any narrowing: 65616 is refused here, whereas cut to
// 16 bits it would pass as port 80.
bool isPort(std::int64_t port) { return port >= 1 && port <= 65535; }

// Both ends are allowed. A NaN fails both comparisons and is refused.
bool isAnnounceDelay(double seconds) { return seconds >= 0 && seconds <= kMaxAnnounceDelaySeconds; }

// The host goes into URLs: a name or an address, nothing that could end the host part ("/",
// "@", "?", "#") or break the URL.
bool isHostText(std::string_view host) {
  // Colons and square brackets are let through for IPv6 addresses such as [::1]. The ranges are
  // compared directly, so the result does not depend on the locale, and bytes of non-ASCII letters
  // are refused.
  return std::all_of(host.begin(), host.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' ||
           ch == '_' || ch == ':' || ch == '[' || ch == ']';
  });
}

// A file name of the overlays folder without its ending: never a path, never hidden.
bool isColour(std::string_view s) {
  // The length is tested before s[0] and begin() + 1 are used, which an empty text would not
  // allow. Exactly six digits are needed: #fff and the eight-digit form with alpha are refused;
  // upper and lower case may be mixed.
  return s.size() == 7 && s[0] == '#' && std::all_of(s.begin() + 1, s.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
         });
}

// With no dot or slash in the set, "../card" and ".card" both fail. Upper case fails too, so
// "Card" is refused where "card" passes.
bool isDesignName(std::string_view name) {
  return !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
}

// Twitch's logins: 1 to 25 letters, digits or underscores.
bool isChannelName(std::string_view name) {
  // One leading # is skipped and not counted, so # with 25 letters after it passes. "##name" fails
  // on its second #, and "#" alone fails as empty. The view is a local copy: the caller's text
  // keeps its #.
  if (name.starts_with('#')) {
    name.remove_prefix(1);
  }
  return !name.empty() && name.size() <= 25 && std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

// Works on a copy, so `base` is unchanged whatever the outcome, and the caller gets either a
// complete configuration or problems, never a half-applied one.
std::expected<Config, std::vector<KeyProblem>> withValues(const Config& base, const Json& values) {
  std::vector<KeyProblem> problems;
  if (!values.is_object()) {
    // A problem with an empty key concerns the values as a whole, not one setting.
    return std::unexpected(std::vector<KeyProblem>{{"", "Keine Werte.", "No values."}});
  }
  // The loop goes on after a refusal, so one reply can name every setting at fault.
  for (const auto& [name, value] : values.items()) {
    const ConfigKey* key = findConfigKey(name);
    if (key == nullptr) {
      problems.push_back({name, "Unbekannte Einstellung.", "Unknown setting."});
    } else if (auto problem = problemWith(*key, value)) {
      problems.push_back({name, std::string(problem->de), std::string(problem->en)});
    }
  }
  // Must stand before decoding: the steps below rely on each value having the right form, and on
  // null occurring for no key but traktorCollection.
  if (!problems.empty()) {
    return std::unexpected(std::move(problems));
  }
  Config c = base;
  // Collects what the decoder is to read. Null is carried out on the copy directly and kept from
  // it; a member that is not in `values` keeps what `base` had.
  Json present = Json::object();
  for (const auto& [name, value] : values.items()) {
    if (value.is_null()) {
      c.TraktorCollection.reset(); // the one member that may be absent on purpose
    } else {
      present[name] = value;
    }
  }
  // The values go back to text so that the same decoder that takes JSON text has the last word on
  // them. Its error comes in one wording, which is used for both languages.
  if (auto decoded = decodeConfig(present.dump(), c); !decoded) {
    return std::unexpected(std::vector<KeyProblem>{{"", decoded.error().text(), decoded.error().text()}});
  }
  // The targets with the port and mount they are saved with: a loop is refused, not saved.
  if (values.contains("relays") || values.contains("broadcastPort") || values.contains("broadcastMount")) {
    // Needs the decoded copy, because a new port or mount can clash with targets that were there
    // before. When none of the three keys is sent, the targets are not tested, so an old problem
    // in them does not block a change to another setting.
    if (auto problem = relaysProblem(c)) {
      return std::unexpected(std::vector<KeyProblem>{std::move(*problem)});
    }
  }
  return c;
}

// The two file access problems return at once; a broken file leaves the switch, because its text
// depends on whether a position is known.
std::string configNoticeText(const ConfigProblem& p, Language language) {
  const bool de = language == Language::de;
  switch (p.kind) {
  case ConfigProblem::unreadable:
    return de ? "config.json nicht lesbar" : "config.json cannot be read";
  case ConfigProblem::unwritable:
    return de ? "config.json nicht schreibbar" : "config.json cannot be written";
  case ConfigProblem::broken:
    break;
  }
  if (p.line == 0) {
    return de ? "config.json fehlerhaft" : "config.json is broken";
  }
  return de ? "config.json fehlerhaft (Zeile " + std::to_string(p.line) + ", Spalte " + std::to_string(p.column) + ")"
            : "config.json is broken (line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ")";
}

} // namespace cuewire
