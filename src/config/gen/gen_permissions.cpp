// Build-time generator: reads permissions.json and writes the C++ tables of the
// permission catalogue, the allowed- and denied-command tables and the global
// scopes. Usage: gen_permissions <permissions.json> <output.cpp>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

struct Permission {
  std::string id;
  std::vector<std::string> allow, deny;
  std::string allow_scope, deny_scope; // JSON text, empty when absent
  std::vector<std::string> allow_urls, deny_urls;
};

struct Module {
  std::string key;
  std::vector<std::string> default_members;
  std::map<std::string, Permission> permissions; // byte order
};

std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::string quoted(const std::string& s) {
  return Json(s).dump();
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i ? ", " : "") + quoted(items[i]);
  return out + "}";
}

// The calling key of a module command: "core:window" commands are "plugin:window|...".
std::string call_key(const std::string& module, const std::string& command) {
  std::string name = module.starts_with("core:") ? module.substr(5) : module;
  return "plugin:" + name + "|" + command;
}

struct Expanded {
  std::string module;
  const Permission* permission;
};

void expand(const std::map<std::string, Module>& modules, const std::string& module,
            const std::string& ref, std::vector<Expanded>& out, int depth) {
  if (depth > 8) throw std::runtime_error("permission sets nest too deeply at " + ref);
  std::string mod = module, id = ref;
  if (auto colon = ref.rfind(':'); colon != std::string::npos) {
    mod = ref.substr(0, colon);
    id = ref.substr(colon + 1);
  }
  auto m = modules.find(mod);
  if (m == modules.end()) throw std::runtime_error("unknown module in " + ref);
  if (id == "default") {
    for (const auto& member : m->second.default_members)
      expand(modules, mod, member, out, depth + 1);
    return;
  }
  auto p = m->second.permissions.find(id);
  if (p == m->second.permissions.end()) throw std::runtime_error("unknown permission " + ref);
  out.push_back({mod, &p->second});
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gen_permissions <permissions.json> <output.cpp>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    Json doc = Json::parse(in);
    std::map<std::string, Module> modules;
    for (const auto& [key, spec] : doc.at("modules").items()) {
      Module m;
      m.key = key;
      m.default_members = spec.at("default").get<std::vector<std::string>>();
      for (const auto& cmd : spec.at("commands")) {
        std::string c = cmd.get<std::string>();
        Permission& allow = m.permissions["allow-" + dashed(c)];
        allow.id = "allow-" + dashed(c);
        allow.allow = {c};
        Permission& deny = m.permissions["deny-" + dashed(c)];
        deny.id = "deny-" + dashed(c);
        deny.deny = {c};
      }
      for (const auto& extra : spec.value("extra", Json::array())) {
        Permission p;
        p.id = extra.at("id").get<std::string>();
        p.allow = extra.value("allow", std::vector<std::string>{});
        p.deny = extra.value("deny", std::vector<std::string>{});
        for (const char* which : {"allow_scope", "deny_scope"}) {
          if (!extra.contains(which)) continue;
          const Json& scope = extra.at(which);
          (std::string(which) == "allow_scope" ? p.allow_scope : p.deny_scope) = scope.dump();
          for (const auto& entry : scope)
            if (entry.contains("url"))
              (std::string(which) == "allow_scope" ? p.allow_urls : p.deny_urls)
                  .push_back(entry.at("url").get<std::string>());
        }
        if (!m.permissions.emplace(p.id, p).second)
          throw std::runtime_error("permission defined twice: " + key + ":" + p.id);
      }
      modules.emplace(key, std::move(m));
    }

    // The resolved tables: key -> windows, in window order.
    std::map<std::string, std::vector<std::string>> allowed, denied;
    std::map<std::string, std::vector<std::string>> global_allow_urls, global_deny_urls;
    std::vector<std::string> windows;
    for (const auto& [window, sets] : doc.at("windows").items()) {
      windows.push_back(window);
      std::vector<Expanded> perms;
      for (const auto& set : sets)
        expand(modules, "", set.get<std::string>(), perms, 0);
      for (const auto& e : perms) {
        for (const auto& c : e.permission->allow) {
          auto& w = allowed[call_key(e.module, c)];
          if (std::find(w.begin(), w.end(), window) == w.end()) w.push_back(window);
        }
        for (const auto& c : e.permission->deny) {
          auto& w = denied[call_key(e.module, c)];
          if (std::find(w.begin(), w.end(), window) == w.end()) w.push_back(window);
        }
        std::string scope_key = e.module.starts_with("core:") ? e.module.substr(5) : e.module;
        for (const auto& u : e.permission->allow_urls) {
          auto& v = global_allow_urls[scope_key];
          if (std::find(v.begin(), v.end(), u) == v.end()) v.push_back(u);
        }
        for (const auto& u : e.permission->deny_urls) {
          auto& v = global_deny_urls[scope_key];
          if (std::find(v.begin(), v.end(), u) == v.end()) v.push_back(u);
        }
      }
    }

    std::ostringstream out;
    out << "// Generated from permissions.json by gen_permissions. Do not edit.\n"
           "#include \"config/permissions.h\"\n\nnamespace config {\nnamespace {\n\n"
           "using SV = std::string_view;\n\n";
    int n = 0;
    auto array = [&](const std::vector<std::string>& items) -> std::string {
      if (items.empty()) return "{}";
      std::string name = "s" + std::to_string(n++);
      out << "constexpr SV " << name << "[] = " << list(items) << ";\n";
      return name;
    };
    std::vector<std::string> module_rows;
    for (const auto& [key, m] : modules) {
      std::vector<std::string> rows;
      for (const auto& [id, p] : m.permissions) {
        std::string a = array(p.allow), d = array(p.deny);
        rows.push_back("{" + quoted(id) + ", " + a + ", " + d + ", " + quoted(p.allow_scope) +
                       ", " + quoted(p.deny_scope) + "}");
      }
      std::string perms = "{}";
      if (!rows.empty()) {
        perms = "p" + std::to_string(n++);
        out << "constexpr Permission " << perms << "[] = {\n";
        for (const auto& r : rows)
          out << "    " << r << ",\n";
        out << "};\n";
      }
      std::string members = array(m.default_members);
      module_rows.push_back("{" + quoted(key) + ", {\"default\", \"\", " + members + "}, " + perms +
                            ", {}}");
    }
    out << "\nconstexpr Module modules[] = {\n";
    for (const auto& r : module_rows)
      out << "    " << r << ",\n";
    out << "};\n\n";

    std::map<std::vector<std::string>, std::string> grant_names;
    auto grants = [&](const std::vector<std::string>& ws) {
      if (auto it = grant_names.find(ws); it != grant_names.end()) return it->second;
      std::string name = "g" + std::to_string(n++);
      std::vector<std::string> parts;
      for (const auto& w : ws)
        parts.push_back(array({w}));
      out << "constexpr Grant " << name << "[] = {";
      for (const auto& p : parts)
        out << "{" << p << ", {}}, ";
      out << "};\n";
      grant_names[ws] = name;
      return name;
    };
    auto table = [&](const char* name, const std::map<std::string, std::vector<std::string>>& t) {
      std::vector<std::string> rows;
      for (const auto& [key, ws] : t)
        rows.push_back("{" + quoted(key) + ", " + grants(ws) + "}");
      out << "constexpr CommandEntry " << name << "[] = {\n";
      if (rows.empty()) out << "    {\"\", {}},\n";
      for (const auto& r : rows)
        out << "    " << r << ",\n";
      out << "};\nconstexpr std::size_t " << name << "_size = " << rows.size() << ";\n";
    };
    table("allowed", allowed);
    table("denied", denied);
    std::vector<std::string> scope_rows;
    for (const auto& [key, urls] : global_allow_urls) {
      auto deny = global_deny_urls.count(key) ? global_deny_urls[key] : std::vector<std::string>{};
      scope_rows.push_back("{" + quoted(key) + ", " + array(urls) + ", " + array(deny) + "}");
    }
    out << "constexpr GlobalScope scopes[] = {\n";
    for (const auto& r : scope_rows)
      out << "    " << r << ",\n";
    out << "};\n\n} // namespace\n\n"
           "std::span<const Module> catalogue() { return modules; }\n"
           "std::span<const CommandEntry> allowed_commands() { return {allowed, allowed_size}; }\n"
           "std::span<const CommandEntry> denied_commands() { return {denied, denied_size}; }\n"
           "std::span<const GlobalScope> global_scopes() { return scopes; }\n\n"
           "} // namespace config\n";

    std::ofstream file(argv[2]);
    file << out.str();
    if (!file) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "gen_permissions: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
