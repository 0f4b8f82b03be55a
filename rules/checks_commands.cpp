// What the player checks offer the operator: SkinList.dat and the "skins"
// command.
#include <nlohmann/json.hpp>

#include "core/bus.h"
#include "core/commands.h"
#include "core/cp1252.h"
#include "rules/checks.h"

namespace kv {

namespace {

// An empty list still gives one "(none)" line, so each heading in the text has something under it.
// Otherwise each name goes on its own line, indented by two spaces.
std::string Listed(const std::vector<std::string>& skins) {
  if (skins.empty()) return "  (none)\n";
  std::string out;
  for (const auto& s : skins) out += "  " + s + "\n";
  return out;
}

// Names are kept in CP1252, the game's code page, so each one is converted for the JSON data.
nlohmann::json Utf8List(const std::vector<std::string>& skins) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : skins) out.push_back(Cp1252ToUtf8(s));
  return out;
}

}  // namespace

void TPlayerChecks::RegisterDataFiles(TDataFileRegistry& registry) {
  TDataFileHandler handler;
  // The names read replace the configured list as a whole rather than being added to it.
  handler.load = [this](TStream& in) {
    std::vector<std::string> skins;
    // What was read before damage stays: the error is reported, the list
    // still holds every good name up to it.
    try {
      ReadSkinListFile(in, skins);
    } catch (...) {
      skins_.ReplaceConfigured(skins);
      throw;
    }
    skins_.ReplaceConfigured(skins);
  };
  // Only the configured list is written; the seen skins are not saved.
  handler.save = [this](TStream& out) { WriteSkinListFile(out, skins_.Configured()); };
  registry.Register(TDataFileId::SkinList, std::move(handler));
}

void TPlayerChecks::RegisterCommands(TCommandTable& commands) {
  commands.Add({.name = "skins",
                .args = "[add SKIN]",
                .usage = "skins | skins add SKIN",
                .help = "list the configured and the seen skins, or add one to the configured list",
                .thread = TCommandThread::Caller,
                .right = "setup",
                .handler = [this](const TCommandContext&, const std::string& args) {
                  TCommandResult r;
                  // rfind at position 0 is a starts-with test. A bare "add" leaves an empty name
                  // after substr(3), and that name still goes through the validity check. For "add
                  // X" the leading space is left for TrimSkin.
                  if (args.rfind("add ", 0) == 0 || args == "add") {
                    const std::string skin = TrimSkin(args.substr(3));
                    if (!IsValidSkinName(skin)) throw ECommandUsage();
                    // A name already in the list is reported with added=false and is not treated
                    // as an error.
                    const bool added = skins_.AddConfigured(skin);
                    r.data = {{"skin", Cp1252ToUtf8(skin)}, {"added", added}};
                    r.text = added ? "added " + skin + "\n" : skin + " is in the list already\n";
                    return r;
                  }
                  // Any argument other than an add form is a usage error; only an empty argument
                  // lists.
                  if (!args.empty()) throw ECommandUsage();
                  const auto configured = skins_.Configured();
                  const auto seen = skins_.Seen();
                  const auto s = settings_.Get();
                  // The same configured list means allowed skins when only-detect is on, and
                  // banned skins otherwise.
                  const char* meaning = s->skin_only_detect ? "allowed" : "banned";
                  r.data = {{"configured", Utf8List(configured)},
                            {"seen", Utf8List(seen)},
                            {"configured_means", meaning},
                            {"scan_on", s->skin_detect}};
                  r.text = "configured skins (" + std::string(meaning) + "), " +
                           std::to_string(configured.size()) + ":\n" + Listed(configured) +
                           "seen since start-up, " + std::to_string(seen.size()) + ":\n" + Listed(seen);
                  return r;
                }});
}

}  // namespace kv
