/*
 * Builds a graph of which module includes which and reports what breaks the layer table. The table
 * gives each name a rank, the CMakeLists.txt files tell which folders are modules, and the quoted
 * includes of the .h and .cpp files become edges between modules. Toolkit headers are judged while
 * the files are read; the layer and cycle checks run afterwards, as they need the whole graph.
 */
#include "layering.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace layering {
namespace {

namespace fs = std::filesystem;

// Headers of the desktop toolkit, allowed only below src/platform/.
constexpr std::string_view kToolkitPrefixes[] = {"gtk/",
                                                 "gdk/",
                                                 "webkit2/",
                                                 "webkit/",
                                                 "libsoup/",
                                                 "libnotify/",
                                                 "libayatana-appindicator",
                                                 "JavaScriptCore/",
                                                 "jsc/"};

struct Include {
  std::string from_file; // relative to the source root
  std::string target;    // as written between the quotes or brackets
  bool quoted;
};

// A module is a folder with its own CMakeLists.txt; a file belongs to the
// nearest such folder above it.
std::string module_of(const std::set<std::string>& modules, fs::path relative) {
  // Starts at the file's own folder, so b/inner/i.h belongs to b/inner even when b is a module
  // too. The path must be relative: its parent then ends up empty, which ends the loop.
  for (fs::path dir = relative.parent_path(); !dir.empty(); dir = dir.parent_path())
    if (modules.contains(dir.generic_string())) return dir.generic_string();
  return {};
}

std::vector<Include> includes_of(const fs::path& file, const std::string& relative) {
  std::vector<Include> found;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Blanks are skipped before and after the #, so "  #  include <x>" is read like "#include
    // <x>".
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
      rest.remove_prefix(1);
    if (!rest.starts_with('#')) continue;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
      rest.remove_prefix(1);
    if (!rest.starts_with("include")) continue;
    rest.remove_prefix(7);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
      rest.remove_prefix(1);
    if (rest.empty() || (rest.front() != '"' && rest.front() != '<')) continue;
    const char close = rest.front() == '"' ? '"' : '>';
    const auto end = rest.find(close, 1);
    if (end == std::string_view::npos) continue;
    found.push_back({relative, std::string(rest.substr(1, end - 1)), close == '"'});
  }
  return found;
}

} // namespace

std::vector<std::string> check(const fs::path& src_root, const fs::path& layers_file) {
  std::vector<std::string> problems;

  std::map<std::string, int> layer;
  {
    std::ifstream in(layers_file);
    if (!in) return {fmt::format("cannot read the layer table {}", layers_file.string())};
    std::string line;
    // Blank and # lines take no rank, and names on one line share it: "a", "b platform", "shell"
    // give a 0, b and platform 1, shell 2.
    int rank = 0;
    while (std::getline(in, line)) {
      if (line.empty() || line.starts_with('#')) continue;
      std::istringstream words(line);
      for (std::string name; words >> name;)
        layer[name] = rank;
      ++rank;
    }
  }
  // Ranks start at 0, so -1 equals none of them: without a shell line no module is exempt from the
  // layer check below.
  const int top = layer.contains("shell") ? layer["shell"] : -1;

  std::set<std::string> modules;
  for (const auto& entry : fs::recursive_directory_iterator(src_root))
    if (entry.is_regular_file() && entry.path().filename() == "CMakeLists.txt" &&
        entry.path().parent_path() != src_root)
      modules.insert(fs::relative(entry.path().parent_path(), src_root).generic_string());
  for (const auto& name : modules)
    if (!layer.contains(name))
      problems.push_back(fmt::format("module {} has no line in {}", name, layers_file.string()));

  // edges[from][to] = the files of `from` that include `to`
  std::map<std::string, std::map<std::string, std::set<std::string>>> edges;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src_root)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string relative = fs::relative(file, src_root).generic_string();
    const std::string from = module_of(modules, relative);
    for (const Include& inc : includes_of(file, relative)) {
      if (!inc.quoted) {
        const bool toolkit =
            std::any_of(std::begin(kToolkitPrefixes), std::end(kToolkitPrefixes),
                        [&](std::string_view p) { return inc.target.starts_with(p); });
        if (toolkit && !from.starts_with("platform"))
          problems.push_back(fmt::format("{} includes <{}>: only platform uses the desktop toolkit",
                                         relative, inc.target));
        continue;
      }
      // Quoted targets are taken as paths from the source root, so "b/b.h" belongs to b by its
      // text alone; the file must also exist there to make an edge.
      const std::string to = module_of(modules, inc.target);
      if (to.empty() || to == from || !fs::exists(src_root / inc.target)) continue;
      edges[from][to].insert(relative);
    }
  }

  // An include must go to a lower rank: from rank 1, rank 0 passes and 1 or 2 is reported. Modules
  // that share shell's rank are exempt, and pairs with an unranked name are passed over.
  for (const auto& [from, targets] : edges) {
    for (const auto& [to, by] : targets) {
      const auto files_text = fmt::format("{}", fmt::join(by, ", "));
      if (to == "shell")
        problems.push_back(
            fmt::format("{} includes shell ({}): only shell knows every module", from, files_text));
      else if (layer.contains(from) && layer.contains(to) && layer[to] >= layer[from] &&
               layer[from] != top)
        problems.push_back(fmt::format("{} includes {} ({}), which is not in a lower layer", from,
                                       to, files_text));
    }
  }

  // Cycles, each reported once through the files of every edge on it.
  std::map<std::string, int> color; // 0 unseen, 1 on the path, 2 done
  std::vector<std::string> path;
  std::set<std::string> reported;
  std::function<void(const std::string&)> visit = [&](const std::string& node) {
    color[node] = 1;
    path.push_back(node);
    // edges[node] adds an empty entry for a module that includes nothing. std::map keeps
    // references and iterators valid through such insertions, so the recursion does not disturb
    // this loop.
    for (const auto& [to, by] : edges[node]) {
      // `to` is still on the path, so the path from it to the end is a cycle: with path s, a, b
      // and an edge from b to a, the cycle is a, b.
      if (color[to] == 1) {
        auto start = std::find(path.begin(), path.end(), to);
        std::vector<std::string> cycle(start, path.end());
        // Sorted names make a key that does not depend on where the walk entered the cycle.
        auto key = cycle;
        std::sort(key.begin(), key.end());
        if (!reported.insert(fmt::format("{}", fmt::join(key, " "))).second) continue;
        std::string text = "cycle:";
        for (std::size_t i = 0; i < cycle.size(); ++i) {
          const auto& a = cycle[i];
          // The last module wraps round to the first: with two, i = 1 gives (1 + 1) % 2 = 0.
          const auto& b = cycle[(i + 1) % cycle.size()];
          text += fmt::format(" {} -> {} ({});", a, b, fmt::join(edges[a][b], ", "));
        }
        problems.push_back(text);
      } else if (color[to] == 0) {
        visit(to);
      }
    }
    path.pop_back();
    color[node] = 2;
  };
  // One start may not reach every module, so each one still unseen starts a walk.
  for (const auto& name : modules)
    if (color[name] == 0) visit(name);

  return problems;
}

} // namespace layering
