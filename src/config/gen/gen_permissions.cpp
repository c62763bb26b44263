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

// Each command of a module gets an allow- and a deny- permission of its own.
void add_command_permissions(Module& m, const std::string& c) {
  Permission& allow = m.permissions["allow-" + dashed(c)];
  allow.id = "allow-" + dashed(c);
  allow.allow = {c};
  Permission& deny = m.permissions["deny-" + dashed(c)];
  deny.id = "deny-" + dashed(c);
  deny.deny = {c};
}

Permission extra_permission(const Json& extra) {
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
  return p;
}

std::map<std::string, Module> read_modules(const Json& doc) {
  std::map<std::string, Module> modules;
  for (const auto& [key, spec] : doc.at("modules").items()) {
    Module m;
    m.key = key;
    m.default_members = spec.at("default").get<std::vector<std::string>>();
    for (const auto& cmd : spec.at("commands"))
      add_command_permissions(m, cmd.get<std::string>());
    for (const auto& extra : spec.value("extra", Json::array())) {
      Permission p = extra_permission(extra);
      if (!m.permissions.emplace(p.id, p).second)
        throw std::runtime_error("permission defined twice: " + key + ":" + p.id);
    }
    modules.emplace(key, std::move(m));
  }
  return modules;
}

void add_once(std::vector<std::string>& items, const std::string& item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

// The resolved tables: key -> windows, in window order; module -> URLs.
struct Resolved {
  std::map<std::string, std::vector<std::string>> allowed, denied;
  std::map<std::string, std::vector<std::string>> global_allow_urls, global_deny_urls;
};

Resolved resolve(const Json& doc, const std::map<std::string, Module>& modules) {
  Resolved r;
  for (const auto& [window, sets] : doc.at("windows").items()) {
    std::vector<Expanded> perms;
    for (const auto& set : sets)
      expand(modules, "", set.get<std::string>(), perms, 0);
    for (const auto& e : perms) {
      for (const auto& c : e.permission->allow)
        add_once(r.allowed[call_key(e.module, c)], window);
      for (const auto& c : e.permission->deny)
        add_once(r.denied[call_key(e.module, c)], window);
      std::string scope_key = e.module.starts_with("core:") ? e.module.substr(5) : e.module;
      for (const auto& u : e.permission->allow_urls)
        add_once(r.global_allow_urls[scope_key], u);
      for (const auto& u : e.permission->deny_urls)
        add_once(r.global_deny_urls[scope_key], u);
    }
  }
  return r;
}

// The generated source. Every array gets the next number, in the order written.
class Writer {
public:
  std::string source(const std::map<std::string, Module>& modules, const Resolved& r) {
    out_ << "// Generated from permissions.json by gen_permissions. Do not edit.\n"
            "#include \"config/permissions.h\"\n\nnamespace config {\nnamespace {\n\n"
            "using SV = std::string_view;\n\n";
    catalogue(modules);
    table("allowed", r.allowed);
    table("denied", r.denied);
    scopes(r);
    out_ << "};\n\n} // namespace\n\n"
            "std::span<const Module> catalogue() { return modules; }\n"
            "std::span<const CommandEntry> allowed_commands() { return {allowed, allowed_size}; }\n"
            "std::span<const CommandEntry> denied_commands() { return {denied, denied_size}; }\n"
            "std::span<const GlobalScope> global_scopes() { return scopes; }\n\n"
            "} // namespace config\n";
    return out_.str();
  }

private:
  std::string array(const std::vector<std::string>& items) {
    if (items.empty()) return "{}";
    std::string name = "s" + std::to_string(n_++);
    out_ << "constexpr SV " << name << "[] = " << list(items) << ";\n";
    return name;
  }

  void catalogue(const std::map<std::string, Module>& modules) {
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
        perms = "p" + std::to_string(n_++);
        out_ << "constexpr Permission " << perms << "[] = {\n";
        for (const auto& row : rows)
          out_ << "    " << row << ",\n";
        out_ << "};\n";
      }
      std::string members = array(m.default_members);
      module_rows.push_back("{" + quoted(key) + ", {\"default\", \"\", " + members + "}, " + perms +
                            ", {}}");
    }
    out_ << "\nconstexpr Module modules[] = {\n";
    for (const auto& row : module_rows)
      out_ << "    " << row << ",\n";
    out_ << "};\n\n";
  }

  // One grant list per distinct set of windows.
  std::string grants(const std::vector<std::string>& ws) {
    if (auto it = grant_names_.find(ws); it != grant_names_.end()) return it->second;
    std::string name = "g" + std::to_string(n_++);
    std::vector<std::string> parts;
    for (const auto& w : ws)
      parts.push_back(array({w}));
    out_ << "constexpr Grant " << name << "[] = {";
    for (const auto& p : parts)
      out_ << "{" << p << ", {}}, ";
    out_ << "};\n";
    grant_names_[ws] = name;
    return name;
  }

  void table(const char* name, const std::map<std::string, std::vector<std::string>>& t) {
    std::vector<std::string> rows;
    for (const auto& [key, ws] : t)
      rows.push_back("{" + quoted(key) + ", " + grants(ws) + "}");
    out_ << "constexpr CommandEntry " << name << "[] = {\n";
    if (rows.empty()) out_ << "    {\"\", {}},\n";
    for (const auto& row : rows)
      out_ << "    " << row << ",\n";
    out_ << "};\nconstexpr std::size_t " << name << "_size = " << rows.size() << ";\n";
  }

  void scopes(const Resolved& r) {
    std::vector<std::string> scope_rows;
    for (const auto& [key, urls] : r.global_allow_urls) {
      auto found = r.global_deny_urls.find(key);
      // The deny list is numbered before the allow list, as the generated tables always were.
      std::string deny =
          array(found != r.global_deny_urls.end() ? found->second : std::vector<std::string>{});
      std::string allow = array(urls);
      scope_rows.push_back("{" + quoted(key) + ", " + allow + ", " + deny + "}");
    }
    out_ << "constexpr GlobalScope scopes[] = {\n";
    for (const auto& row : scope_rows)
      out_ << "    " << row << ",\n";
  }

  std::ostringstream out_;
  int n_ = 0;
  std::map<std::vector<std::string>, std::string> grant_names_;
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gen_permissions <permissions.json> <output.cpp>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    Json doc = Json::parse(in);
    const auto modules = read_modules(doc);
    const Resolved resolved = resolve(doc, modules);
    const std::string source = Writer().source(modules, resolved);
    std::ofstream file(argv[2]);
    file << source;
    if (!file) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "gen_permissions: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
