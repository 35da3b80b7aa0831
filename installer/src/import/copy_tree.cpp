#include "installer/src/import/copy_tree.h"

#include <filesystem>
#include <utility>
#include <vector>

namespace installer {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyPiece = 1 << 20;

base::Err with_context(const base::Err& e, const std::string& context) {
  return base::err(e.code, context + e.message);
}

// True when `inner` is `outer` or lies below it (both absolute and free of links and dots).
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// `path` absolute, with the links of its longest existing leading part resolved and the rest
// taken as written (dots removed).
base::Result<fs::path> resolved_as_far_as_it_exists(base::FileOps& files, const fs::path& path) {
  fs::path head = path;
  fs::path tail;
  for (;;) {
    auto found = files.canonical(head.empty() ? fs::path(".") : head);
    if (found) return (tail.empty() ? *found : *found / tail).lexically_normal();
    if (head.empty() || head == head.root_path()) return found.failure();
    const fs::path name = head.filename();
    if (!name.empty()) tail = tail.empty() ? name : name / tail;
    head = head.parent_path();
  }
}

// Refuses a copy into itself, which would never end (a tree) or empty the file (a file).
base::Status check_not_inside(base::FileOps& files, const std::string& source, const std::string& dest) {
  const auto src = files.canonical(source);
  if (!src) return base::ok_status();  // the copy reports the missing source itself
  const auto dst = resolved_as_far_as_it_exists(files, dest);
  if (!dst) return base::ok_status();
  if (is_within(*dst, *src)) {
    return base::err(base::ErrCode::invalid, "copy " + source + ": the destination " + dest + " lies inside the source");
  }
  return base::ok_status();
}

}  // namespace

base::Status copy_file_contents(base::FileOps& files, const fs::path& from, const fs::path& to) {
  auto info = files.stat(from);
  if (!info) return info.failure();
  auto in = files.open_readable(from);
  if (!in) return in.failure();
  auto out = files.open_writable(to, base::WriteMode::truncate, info->mode);
  if (!out) return out.failure();
  if (auto s = (*out)->set_mode(info->mode); !s) return s;
  if (auto s = base::copy_rest(**in, **out, kCopyPiece); !s) return s;
  return (*out)->close();
}

base::Result<std::uint64_t> copy_tree(base::FileOps& files, const std::string& source, const std::string& dest) {
  if (auto s = check_not_inside(files, source, dest); !s) return s.failure();
  const fs::path src(source);
  const fs::path dst(dest);

  if (auto info = files.stat(src); info && info->kind == base::FileInfo::Kind::regular) {
    if (dst.has_parent_path()) {
      if (auto s = files.create_dirs(dst.parent_path(), 0777); !s) return with_context(s.failure(), "mkdir: ");
    }
    if (auto s = copy_file_contents(files, src, dst); !s) return with_context(s.failure(), "copy file: ");
    return std::uint64_t{1};
  }

  // Depth first, each folder before its contents, entries in the order the system lists them.
  // The source itself is followed when it is a link; links below it are not.
  struct Level {
    fs::path dir;
    fs::path rel;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  auto first = files.list_dir(src);
  if (!first) return with_context(first.failure(), "walk: " + source + ": ");
  if (auto s = files.create_dirs(dst, 0777); !s) return with_context(s.failure(), "mkdir " + dst.string() + ": ");
  stack.push_back(Level{src, fs::path(), std::move(*first)});

  std::uint64_t count = 0;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = level.names[level.next++];
    const fs::path path = level.dir / name;
    const fs::path rel = level.rel / name;
    const fs::path target = dst / rel;

    auto st = files.lstat(path);
    if (!st) return with_context(st.failure(), "walk: " + path.string() + ": ");
    if (st->kind == base::FileInfo::Kind::directory) {
      if (auto s = files.create_dirs(target, 0777); !s) return with_context(s.failure(), "mkdir " + target.string() + ": ");
      auto inner = files.list_dir(path);
      if (!inner) return with_context(inner.failure(), "walk: " + path.string() + ": ");
      stack.push_back(Level{path, rel, std::move(*inner)});  // `level` is not used after this
    } else if (st->kind == base::FileInfo::Kind::regular) {
      if (auto s = files.create_dirs(target.parent_path(), 0777); !s) {
        return with_context(s.failure(), "mkdir " + target.parent_path().string() + ": ");
      }
      if (auto s = copy_file_contents(files, path, target); !s) return with_context(s.failure(), "copy " + path.string() + ": ");
      ++count;
    }
    // Links, sockets, devices and pipes are left out.
  }
  return count;
}

}  // namespace installer
