// Expands the permission manifests and resolves the window capabilities (config/acl/) into
// static tables: every manifest with its permissions, and the per-window grants of every
// command key. The program carries only these tables, never the capabilities.
//
//   gen_acl OUT.cpp manifests.json capabilities.json

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gen_output.h"

using nlohmann::ordered_json;

namespace {

struct Permission {
  std::string id;
  std::vector<std::string> allowed, denied;
  std::string scope_json;
};

struct Manifest {
  std::string name;
  std::map<std::string, Permission> permissions;  // ordered by identifier bytes
  bool has_default = false;
  std::vector<std::string> default_members;
  std::vector<std::string> commands;
};

struct Grant {
  std::string key;
  std::vector<std::string> windows;
};

[[noreturn]] void die(const std::string& why) {
  std::cerr << "gen_acl: " << why << '\n';
  std::exit(1);
}

std::string kebab(std::string s) {
  std::ranges::replace(s, '_', '-');
  return s;
}

std::string quote(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

std::string command_key(const std::string& manifest, const std::string& command) {
  if (manifest == "__app-acl__") return command;
  std::string module = manifest.starts_with("core:") ? manifest.substr(5) : manifest;
  return "plugin:" + module + "|" + command;
}

std::map<std::string, Manifest> read_manifests(const ordered_json& j) {
  std::map<std::string, Manifest> out;
  for (const auto& [name, def] : j.items()) {
    Manifest m;
    m.name = name;
    const auto commands = def.value("commands", ordered_json::array());
    const auto aliases = def.value("aliases", ordered_json::object());
    const auto scopes = def.value("scopes", ordered_json::object());
    for (const auto& c : commands) {
      std::string cmd = c.get<std::string>();
      m.commands.push_back(cmd);
      m.permissions["allow-" + kebab(cmd)] = {"allow-" + kebab(cmd), {cmd}, {}, {}};
      m.permissions["deny-" + kebab(cmd)] = {"deny-" + kebab(cmd), {}, {cmd}, {}};
    }
    // Further names for a command ("ask" for "message").
    for (const auto& [alias, target] : aliases.items()) {
      std::string cmd = target.get<std::string>();
      m.permissions["allow-" + alias] = {"allow-" + alias, {cmd}, {}, {}};
      m.permissions["deny-" + alias] = {"deny-" + alias, {}, {cmd}, {}};
    }
    // Permissions that open no command but carry scope values.
    for (const auto& [id, scope] : scopes.items())
      m.permissions[id] = {id, {}, {}, scope.dump()};
    if (def.contains("default")) {
      m.has_default = true;
      for (const auto& member : def["default"]) m.default_members.push_back(member.get<std::string>());
    }
    out[name] = std::move(m);
  }
  return out;
}

// The permissions a reference grants, sets expanded, in order, repeats kept.
void expand(const std::map<std::string, Manifest>& manifests, const std::string& context, const std::string& ref,
            std::vector<std::pair<const Manifest*, const Permission*>>& out, int depth = 0) {
  if (depth > 16) die("set cycle at " + ref);
  std::string manifest = context, id = ref;
  if (auto colon = ref.rfind(':'); colon != std::string::npos) {
    manifest = ref.substr(0, colon);
    id = ref.substr(colon + 1);
  }
  auto m = manifests.find(manifest);
  if (m == manifests.end()) die("no manifest " + manifest + " for " + ref);
  if (id == "default") {
    if (!m->second.has_default) die(manifest + " has no default set");
    for (const auto& member : m->second.default_members) expand(manifests, manifest, member, out, depth + 1);
    return;
  }
  auto p = m->second.permissions.find(id);
  if (p == m->second.permissions.end()) die("no permission " + id + " in " + manifest);
  out.emplace_back(&m->second, &p->second);
}

std::string list(std::ostringstream& defs, int& counter, const std::vector<std::string>& items) {
  if (items.empty()) return "{}";
  std::string name = "l" + std::to_string(counter++);
  defs << "constexpr std::string_view " << name << "[] = {";
  for (std::size_t i = 0; i < items.size(); ++i) defs << (i ? ", " : "") << quote(items[i]);
  defs << "};\n";
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: gen_acl OUT.cpp manifests.json capabilities.json");
  auto manifests_text = gen::read_file(argv[2]);
  auto caps_text = gen::read_file(argv[3]);
  if (!manifests_text || !caps_text) die("cannot read the inputs");
  auto manifests = read_manifests(ordered_json::parse(*manifests_text));
  auto caps = ordered_json::parse(*caps_text);

  // Resolve the capabilities in their order: one grant per command a permission opens.
  std::map<std::string, std::vector<Grant>> allowed, denied;
  for (const auto& cap : caps) {
    std::vector<std::string> windows = cap.at("windows").get<std::vector<std::string>>();
    for (const auto& ref : cap.at("permissions")) {
      std::vector<std::pair<const Manifest*, const Permission*>> granted;
      expand(manifests, "__app-acl__", ref.get<std::string>(), granted);
      for (const auto& [m, p] : granted) {
        for (const auto& c : p->allowed) allowed[command_key(m->name, c)].push_back({command_key(m->name, c), windows});
        for (const auto& c : p->denied) denied[command_key(m->name, c)].push_back({command_key(m->name, c), windows});
      }
    }
  }

  std::ostringstream defs, body;
  int counter = 0;
  defs << "// Generated by gen_acl from config/acl/. Do not edit.\n#include \"config/acl.h\"\n\n"
       << "namespace morva::acl {\nnamespace {\n\nusing namespace framework;\n\n";

  std::vector<std::string> manifest_rows;
  for (const auto& [name, m] : manifests) {
    std::vector<std::string> rows;
    for (const auto& [id, p] : m.permissions) {
      rows.push_back("{" + quote(id) + ", " + list(defs, counter, p.allowed) + ", " + list(defs, counter, p.denied) +
                     ", " + quote(p.scope_json) + "}");
    }
    std::string perms = "{}";
    if (!rows.empty()) {
      perms = "p" + std::to_string(counter++);
      defs << "constexpr PermissionDef " << perms << "[] = {\n";
      for (const auto& r : rows) defs << "    " << r << ",\n";
      defs << "};\n";
    }
    std::string def_set = "std::nullopt";
    if (m.has_default)
      def_set = "PermissionSetDef{\"default\", \"\", " + list(defs, counter, m.default_members) + "}";
    manifest_rows.push_back("{" + quote(name) + ", " + def_set + ", " + perms + "}");
  }
  defs << "\nconstexpr PermissionManifest manifests[] = {\n";
  for (const auto& r : manifest_rows) defs << "    " << r << ",\n";
  defs << "};\n\n";

  auto grants = [&](const char* array, const std::map<std::string, std::vector<Grant>>& by_key) {
    std::vector<std::string> rows;
    for (const auto& [key, gs] : by_key)
      for (const auto& g : gs) rows.push_back("{" + quote(key) + ", " + list(defs, counter, g.windows) + "}");
    if (rows.empty()) {
      defs << "constexpr std::span<const GrantDef> " << array << ";\n";
      return;
    }
    defs << "constexpr GrantDef " << array << "[] = {\n";
    for (const auto& r : rows) defs << "    " << r << ",\n";
    defs << "};\n";
  };
  grants("allowed_grants", allowed);
  grants("denied_grants", denied);

  defs << "\n}  // namespace\n\n"
       << "ManifestTable manifest_table() { return manifests; }\n"
       << "std::span<const GrantDef> allowed() { return allowed_grants; }\n"
       << "std::span<const GrantDef> denied() { return denied_grants; }\n\n"
       << "}  // namespace morva::acl\n";
  return gen::write_if_changed(argv[1], defs.str()) ? 0 : 1;
}
