#include "installer/src/install/install_methods.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/fs/durable_replace.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "installer/src/elevated/client.h"
#include "installer/src/paths/download.h"
#include "installer/src/programs/owner.h"

namespace installer {
namespace {

constexpr std::size_t kCopyPiece = 4 * 1024 * 1024;
// A running copy of the app gets this long to quit before its bundle is replaced.
constexpr std::chrono::milliseconds kQuitPause{600};

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(platform::Env& env, const std::string& path) { return env.files().stat(path).ok(); }

// Runs `fn` (returning a Status) on the blocking pool; a pool failure becomes its failure.
template <class F>
base::async::Task<base::Status> on_pool(const InstallCtx& ctx, F fn) {
  co_return co_await ctx.host.runtime.blocking(std::move(fn));
}

// A command whose exit code decides: its start failure, else exit_error under `name`.
base::async::Task<base::Status> run_checked(const InstallCtx& ctx, std::string program, std::vector<std::string> args,
                               std::string name) {
  auto ran = co_await run_command(ctx.host, std::move(program), std::move(args));
  if (!ran) co_return ran.failure();
  if (auto failed = exit_error(*ran, name)) co_return base::err(*failed);
  co_return base::ok_status();
}

// A tidying command whose outcome does not matter.
base::async::Task<void> run_ignored(const InstallCtx& ctx, std::string program, std::vector<std::string> args) {
  (void)co_await run_command(ctx.host, std::move(program), std::move(args));
}

// The owner to hand files to, when the manifest names one that chown can only read as an owner.
std::optional<std::string> checked_owner(const InstallCtx& ctx, const std::optional<std::string>& owner) {
  if (!owner) return std::nullopt;
  if (is_valid_owner(*owner)) return owner;
  ctx.log("ignoring owner '" + *owner + "': not a user or group name");
  return std::nullopt;
}

// ---- disk image

// A tool that ran out of disk space says so in the system's words (the stand-ins run tar in the C
// locale): the failure then names the folder it was writing in, as a download does.
base::Err naming_full_disk(base::Err e, std::string_view folder) {
  if (e.message.find("No space left on device") == std::string::npos) return e;
  e.code = base::ErrCode::no_space;
  return naming_full_folder(std::move(e), folder);
}

// Where app bundles go: /Applications when it can be written (never in a sandbox), else the
// Applications folder of the home folder, created when missing.
base::async::Task<std::string> applications_folder(const InstallCtx& ctx) {
  platform::Env& env = ctx.host.env;
  const std::string home_apps = ctx.paths.home + "/Applications";
  std::string candidate = "/Applications";
  if (sandbox_root(env)) candidate = home_apps;
  const std::string probe = candidate + "/.corvantis-write-test-" + std::to_string(env.process_id());
  auto check = [&env, candidate, probe, sandboxed = candidate == home_apps] {
    if (sandboxed) (void)env.files().create_dirs(candidate, 0777);
    auto file = env.files().open_writable(probe, base::WriteMode::truncate, 0666);
    if (!file) return false;
    (void)(*file)->close();
    (void)env.files().remove(probe);
    return true;
  };
  auto writable = co_await ctx.host.runtime.blocking(std::move(check));
  if (writable.ok() && *writable) co_return candidate;
  auto make = [&env, home_apps] { (void)env.files().create_dirs(home_apps, 0777); };
  (void)co_await ctx.host.runtime.blocking(std::move(make));
  co_return home_apps;
}

// Puts the copy at `staged` in place of `target`: the old bundle is moved aside first and
// removed only once the new one stands, so a failure leaves the old app as it was.
base::Status swap_into_place(platform::Env& env, const std::string& staged, const std::string& target,
                             const std::string& aside) {
  auto& files = env.files();
  const bool had_old = files.stat(target).ok();
  if (had_old) {
    (void)files.remove_all(aside);
    if (auto moved = files.rename(target, aside); !moved) {
      (void)files.remove_all(staged);
      return base::err(moved.code(), "replace " + target + ": " + moved.error());
    }
  }
  if (auto placed = files.rename(staged, target); !placed) {
    if (had_old) (void)files.rename(aside, target);
    (void)files.remove_all(staged);
    return base::err(placed.code(), "replace " + target + ": " + placed.error());
  }
  if (had_old) (void)files.remove_all(aside);
  return base::ok_status();
}

base::async::Task<base::Result<std::string>> install_bundle(const InstallCtx& ctx, std::string bundle_path, std::string bundle) {
  platform::Env& env = ctx.host.env;
  const std::string apps = co_await applications_folder(ctx);
  const std::string target = apps + "/" + bundle;
  const std::string pid = std::to_string(env.process_id());
  const std::string staged = apps + "/." + bundle + ".corvantis-new-" + pid;
  const std::string aside = apps + "/." + bundle + ".corvantis-old-" + pid;
  if (exists(env, target)) {
    const std::string app_name = bundle.substr(0, bundle.size() - 4);
    std::vector<std::string> quit{"-e", quit_script(app_name)};
    co_await run_ignored(ctx, "osascript", std::move(quit));
    (void)co_await ctx.host.runtime.sleep(kQuitPause);
  }
  auto clear_stage = [&env, staged] { (void)env.files().remove_all(staged); };
  (void)co_await ctx.host.runtime.blocking(clear_stage);
  std::vector<std::string> ditto_args{bundle_path, staged};
  if (auto copied = co_await run_checked(ctx, "ditto", std::move(ditto_args), "ditto"); !copied) {
    (void)co_await ctx.host.runtime.blocking(std::move(clear_stage));
    co_return copied.failure();
  }
  auto swap = [&env, staged, target, aside] { return swap_into_place(env, staged, target, aside); };
  if (auto swapped = co_await on_pool(ctx, std::move(swap)); !swapped) co_return swapped.failure();
  std::vector<std::string> xattr_args{"-dr", "com.apple.quarantine", target};
  co_await run_ignored(ctx, "xattr", std::move(xattr_args));
  ctx.log("installed to " + target);
  co_return std::string("Installed");
}

// Steps between attach and detach: what the image holds decides.
base::async::Task<base::Result<std::string>> install_from_image(const InstallCtx& ctx, std::string mount) {
  platform::Env& env = ctx.host.env;
  auto list = [&env, mount] { return env.files().list_dir(mount); };
  auto names = co_await ctx.host.runtime.blocking(std::move(list));
  if (!names) co_return base::err(names.code(), "read dmg: " + names.error());
  std::optional<std::string> app, pkg;
  for (const auto& raw : *names) {
    const std::string name = base::utf8_lossy(raw);
    if (!app && name.ends_with(".app")) app = name;
    if (!pkg && name.ends_with(".pkg")) pkg = name;
  }
  if (app) co_return co_await install_bundle(ctx, mount + "/" + *app, *app);
  if (pkg) {
    std::vector<std::string> args{"-pkg", mount + "/" + *pkg, "-target", "/"};
    if (auto s = co_await run_as_admin(ctx.host, "installer", std::move(args)); !s) co_return s.failure();
    co_return std::string("Package installed");
  }
  co_return base::err(base::ErrCode::not_found, "No .app found inside the disk image");
}

base::async::Task<base::Result<std::string>> install_dmg(const InstallCtx& ctx, std::string path) {
  platform::Env& env = ctx.host.env;
  // The image's contents are copied into Applications from here: the mount point is a new folder
  // only this user can enter, so nobody can plant or swap a bundle in it (a shared /tmp otherwise
  // lets anyone prepare a folder under the predictable name).
  const std::string temp = temp_folder(env);
  const std::string prefix = "corvantis-dmg-" + std::to_string(env.process_id()) + "-";
  auto make = [&env, temp, prefix] { return make_private_folder(env, temp, prefix); };
  auto made = co_await ctx.host.runtime.blocking(std::move(make));
  if (!made.ok()) co_return base::err(made.code(), "mkdir " + temp + ": " + made.error());
  const std::string mount = *made;
  std::vector<std::string> attach{"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount, path};
  if (auto attached = co_await run_checked(ctx, "hdiutil", std::move(attach), "hdiutil attach"); !attached) {
    auto drop = [&env, mount] { (void)env.files().remove_all(mount); };  // nothing was attached
    (void)co_await ctx.host.runtime.blocking(std::move(drop));
    // Where the image cannot be mounted it is unpacked into the mount point, inside `temp`.
    co_return naming_full_disk(attached.failure(), temp);
  }
  auto outcome = co_await install_from_image(ctx, mount);
  std::vector<std::string> detach{"detach", mount, "-quiet"};
  auto detached = co_await run_command(ctx.host, "hdiutil", std::move(detach));
  bool gone = detached && detached->code == 0;
  if (!gone) {
    std::vector<std::string> force{"detach", mount, "-force", "-quiet"};
    auto forced = co_await run_command(ctx.host, "hdiutil", std::move(force));
    gone = forced && forced->code == 0;
  }
  if (gone) {
    // Only once the image is away: the folder is empty again and of no further use.
    auto drop = [&env, mount] { (void)env.files().remove_all(mount); };
    (void)co_await ctx.host.runtime.blocking(std::move(drop));
  }
  co_return outcome;
}

// ---- archives, model files, app images

base::async::Task<base::Status> make_dirs(const InstallCtx& ctx, std::string dir) {
  platform::Env& env = ctx.host.env;
  auto make = [&env, dir]() -> base::Status {
    if (auto s = env.files().create_dirs(dir, 0777); !s) return base::err(s.code(), "mkdir " + dir + ": " + s.error());
    return base::ok_status();
  };
  co_return co_await on_pool(ctx, std::move(make));
}

std::string dest_or_models(const InstallCtx& ctx, const Artifact& a) {
  return expand_path(ctx.host.env, ctx.paths, a.dest.value_or("{models}"));
}

base::async::Task<base::Result<std::string>> install_archive(const InstallCtx& ctx, std::string path, const Artifact& a) {
  const std::string dest = dest_or_models(ctx, a);
  if (auto s = co_await make_dirs(ctx, dest); !s) co_return s.failure();
  std::vector<std::string> args{"-xf", path, "-C", dest};
  if (auto s = co_await run_checked(ctx, "tar", std::move(args), "tar"); !s) co_return s.failure();
  ctx.log("unpacked to " + dest);
  co_return std::string("Unpacked");
}

// Places the file without administrator rights: left alone when an equal-length file stands at
// the target, else moved (own copy) or copied. A failure keeps the code of the file step that
// failed, so a refusal by the system reads as ErrCode::permission.
base::async::Task<base::Status> place_file(const InstallCtx& ctx, std::string path, std::string target,
                              std::shared_ptr<ByteCounters> counters, bool own_copy) {
  platform::Env& env = ctx.host.env;
  auto source = env.files().stat(path);
  if (!source) co_return base::err(source.code(), path + ": " + source.error());
  if (auto there = env.files().stat(target); there && there->size == source->size) co_return base::ok_status();
  if (const std::string parent = parent_of(target); !parent.empty()) {
    if (auto s = co_await make_dirs(ctx, parent); !s) co_return s;
  }
  if (own_copy) {
    auto move = [&env, path, target] { return env.files().rename(path, target); };
    auto moved = co_await on_pool(ctx, std::move(move));
    if (moved) co_return moved;  // a failed move (another volume, say) falls back to a copy
  }
  co_return co_await join_blocking(ctx, path, target, std::move(counters));
}

base::async::Task<base::Result<std::string>> install_store(const InstallCtx& ctx, std::string path, const Artifact& a,
                                              std::shared_ptr<ByteCounters> counters, bool own_copy) {
  platform::Env& env = ctx.host.env;
  const std::string dest = dest_or_models(ctx, a);
  auto target = join_under(dest, a.file);
  if (!target) co_return target.failure();
  const std::optional<std::string> owner = checked_owner(ctx, a.owner);
  auto placed = co_await place_file(ctx, path, *target, counters, own_copy);
  if (placed) {
    if (own_copy && !exists(env, path)) Download(path).forget(env.files());
    if (owner) {
      std::vector<std::string> args{"--", *owner, *target};
      co_await run_ignored(ctx, "chown", std::move(args));
    }
    ctx.log(a.file + " placed in " + dest);
    co_return std::string("Ready");
  }
  if (placed.code() != base::ErrCode::permission) co_return placed.failure();
  ctx.log(dest + " is system-owned — placing with administrator rights");
  std::vector<Op> ops{Op{Op::Place{base::utf8_lossy(path), *target, owner, own_copy}}};
  if (auto s = co_await run_elevated_ops(ctx.host, std::move(ops)); !s) co_return s.failure();
  ctx.log(a.file + " placed in " + dest);
  co_return std::string("Ready");
}

base::async::Task<base::Result<std::string>> install_appimage(const InstallCtx& ctx, std::string path, const Artifact& a,
                                                 std::shared_ptr<ByteCounters> counters) {
  const std::string folder =
      a.dest ? expand_path(ctx.host.env, ctx.paths, *a.dest) : ctx.paths.home + "/Applications";
  const std::string target = folder + "/" + name_of(path);
  if (auto s = co_await join_blocking(ctx, path, target, std::move(counters)); !s) co_return s.failure();
  std::vector<std::string> args{"755", target};
  co_await run_ignored(ctx, "chmod", std::move(args));
  ctx.log("placed in " + folder);
  co_return std::string("Installed");
}

// ---- Windows installers (run as written whenever a manifest names them)

base::async::Task<base::Result<std::string>> install_msi(const InstallCtx& ctx, std::string path, std::vector<std::string> args) {
  std::vector<std::string> list{"/i", path, "/qn", "/norestart"};
  list.insert(list.end(), args.begin(), args.end());
  base::Status s = base::ok_status();
  if (is_per_user_msi(list)) {
    s = co_await run_checked(ctx, "msiexec", std::move(list), "msiexec");
  } else {
    s = co_await run_as_admin(ctx.host, "msiexec", std::move(list));
  }
  if (!s) co_return s.failure();
  co_return std::string("Installed");
}

// A setup program: run as it is; "nsis" adds its silent switch and the destination. (Windows
// answers a setup that needs administrator rights with a start failure that asks for them; no
// such failure exists here, so nothing is run again elevated.)
base::async::Task<base::Result<std::string>> install_setup(const InstallCtx& ctx, std::string path, std::vector<std::string> args) {
  if (auto s = co_await run_checked(ctx, path, std::move(args), "Setup"); !s) co_return s.failure();
  co_return std::string("Installed");
}

}  // namespace

std::string quit_script(std::string_view app_name) {
  const std::string escaped = escape_chars(escape_chars(app_name, '\\', "\\\\"), '"', "\\\"");
  return "tell application \"" + escaped + "\" to quit";
}

bool is_per_user_msi(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.size() == 19 && base::iequals_ascii(a, "MSIINSTALLPERUSER=1");
  });
}

base::Status copy_payload_file(base::FileOps& files, const std::string& src, const std::string& dest,
                               ByteCounters& counters) {
  if (const std::string parent = parent_of(dest); !parent.empty()) {
    if (auto s = files.create_dirs(parent, 0777); !s) return base::err(s.code(), "mkdir " + parent + ": " + s.error());
  }
  auto in = files.open_readable(src);
  if (!in) return base::err(in.code(), "open " + src + ": " + in.error());
  counters.verified = 0;
  const std::string part = dest + ".part";
  bool began = false, copy_failed = false;
  const base::FillFile copy = [&](base::WritableFile& out) -> base::Status {
    began = true;
    bool read_failed = false;
    auto s = base::copy_rest(**in, out, kCopyPiece, [&](std::size_t n) { counters.verified += n; }, &read_failed);
    if (s) return s;
    copy_failed = true;
    return base::err(s.code(), (read_failed ? std::string("read: ") : "write " + part + ": ") + s.error());
  };
  // The placed file is read by the app and by later runs (which keep a file of the right length):
  // its bytes are on disk before its name is.
  base::ReplaceMode mode;
  mode.create = 0666;
  if (auto r = base::replace_file(files, dest, copy, part, mode); !r) {
    if (copy_failed) return r.failure();
    if (!began) return base::err(r.code(), "create " + part + ": " + r.error());
    return base::err(r.code(), "finalize " + dest + ": " + r.error());
  }
  return base::ok_status();
}

base::async::Task<base::Status> join_blocking(const InstallCtx& ctx, std::string src, std::string dest,
                                 std::shared_ptr<ByteCounters> counters) {
  // The copy's outcome travels inside a value of its own, so a failure of the pool that was to
  // run it can be told apart from a failure of the copy.
  struct Copied {
    base::Status status;
  };
  platform::Env& env = ctx.host.env;
  auto copy = [&env, src, dest, counters] { return Copied{copy_payload_file(env.files(), src, dest, *counters)}; };
  auto copied = co_await ctx.host.runtime.blocking(std::move(copy));
  if (!copied) co_return base::err(copied.code(), "copy task: " + copied.error());
  co_return copied->status;
}

base::async::Task<base::Result<std::string>> install_artifact(std::string path, const FetchJob& job, const InstallCtx& ctx,
                                                 std::shared_ptr<ByteCounters> counters, bool own_copy) {
  const Artifact& a = job.artifact;
  std::vector<std::string> args;
  args.reserve(a.args.size());
  for (const auto& t : a.args) args.push_back(expand_path(ctx.host.env, ctx.paths, t));
  const std::string& m = a.method;
  if (m == "dmg") co_return co_await install_dmg(ctx, path);
  if (m == "pkg") {
    std::vector<std::string> pkg{"-pkg", path, "-target", "/"};
    if (auto s = co_await run_as_admin(ctx.host, "installer", std::move(pkg)); !s) co_return s.failure();
    co_return std::string("Package installed");
  }
  if (m == "deb") {
    std::vector<std::string> one{path};
    if (auto s = co_await install_deb_batch(std::move(one), ctx, counters); !s) co_return s.failure();
    co_return std::string("Package installed");
  }
  if (m == "zip" || m == "tar") co_return co_await install_archive(ctx, path, a);
  if (m == "store") co_return co_await install_store(ctx, path, a, std::move(counters), own_copy);
  if (m == "appimage") co_return co_await install_appimage(ctx, path, a, std::move(counters));
  if (m == "msi") co_return co_await install_msi(ctx, path, std::move(args));
  if (m == "exe") co_return co_await install_setup(ctx, path, std::move(args));
  if (m == "nsis") {
    std::vector<std::string> list{"/S"};
    list.insert(list.end(), args.begin(), args.end());
    if (a.dest) list.push_back("/D=" + expand_path(ctx.host.env, ctx.paths, *a.dest));
    co_return co_await install_setup(ctx, path, std::move(list));
  }
  if (m == "none") co_return std::string("Ready");
  co_return base::err(base::ErrCode::unsupported, "unknown install method '" + m + "'");
}

base::async::Task<base::Status> install_deb_batch(std::vector<std::string> paths, const InstallCtx& ctx,
                                     std::shared_ptr<ByteCounters> counters) {
  std::vector<std::string> debs;
  debs.reserve(paths.size());
  for (const auto& p : paths) {
    std::string text = base::utf8_lossy(p);
    // apt-get takes a relative name or one without the ending for a package of the archive.
    if (!text.starts_with("/") || !text.ends_with(".deb") || text.size() <= 5) {
      co_return base::err(base::ErrCode::invalid, "not a Debian package file: " + text);
    }
    debs.push_back(std::move(text));
  }
  std::vector<Op> ops{Op{Op::Apt{std::move(debs)}}};
  co_return co_await run_elevated_ops(ctx.host, std::move(ops));
}

}  // namespace installer
