#include "app/live_settings.hpp"

#include <thread>
#include <vector>

#include "app/chat_links.hpp"
#include "relay/relays.hpp"
#include "collection/library.hpp"
#include "core/config_keys.hpp"
#include "core/log.hpp"
#include "platform/system.hpp"
#include "publish/library_cover.hpp"

namespace cuewire {

void openLibrary(const Config& settings) {
  collection::LibraryOptions options;
  options.setting = traktorCollectionSetting(settings);
  if (!options.setting) {
    options.documents = platform::documentsFolder(); // Traktor's own, where it runs
  }
  options.volumes = settings.TraktorVolumes;
  auto library = std::make_shared<collection::Library>(std::move(options));
  auto before = useLibrary(library->start() ? std::move(library) : nullptr);
  if (before) {
    // Its reading thread may be in a file on a share that hangs: nobody waits for it.
    try {
      std::thread([old = std::move(before)]() mutable { old.reset(); }).detach();
    } catch (const std::system_error&) {
      // No thread for it: then this one waits.
    }
  }
}

struct LiveSettings::Running {
  std::unique_ptr<FrontDoor> door;
  std::thread loop;
};

LiveSettings::~LiveSettings() {
  std::shared_ptr<Running> last;
  {
    std::lock_guard lock(doorMu_);
    last = std::move(door_);
  }
  for (auto& running : retired_) {
    running->loop.join();
    running->door.reset(); // waits for its handlers
  }
  if (last) {
    last->door->stop();
    last->loop.join();
  }
}

void LiveSettings::run(std::unique_ptr<FrontDoor> door) {
  std::lock_guard lock(doorMu_);
  start(std::move(door));
}

void LiveSettings::start(std::unique_ptr<FrontDoor> door) {
  auto running = std::make_shared<Running>();
  running->door = std::move(door);
  FrontDoor* d = running->door.get();
  running->loop = std::thread([d] { d->run(); });
  door_ = std::move(running);
}

namespace {

// The keys whose change takes effect with the next connection; the others apply at once.
bool appliesToNextConnection(std::string_view key) {
  return key == "broadcastPort" || key == "broadcastMount" || key == "broadcastPass" || key == "recordSets";
}

SaveOutcome refusal(SaveOutcome::Kind kind, std::string de, std::string en) {
  SaveOutcome out;
  out.kind = kind;
  out.de = std::move(de);
  out.en = std::move(en);
  return out;
}

} // namespace

SaveOutcome LiveSettings::save(const nlohmann::ordered_json& values, std::string_view version) {
  std::lock_guard saving(saveMu_);
  const std::shared_ptr<const Config> before = cfg.get();
  auto next = withValues(*before, values);
  if (!next) {
    return SaveOutcome{}; // checked by the page's route already: only a race with a bug gets here
  }
  std::unique_ptr<FrontDoor> moved;
  if (next->BroadcastPort != before->BroadcastPort) {
    auto opened = FrontDoor::open("0.0.0.0", next->BroadcastPort, limits_);
    if (!opened) {
      const std::string port = std::to_string(next->BroadcastPort);
      logWarn("Settings not saved: port " + port + " cannot be opened: " + opened.error() + " \u2014 port " +
              std::to_string(before->BroadcastPort) + " stays");
      return refusal(SaveOutcome::portRefused, "Port " + port + " kann nicht geöffnet werden: " + opened.error(),
                     "Port " + port + " cannot be opened: " + opened.error());
    }
    moved = std::move(*opened);
  }
  const auto file = cfgPath();
  auto saved = saveValues(file, values, version, *before);
  if (!saved) {
    if (saved.error().kind == SaveRefusal::changedElsewhere) {
      return refusal(SaveOutcome::changedElsewhere, "", "");
    }
    const ConfigProblem& p = saved.error().problem;
    logWarn("Settings not saved to " + platform::pathText(file) + ": " + p.text());
    return refusal(SaveOutcome::unusable, configNoticeText(p, Language::de), configNoticeText(p, Language::en));
  }

  SaveOutcome outcome;
  outcome.kind = SaveOutcome::saved;
  outcome.version = std::move(*saved);
  outcome.port = next->BroadcastPort;
  for (const auto& [key, value] : values.items()) {
    if (configValue(*before, key) != configValue(*next, key)) {
      (appliesToNextConnection(key) ? outcome.later : outcome.now).push_back(key);
    }
  }
  const bool collectionChanged =
      next->TraktorCollection != before->TraktorCollection || next->TraktorVolumes != before->TraktorVolumes;
  cfg.set(*next);
  debugOn = debugSwitch_ || next->Debug;
  if (collectionChanged) {
    openLibrary(*next);
  }
  if (chatSettingsDiffer(*before, *next)) {
    startChat(*next);
  }
  if (next->Relays != before->Relays || next->BroadcastPort != before->BroadcastPort ||
      next->BroadcastMount != before->BroadcastMount) {
    relay::relays().configure(next->Relays, next->BroadcastPort, next->BroadcastMount);
  }

  if (moved) {
    std::shared_ptr<Running> old;
    {
      std::lock_guard lock(doorMu_);
      old = std::move(door_);
      start(std::move(moved));
    }
    logOK("Broadcast listener active on  0.0.0.0:" + std::to_string(next->BroadcastPort));
    if (old) {
      // This save is served by the old listener, whose end waits for it (and for a source still
      // streaming to it): it stops accepting now and is let go when Cuewire ends.
      old->door->stop();
      std::lock_guard lock(doorMu_);
      retired_.push_back(std::move(old));
    }
  }
  {
    std::lock_guard lock(doorMu_);
    if (door_) {
      door_->door->showLook(); // to the open pages (a listener the move opened read the look before this save)
    }
  }
  std::string changed;
  for (const auto& list : {outcome.now, outcome.later}) {
    for (const std::string& key : list) {
      changed += (changed.empty() ? "" : ", ") + key;
    }
  }
  logOK("Settings saved to " + platform::pathText(file) + (changed.empty() ? " (nothing changed)" : ": " + changed));
  return outcome;
}

} // namespace cuewire
