#pragma once
// The one shape of a routing table, for both programs: HTTP routes (a method and a path, whole or
// a beginning) and named commands. Each route carries its argument reader, its handler, who may
// call it and which thread runs it; the types of those four are the table's own, so a table says
// in one row everything that decides how a request is served. Lookup is first match wins, in
// the table's order. Tables are constant data; any thread.
#include <cstddef>
#include <span>
#include <string_view>

namespace base::route {

enum class Match : unsigned char { exact, prefix };

// What one route answers to. `method` empty: any method (a command has none).
struct Pattern {
  std::string_view method;
  std::string_view path;  // the path, its beginning, or the command's name
  Match match = Match::exact;

  constexpr bool matches(std::string_view m, std::string_view p) const {
    if (!method.empty() && method != m) return false;
    return match == Match::exact ? p == path : p.starts_with(path);
  }
};

constexpr Pattern exact(std::string_view method, std::string_view path) { return {method, path, Match::exact}; }
constexpr Pattern prefix(std::string_view method, std::string_view path) { return {method, path, Match::prefix}; }
constexpr Pattern any_method(std::string_view path) { return {{}, path, Match::exact}; }
constexpr Pattern command(std::string_view name) { return {{}, name, Match::exact}; }

// Defaults for a table that has no choice to make.
enum class Anyone : unsigned char { may_call };             // who may call: every caller
enum class CallerThread : unsigned char { runs_on_caller };  // the thread that looked the route up
struct NoArgs {};                                           // the handler reads what it needs itself

// One row. `Handler` is the table's call type (a function pointer whose arguments its dispatcher
// supplies); `Args` its argument reader (a function pointer whose result the dispatcher hands to
// the handler, or NoArgs); `Access` who may call it; `Thread` where it runs.
template <class Handler, class Args = NoArgs, class Access = Anyone, class Thread = CallerThread>
struct Route {
  Pattern on;
  Access access{};
  Thread thread{};
  Args args{};
  Handler handler{};
};

// A table over a constant array of routes.
template <class R>
class Table {
 public:
  template <std::size_t N>
  constexpr explicit Table(const R (&routes)[N]) : routes_(routes, N) {}

  // The first route that matches; nullptr when none does.
  constexpr const R* find(std::string_view method, std::string_view path) const {
    for (const R& r : routes_) {
      if (r.on.matches(method, path)) return &r;
    }
    return nullptr;
  }
  constexpr const R* find(std::string_view name) const { return find({}, name); }

  constexpr std::span<const R> routes() const { return routes_; }

 private:
  std::span<const R> routes_;
};

}  // namespace base::route
