/*
 * Takes one pass over /proc to note the parent and name of each process it can read, then walks
 * down from the given parent through that table. The walk uses the snapshot alone, so processes
 * started or ended meanwhile are not noticed.
 */
#include "tests/support/web_process.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace testsupport {

std::vector<int> web_processes_of(int parent) {
  std::multimap<int, int> children;  // parent -> child
  std::map<int, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then left out.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, the last ")" ends it.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    // For "12 (a (b) c) S 7" the name is "a (b) c", and the rest, " S 7", gives parent 7.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    int ppid = 0;
    if (!(rest >> state >> ppid)) continue;
    const int pid = std::stoi(name);
    children.emplace(ppid, pid);
    names[pid] = line.substr(open + 1, close - open - 1);
  }
  std::vector<int> found;
  std::vector<int> todo{parent};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it) {
      // The kernel keeps 15 characters of a name: "WebKitWebProces".
      if (names[it->second].rfind("WebKitWebProces", 0) == 0) found.push_back(it->second);
      // The walk goes on below a match as well; the starting process is only expanded, not tested.
      todo.push_back(it->second);
    }
  }
  return found;
}

}  // namespace testsupport
