#include "installer/src/import/copy_tree.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs/atomic_file.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

std::string text_of(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return base::errno_text(ec.value());
  }
  return ec.message();
}

base::Err err_of(const std::error_code& ec, const std::string& context) {
  const base::ErrCode code = ec.category() == std::generic_category() || ec.category() == std::system_category()
                                 ? base::code_for_errno(ec.value())
                                 : base::ErrCode::io;
  return base::err(code, context + text_of(ec));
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

// Refuses a copy into itself, which would never end (a tree) or empty the file (a file).
base::Status check_not_inside(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  const fs::path src = fs::canonical(source, ec);
  if (ec) return base::ok_status();  // the copy reports the missing source itself
  const fs::path dst = fs::weakly_canonical(fs::absolute(dest, ec), ec);
  if (ec) return base::ok_status();
  if (is_within(dst, src)) {
    return base::err(base::ErrCode::invalid,
                     "copy " + source.string() + ": the destination " + dest.string() + " lies inside the source");
  }
  return base::ok_status();
}

// Copies contents and permission bits, replacing `to`.
std::error_code copy_one(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return ec;
}

}  // namespace

base::Result<std::uint64_t> copy_tree(const std::string& source, const std::string& dest) {
  if (auto s = check_not_inside(source, dest); !s) return s.failure();
  const fs::path src(source);
  const fs::path dst(dest);
  std::error_code ec;

  if (fs::is_regular_file(src, ec)) {
    if (dst.has_parent_path()) {
      fs::create_directories(dst.parent_path(), ec);
      if (ec) return err_of(ec, "mkdir: ");
    }
    if (auto e = copy_one(src, dst)) return err_of(e, "copy file: ");
    return std::uint64_t{1};
  }

  // Depth first, each folder before its contents, entries in the order the system lists them.
  // The source itself is followed when it is a link; links below it are not.
  struct Level {
    fs::directory_iterator it;
    fs::path rel;
  };
  std::vector<Level> stack;
  fs::directory_iterator first(src, ec);
  if (ec) return err_of(ec, "walk: " + source + ": ");
  fs::create_directories(dst, ec);
  if (ec) return err_of(ec, "mkdir " + dst.string() + ": ");
  stack.push_back(Level{std::move(first), fs::path()});

  std::uint64_t count = 0;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    const fs::directory_entry entry = *level.it;
    const fs::path rel = level.rel / entry.path().filename();
    level.it.increment(ec);
    if (ec) return err_of(ec, "walk: " + entry.path().parent_path().string() + ": ");
    const fs::path target = dst / rel;

    const fs::file_status st = entry.symlink_status(ec);
    if (ec) return err_of(ec, "walk: " + entry.path().string() + ": ");
    if (fs::is_directory(st)) {
      fs::create_directories(target, ec);
      if (ec) return err_of(ec, "mkdir " + target.string() + ": ");
      fs::directory_iterator inner(entry.path(), ec);
      if (ec) return err_of(ec, "walk: " + entry.path().string() + ": ");
      stack.push_back(Level{std::move(inner), rel});  // `level` is not used after this
    } else if (fs::is_regular_file(st)) {
      fs::create_directories(target.parent_path(), ec);
      if (ec) return err_of(ec, "mkdir " + target.parent_path().string() + ": ");
      if (auto e = copy_one(entry.path(), target)) return err_of(e, "copy " + entry.path().string() + ": ");
      ++count;
    }
    // Links, sockets, devices and pipes are left out.
  }
  return count;
}

}  // namespace installer
